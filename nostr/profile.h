// The user's Nostr profile (kind 0) and picture thumbnail for registrations.
// Every failure only means the record keeps no new picture.
// Thread safety: any number of calls at once; nothing shared between calls
// but the bound on picture downloads.
#pragma once

// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "platform/base/result.h"
#include "platform/codec/codec.h"
#include "platform/exec/cancel.h"
#include "platform/nostr/event.h"
#include "store/db.h"

namespace hg {

struct ProfileMetadata {
  std::string Name, DisplayName, About, Website, Picture, Banner, NIP05, LUD16;
};

// The relays of a profile fetch, in the order they are tried: the relay that
// indexes profiles (rt.profileIndexRelay), then the configured ones.
std::vector<std::string> profileRelays(const Runtime& rt);

// Per relay: connecting, subscribing and collecting share one deadline,
// rt.profileRelayDeadline (kProfileRelayDeadline unless changed); collection
// runs until it passes (a relay's end of stored events does not end it), so
// a relay that has the profile costs the whole of it.
// Picture downloads: the whole exchange, body included.
inline constexpr std::chrono::seconds kPictureTimeout{5};
// A larger picture answer fails the download.
inline constexpr std::size_t kMaxPictureBytes = 10 * 1024 * 1024;
// Picture downloads in the whole process, from request to thumbnail: at most
// kPictureDownloads at once, holding at most kPictureBytesInFlight answer
// bytes together. Past either bound a download fails at once (the
// registration goes on without the picture), and one line a minute says
// how many were turned away.
inline constexpr std::size_t kPictureDownloads = 16;
inline constexpr std::size_t kPictureBytesInFlight = 32 * 1024 * 1024;

// npub is NIP-19 "npub" text; relays from position index on are tried
// (profileRelays(rt) and rt.profileRelayDeadline, read when the call starts).
// Failure: "Couldn't download Profile for given relays" (also when cancel
// fires: the relay at hand is closed and no other is tried).
// The look-up runs on the relay loop and holds no thread:
// GetNostrProfileMetaDataAsync calls done there (done must not block);
// fetchNostrProfile is its coroutine form; GetNostrProfileMetaData blocks
// its caller (the current thread's cancellation token applies).
void GetNostrProfileMetaDataAsync(const Runtime& rt, const std::string& npub, std::size_t index,
                                  std::function<void(Result<ProfileMetadata>)> done,
                                  const std::shared_ptr<exec::CancelToken>& cancel = {});
boost::asio::awaitable<Result<ProfileMetadata>> fetchNostrProfile(const Runtime& rt, std::string npub,
                                                                  std::size_t index,
                                                                  std::shared_ptr<exec::CancelToken> cancel = {});
Result<ProfileMetadata> GetNostrProfileMetaData(const Runtime& rt, const std::string& npub, std::size_t index);
// The content of a kind-0 event. Failures: "event %s is kind %d, not 0";
// "failed to parse metadata (%s) from event %s: %w".
Result<ProfileMetadata> ParseMetadata(const nostr::Event& event);

struct Picture {
  codec::Bytes bytes;
  std::string contentType;
};
// GET (http or https, redirects followed, kPictureTimeout, at most
// kMaxPictureBytes, the address rule of s; s outlives the call), Content-Type exactly "image/jpeg", "image/png" or
// "image/gif", then the 160 x 160 JPEG thumbnail (contentType "image/jpeg").
// Failures: "failed to download image: %s" (also when kPictureDownloads
// run already, or their bytes would pass kPictureBytesInFlight),
// "unsupported image format", "failed to decode image: %s", "failed to
// encode image: %s".
// The download waits without a thread; the thumbnail is made on the
// blocking executor. downloadProfilePicture is the coroutine form;
// DownloadProfilePicture blocks its caller.
boost::asio::awaitable<Result<Picture>> downloadProfilePicture(std::string url, const Settings& s,
                                                               std::shared_ptr<exec::CancelToken> cancel = {});
Result<Picture> DownloadProfilePicture(const std::string& url, const Settings& s);

// Picture downloads holding a slot now (tests, benchmarks).
std::size_t pictureDownloadsRunning();

// Fills params.Image (Ext, DataURI, Bytes) from the picture at imageURL;
// on failure the image is left as it was.
Result<void> addImageToProfile(Params& params, const std::string& imageURL, const Settings& s);
// The same as a coroutine; params must outlive it.
boost::asio::awaitable<Result<void>> addImageToProfileAsync(Params& params, std::string imageURL, const Settings& s,
                                                            std::shared_ptr<exec::CancelToken> cancel = {});

}  // namespace hg
