// The user's Nostr profile (kind 0) and picture thumbnail for registrations.
// Every failure only means the record keeps no new picture.
// Thread safety: any number of calls at once; nothing shared between calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"
#include "platform/codec/codec.h"
#include "platform/nostr/event.h"
#include "store/db.h"

namespace hg {

struct ProfileMetadata {
  std::string Name, DisplayName, About, Website, Picture, Banner, NIP05, LUD16;
};

Result<ProfileMetadata> GetNostrProfileMetaData(const std::string& npub, std::size_t index);
Result<ProfileMetadata> ParseMetadata(const nostr::Event& event);

struct Picture {
  codec::Bytes bytes;
  std::string contentType;
};
Result<Picture> DownloadProfilePicture(const std::string& url);

Result<void> addImageToProfile(Params& params, const std::string& imageURL);

}  // namespace hg
