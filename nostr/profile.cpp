/*
 * Fetches Nostr profiles from relays and turns a picture's URL into the image fields of a record.
 * A look-up is a chain of callbacks on the relay loop: connect to a relay, ask for the author's
 * kind 0 event, close, then parse the event or move on to the next relay. The callback, waiting
 * and coroutine entry points all start that same chain. Pictures take a separate path: a
 * process-wide gate admits the download, the body is accepted by its content type and scaled down
 * by an offloaded step, and the result is written into the record. The two paths share no state,
 * so the caller carries the picture's URL from one to the other.
 */
#include "nostr/profile.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "core/outbound.h"
#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/base/nodestructor.h"
#include "platform/exec/await.h"
#include "platform/exec/completion.h"
#include "platform/httpc/await.h"
#include "platform/httpc/client.h"
#include "platform/image/image.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "platform/nostr/relay_async.h"

namespace hg {

// The index taken by the look-up functions counts in this list: 0 starts at the profile index
// relay, 1 skips it and starts at the first configured one.
std::vector<std::string> profileRelays(const Runtime& rt) {
  std::vector<std::string> list;
  list.reserve(rt.s.Relays.size() + 1);
  list.push_back(rt.profileIndexRelay);
  list.insert(list.end(), rt.s.Relays.begin(), rt.s.Relays.end());
  return list;
}

namespace {

const char* jsonTypeName(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

// The profile in a JSON text: an object (or null) whose members are texts.
Result<ProfileMetadata> decodeProfile(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  ProfileMetadata p;
  // A JSON null succeeds with every field empty; it is not an error.
  if (v->is_null()) return p;
  if (!v->is_object()) return fail(Sprintf("json: cannot unmarshal %s into ProfileMetadata", jsonTypeName(*v)));
  const std::pair<const char*, std::string*> fields[] = {
      {"name", &p.Name},       {"display_name", &p.DisplayName}, {"about", &p.About}, {"website", &p.Website},
      {"picture", &p.Picture}, {"banner", &p.Banner},            {"nip05", &p.NIP05}, {"lud16", &p.LUD16},
  };
  for (const auto& [key, out] : fields) {
    // One member that cannot be read fails the whole profile; the fields filled before it are
    // dropped with p.
    if (auto r = json::readString(*v, key, *out); !r) return fail(r.error());
  }
  return p;
}

}  // namespace

Result<ProfileMetadata> ParseMetadata(const nostr::Event& event) {
  if (event.kind != 0) return fail(Sprintf("event %s is kind %d, not 0", event.id, event.kind));
  auto p = decodeProfile(event.content);
  if (!p) {
    // The error quotes at most 100 bytes of the content, so a huge event cannot flood the message.
    std::string shown = event.content.size() > 100 ? event.content.substr(0, 99) : event.content;
    return fail(Sprintf("failed to parse metadata (%s) from event %s: %w", shown, event.id, p.error()));
  }
  return p;
}

namespace {

// One look-up on the relay loop: each relay in turn, connected, asked and
// closed, until one delivers an event. Touched only on the loop's thread,
// except the cancellation, which posts there.
class ProfileLookup : public std::enable_shared_from_this<ProfileLookup> {
 public:
  using Done = std::function<void(Result<ProfileMetadata>)>;
  ProfileLookup(std::vector<std::string> relays, std::chrono::milliseconds relayDeadline, std::string npub,
                std::size_t index, Done done)
      : relays_(std::move(relays)),
        relayDeadline_(relayDeadline),
        next_(index),
        npub_(std::move(npub)),
        done_(std::move(done)) {}

  // Needs an object already owned by a shared_ptr, since shared_from_this() throws otherwise. The
  // posted handlers then keep the look-up alive, so the caller may drop its pointer at once.
  void start(const std::shared_ptr<exec::CancelToken>& cancel) {
    std::weak_ptr<ProfileLookup> weak = shared_from_this();
    // The callback holds only a weak pointer, so a registration does not prolong the look-up, and
    // its own copy of the loop, so it reads no member before it is on the loop's thread.
    cancelled_.emplace(exec::CancelToken::onCancel(cancel, [weak, ioc = ioc_] {
      boost::asio::post(*ioc, [weak] {
        if (auto self = weak.lock()) self->cancel();
      });
    }));
    boost::asio::post(*ioc_, [self = shared_from_this()] { self->tryNext(); });
  }

