// Payment notifications as NIP-04 direct messages from the server key.
#include "zaps/notify.h"

#include <ctime>

#include "core/metrics.h"
#include "core/runtime.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/nostr/event.h"
#include "platform/nostr/nip04.h"
#include "platform/nostr/nip19.h"
#include "zaps/publish.h"

namespace hg {

namespace {

// The event with each member's name beside its value, for the debug line.
std::string describe(const nostr::Event& e) {
  std::string tags = "[";
  if (e.tags) {
    for (std::size_t i = 0; i < e.tags->size(); ++i) {
      if (i) tags += ' ';
      tags += '[';
      const auto& t = (*e.tags)[i];
      for (std::size_t j = 0; j < t.size(); ++j) {
        if (j) tags += ' ';
        tags += t[j];
      }
      tags += ']';
    }
  }
  tags += ']';
  return Sprintf("{ID:%s PubKey:%s CreatedAt:%d Kind:%d Tags:%s Content:%s Sig:%s}", e.id, e.pubkey, e.created_at,
                 e.kind, tags, e.content, e.sig);
}

}  // namespace

Result<nostr::Event> makeMessage(const std::string& recipient, const std::string& message,
                                 const std::string& serverKey) {
  if (serverKey.empty()) {
    log.error().msg("no direct message sent: the server has no Nostr key (NOSTR_PRIVATE_KEY)");
    return fail("the server has no Nostr key");
  }
  // An npub gives its key; anything else (hex, or a pointer that holds no
  // single key) is used as it stands and fails below if it is no key.
  std::string to = recipient;
  if (auto d = nostr::nip19Decode(recipient); d && d->isKey() && !d->hex.empty()) to = d->hex;

  std::vector<nostr::Tag> tags{{"p", to}};
  std::string pub = nostr::publicKeyHex(serverKey).value_or("");

  auto secret = nostr::nip04SharedSecret(to, serverKey);
  if (!secret) {
    log.debugf("Error computing shared key: %s. x\n", secret.error().text);
    return fail(secret.error().text);
  }
  auto content = nostr::nip04Encrypt(message, *secret);
  if (!content) {
    log.debugf("Error encrypting message: %s. \n", content.error().text);
    return fail(content.error().text);
  }

  nostr::Event ev;
  ev.kind = 4;
  ev.pubkey = pub;
  ev.created_at = static_cast<int64_t>(std::time(nullptr));
  ev.tags = std::move(tags);
  ev.content = std::move(*content);
  (void)nostr::sign(ev, serverKey);
  return ev;
}

boost::asio::awaitable<bool> publishMessage(const Runtime& rt, nostr::Event ev) {
  const bool published = (co_await publishNostrEventAsync(rt, {}, ev)).accepted > 0;
  (published ? serverMetrics().messagesPublished : serverMetrics().messagesFailed)->inc();
  log.debugf("%+v\n", describe(ev));
  co_return published;
}

}  // namespace hg
