#include "nostr/profile.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "core/outbound.h"
#include "core/runtime.h"
#include "platform/base/format.h"
#include "platform/httpc/client.h"
#include "platform/image/image.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/nostr/nip19.h"
#include "platform/nostr/relay.h"

namespace hg {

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
  if (v->is_null()) return p;
  if (!v->is_object()) return fail(Sprintf("json: cannot unmarshal %s into ProfileMetadata", jsonTypeName(*v)));
  const std::pair<const char*, std::string*> fields[] = {
      {"name", &p.Name},       {"display_name", &p.DisplayName},
      {"about", &p.About},     {"website", &p.Website},
      {"picture", &p.Picture}, {"banner", &p.Banner},
      {"nip05", &p.NIP05},     {"lud16", &p.LUD16},
  };
  for (const auto& [key, out] : fields) {
    if (auto r = json::readString(*v, key, *out); !r) return fail(r.error());
  }
  return p;
}

}  // namespace

Result<ProfileMetadata> ParseMetadata(const nostr::Event& event) {
  if (event.kind != 0) return fail(Sprintf("event %s is kind %d, not 0", event.id, event.kind));
  auto p = decodeProfile(event.content);
  if (!p) {
    std::string shown = event.content.size() > 100 ? event.content.substr(0, 99) : event.content;
    return fail(Sprintf("failed to parse metadata (%s) from event %s: %w", shown, event.id, p.error()));
  }
  return p;
}

Result<ProfileMetadata> GetNostrProfileMetaData(const std::string& npub, std::size_t index) {
  const std::vector<std::string> relays = profileRelays();
  std::optional<ProfileMetadata> profile;
  for (std::size_t i = index; i < relays.size(); ++i) {
    const std::string& url = relays[i];
    const auto deadline = nostr::Clock::now() + kProfileRelayDeadline;
    log.debugf("Get Image from: %s", url);

    auto conn = nostr::connectRelay(url, deadline);
    if (!conn) {
      log.debugf("Could not connect to [%s], trying next relay", url);
      continue;
    }

    // Only an npub names an author. A private key ("nsec") is 32 bytes as
    // well, but it must never be sent to relays, and a note id is no author.
    auto key = nostr::nip19Decode(npub);
    if (!key || key->prefix != "npub" || key->hex.size() != 64) {
      log.debugf("Could not find Profile, trying next relay");
      (*conn)->close();
      continue;
    }

    nostr::Filter filter;
    filter.kinds = {0};
    filter.authors = {key->hex};
    filter.limit = 1;
    // Collection runs until the deadline; only the first event is used.
    auto events = (*conn)->collect({filter}, deadline, 1);
    (*conn)->close();

    if (!events || events->empty()) {
      log.debugf("Could not find Profile, trying next relay");
      continue;
    }

    auto parsed = ParseMetadata(events->front());
    log.debugf("Success getting Nostr Profile");
    if (parsed) profile = std::move(*parsed);
    break;
  }
  if (profile) return std::move(*profile);
  return fail("Couldn't download Profile for given relays");
}

namespace {

// The process's picture downloads: a count of those running and the byte
// budget their answers share. Refusals are counted and reported once a
// minute at most.
class PictureGate {
 public:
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
  std::atomic<int64_t> lastReport_{std::numeric_limits<int64_t>::min() / 2};
  std::shared_ptr<httpc::BodyBudget> budget_ = std::make_shared<httpc::BodyBudget>(kPictureBytesInFlight);
};

PictureGate& pictureGate() {
  static auto* gate = new PictureGate;  // shared by every download for the life of the process
  return *gate;
}

}  // namespace

std::size_t pictureDownloadsRunning() { return pictureGate().running(); }

Result<Picture> DownloadProfilePicture(const std::string& url) {
  auto slot = pictureGate().enter();
  if (!slot) return fail("failed to download image: too many picture downloads at once");
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kPictureTimeout;
  req.followRedirects = true;
  req.maxBody = kMaxPictureBytes;
  req.bodyBudget = pictureGate().budget();
  applyAddressRule(req);
  auto resp = httpc::perform(req);
  if (!resp) {
    if (resp.error().text.ends_with("too many answer bytes in flight")) pictureGate().refused();
    return fail(Sprintf("failed to download image: %s", resp.error()));
  }

  // The answer's status is not looked at: what counts is a picture of a
  // known type, which an error page is not.
  const std::string contentType = resp->header("Content-Type");
  if (contentType != "image/jpeg" && contentType != "image/png" && contentType != "image/gif") {
    return fail("unsupported image format");
  }
  auto thumb = image::makeThumbnail(std::string_view(resp->body), contentType);
  if (!thumb) return fail(thumb.error());
  return Picture{std::move(*thumb), "image/jpeg"};
}

Result<void> addImageToProfile(Params& params, const std::string& imageURL) {
  auto pic = DownloadProfilePicture(imageURL);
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
  params.Image.Ext = ext;
  params.Image.DataURI = "data:" + pic->contentType + ";base64," + codec::base64Encode(pic->bytes);
  params.Image.Bytes = std::move(pic->bytes);
  return {};
}

}  // namespace hg