 private:
  void cancel() {
    // The flag covers the moments without a connection, when conn_ has been moved out for closing:
    // the next tryNext() sees it and finishes instead of connecting.
    stopped_ = true;
    if (conn_) conn_->close(nostr::Clock::now(), [] {});
  }

  void tryNext() {
    // The one place where the relays run out. With three relays and index 1, positions 1 and 2 are
    // tried; an index of 3 or more fails without connecting at all.
    if (stopped_ || next_ >= relays_.size()) return finish();
    url_ = relays_[next_++];
    // One deadline covers both connecting and collecting on this relay: what a slow connect uses
    // up is missing from the wait for the event. Each further relay gets a fresh one.
    deadline_ = nostr::Clock::now() + relayDeadline_;
    log.debugf("Get Image from: %s", url_);
    conn_ = nostr::makeAsyncRelay(ioc_);
    conn_->connect(url_, deadline_, [self = shared_from_this()](Result<void> r) {
      if (!r) {
        log.debugf("Could not connect to [%s], trying next relay", self->url_);
        return self->closeThen([self] { self->tryNext(); });
      }
      self->ask();
    });
  }

  void ask() {
    // Only an npub names an author. A private key ("nsec") is 32 bytes as
    // well, but it must never be sent to relays, and a note id is no author.
    auto key = nostr::nip19Decode(npub_);
    if (!key || key->prefix != "npub" || key->hex.size() != 64) {
      log.debugf("Could not find Profile, trying next relay");
      return closeThen([self = shared_from_this()] { self->tryNext(); });
    }
    nostr::Filter filter;
    filter.kinds = {0};
    filter.authors = {key->hex};
    filter.limit = 1;
    // Collection runs until the deadline; only the first event is used.
    conn_->collect({filter}, deadline_, 1, [self = shared_from_this()](Result<std::vector<nostr::Event>> events) {
      // The events move into the continuation because they are looked at only after the connection
      // has closed.
      self->closeThen([self, events = std::move(events)] {
        if (!events || events->empty()) {
          log.debugf("Could not find Profile, trying next relay");
          return self->tryNext();
        }
        // The first event settles the look-up even if it does not parse: profile_ then stays empty
        // and finish() reports the general failure, without asking the remaining relays.
        auto parsed = ParseMetadata(events->front());
        log.debugf("Success getting Nostr Profile");
        if (parsed) self->profile_ = std::move(*parsed);
        self->finish();
      });
    });
  }

  // On a turn of its own: a completion may run inside the connection's own
  // close (a cancellation), which must not be entered again.
  void closeThen(std::function<void()> then) {
    // Moving conn_ out leaves it null, so a cancel() arriving from here on does not close the same
    // connection a second time.
    boost::asio::post(*ioc_, [self = shared_from_this(), conn = std::move(conn_), then = std::move(then)]() mutable {
      // stopped_ is read when this turn runs, not when it was queued, so a cancellation in between
      // still cuts the grace from one second to none.
      conn->close(nostr::Clock::now() + (self->stopped_ ? std::chrono::seconds(0) : kCloseGrace), std::move(then));
    });
  }

  void finish() {
    // Moved to a local first, so the look-up no longer holds the callback or what it captured
    // while it runs. It runs on the relay loop's thread, so slow work in it holds up the other
    // look-ups there.
    auto done = std::move(done_);
    if (profile_) return done(std::move(*profile_));
    done(fail("Couldn't download Profile for given relays"));
  }

  // Time allowed for a closing handshake.
  static constexpr std::chrono::seconds kCloseGrace{1};

  std::shared_ptr<boost::asio::io_context> ioc_ = nostr::relayLoop();
  const std::vector<std::string> relays_;
  const std::chrono::milliseconds relayDeadline_;
  std::size_t next_;
  const std::string npub_;
  Done done_;
  std::string url_;
  nostr::Clock::time_point deadline_;
  // Null before the first attempt and from closeThen() until the next tryNext().
  std::shared_ptr<nostr::AsyncRelay> conn_;
  std::optional<ProfileMetadata> profile_;
  bool stopped_ = false;
  std::optional<exec::CancelToken::Registration> cancelled_;
};

}  // namespace

// Returns at once; done is called later on the relay loop's thread. The relays and the deadline
// are copied here, so rt need not outlive the call.
void GetNostrProfileMetaDataAsync(const Runtime& rt, const std::string& npub, std::size_t index,
                                  std::function<void(Result<ProfileMetadata>)> done,
                                  const std::shared_ptr<exec::CancelToken>& cancel) {
  std::make_shared<ProfileLookup>(profileRelays(rt), rt.profileRelayDeadline, npub, index, std::move(done))
      ->start(cancel);
}

Result<ProfileMetadata> GetNostrProfileMetaData(const Runtime& rt, const std::string& npub, std::size_t index) {
  // The caller's own token is handed on, so cancelling the caller also stops the look-up on the
  // loop.
  auto cancel = exec::currentCancel();
  return exec::awaitCompletion<Result<ProfileMetadata>>(
      [&](auto done) { GetNostrProfileMetaDataAsync(rt, npub, index, std::move(done), cancel); });
}

// An awaitable does not run until it is awaited, so rt must stay valid until then. npub is taken
// by value to live in the coroutine's frame.
boost::asio::awaitable<Result<ProfileMetadata>> fetchNostrProfile(const Runtime& rt, std::string npub,
                                                                  std::size_t index,
                                                                  std::shared_ptr<exec::CancelToken> cancel) {
  // The relays are read before the first suspension: rt is not needed after.
  std::vector<std::string> relays = profileRelays(rt);
  const std::chrono::milliseconds relayDeadline = rt.profileRelayDeadline;
  // Capturing by reference works because these locals stay in the suspended frame. The relays are
  // moved out, so this may be called only once.
  auto start = [&](auto done) {
    std::make_shared<ProfileLookup>(std::move(relays), relayDeadline, npub, index, std::move(done))->start(cancel);
  };
  co_return co_await exec::whenComplete<Result<ProfileMetadata>>(std::move(start));
}

namespace {

// The process's picture downloads: a count of those running and the byte
// budget their answers share. Refusals are counted and reported once a
// minute at most.
class PictureGate {
 public:
  // One running download, given back on destruction. A move nulls the source, so the count drops
  // once however often the slot is passed on.
  class Slot {
   public:
    explicit Slot(PictureGate* g) : g_(g) {}
    Slot(Slot&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (g_) --g_->running_;
    }

   private:
    PictureGate* g_;
  };

  std::optional<Slot> enter() {
    // Counting first and checking after keeps two callers from both taking the last place: at the
    // bound, the next one sees bound + 1 and steps back. running() may therefore briefly read
    // above the bound.
    if (++running_ > kPictureDownloads) {
      --running_;
      refused();
      return std::nullopt;
    }
    return Slot(this);
  }
  void refused() {
    ++refused_;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastReport_.load();
    // When several threads find the minute over, only the one whose exchange succeeds reports; the
    // others leave their refusals in the count for a report.
    if (now - last < 60 || !lastReport_.compare_exchange_strong(last, now)) return;
    log.info()
        .num("refused", static_cast<long long>(refused_.exchange(0)))
        .num("at once", static_cast<long long>(kPictureDownloads))
        .num("bytes in flight", static_cast<long long>(kPictureBytesInFlight))
        .msg("profile pictures skipped: downloads at their bound");
  }
  const std::shared_ptr<httpc::BodyBudget>& budget() const { return budget_; }
  std::size_t running() const { return running_.load(); }

 private:
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> refused_{0};
  // Far enough back that the first refusal is reported at once, while halving the minimum keeps
  // now - last from overflowing.
  std::atomic<int64_t> lastReport_{std::numeric_limits<int64_t>::min() / 2};
  std::shared_ptr<httpc::BodyBudget> budget_ = std::make_shared<httpc::BodyBudget>(kPictureBytesInFlight);
};

PictureGate& pictureGate() {
  static NoDestructor<PictureGate> gate;  // shared by every download for the life of the process
  return *gate;
}

}  // namespace

std::size_t pictureDownloadsRunning() { return pictureGate().running(); }

boost::asio::awaitable<Result<Picture>> downloadProfilePicture(std::string url, const Settings& s,
                                                               std::shared_ptr<exec::CancelToken> cancel) {
  // Held in the frame until the coroutine ends, so the bound covers making the thumbnail as well
  // as the transfer.
  auto slot = pictureGate().enter();
  if (!slot) co_return fail("failed to download image: too many picture downloads at once");
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kPictureTimeout;
  req.followRedirects = true;
  // Limits this one answer, while the budget below limits the bytes of all downloads together.
  req.maxBody = kMaxPictureBytes;
  req.bodyBudget = pictureGate().budget();
  // The last use of s, ahead of the first suspension: the settings must be valid when the
  // coroutine is first awaited, but not after.
  applyAddressRule(req, s);
  auto resp = co_await httpc::fetch(std::move(req), cancel);
  if (!resp) {
    // An exhausted budget is recognised by the end of the error's text, so this must stay in step
    // with the client's wording.
    if (resp.error().text.ends_with("too many answer bytes in flight")) pictureGate().refused();
    co_return fail(Sprintf("failed to download image: %s", resp.error()));
  }

  // The answer's status is not looked at: what counts is a picture of a
  // known type, which an error page is not.
  const std::string contentType = resp->header("Content-Type");
  // The whole header value is compared, so a type followed by parameters is refused.
  if (contentType != "image/jpeg" && contentType != "image/png" && contentType != "image/gif") {
    co_return fail("unsupported image format");
  }
  // Decoding needs a CPU: off the caller's thread, which may be an io thread.
  auto thumb =
      co_await exec::offload([&] { return image::makeThumbnail(std::string_view(resp->body), contentType); }, cancel);
  if (!thumb) co_return fail(thumb.error());
  // The thumbnail is labelled JPEG whatever came in: a downloaded PNG ends up with the extension
  // "jpeg" in the record.
  co_return Picture{std::move(*thumb), "image/jpeg"};
}

Result<Picture> DownloadProfilePicture(const std::string& url, const Settings& s) {
  return exec::runToEnd(downloadProfilePicture(url, s, exec::currentCancel()));
}

namespace {

// The record's image from a finished download; on failure it is left as it was.
Result<void> applyPicture(Params& params, Result<Picture> pic) {
  if (!pic) {
    log.debug().str("Downloading profile picture", pic.error().text).msg("Error");
    return fail(pic.error());
  }
  std::string ext;
  if (pic->contentType == "image/jpeg") {
    ext = "jpeg";
  } else if (pic->contentType == "image/png") {
    ext = "png";
  } else if (pic->contentType == "image/gif") {
    ext = "gif";
  } else {
    log.debug().str("Detecting image format", "unknown format").msg("Error");
    return fail("Detecting image format: unknown format");
  }
  // The record is touched only from here on, after every failure has returned. The data URI is
  // built before the bytes are moved away, as it encodes them.
  params.Image.Ext = ext;
  params.Image.DataURI = "data:" + pic->contentType + ";base64," + codec::base64Encode(pic->bytes);
  params.Image.Bytes = std::move(pic->bytes);
  return {};
}

}  // namespace

Result<void> addImageToProfile(Params& params, const std::string& imageURL, const Settings& s) {
  return applyPicture(params, DownloadProfilePicture(imageURL, s));
}

// params is written after the download, so the record must outlive the whole coroutine and not be
// changed elsewhere meanwhile.
boost::asio::awaitable<Result<void>> addImageToProfileAsync(Params& params, std::string imageURL, const Settings& s,
                                                            std::shared_ptr<exec::CancelToken> cancel) {
  co_return applyPicture(params, co_await downloadProfilePicture(std::move(imageURL), s, std::move(cancel)));
}

}  // namespace hg
