/*
 * Works out which machine a request counts against. clientOf() turns the forwarding header into a
 * list of hops and walks it backwards, passing over known proxies with trusted(), and falls back
 * to the socket peer's key when no usable hop is left.
 */
#include "platform/http/clients.h"

#include "platform/base/text.h"
#include "platform/http/wire.h"

namespace hg::http {

using text::equalFold;

bool Clients::trusted(std::string_view addr) const {
  for (const auto& n : proxies)
    if (netaddr::contains(n, addr)) return true;
  return false;
}

std::string Clients::clientOf(const Request& req, const std::string& peerKey, bool peerTrusted) const {
  if (!peerTrusted) return peerKey;
  std::vector<std::string> hops;
  std::string forwarded = req.header("Forwarded");
  if (!forwarded.empty()) {
    for (const auto& element : text::split(forwarded, ','))
      for (const auto& pair : text::split(element, ';')) {
        std::string_view p = trimBlanks(pair);
        if (p.size() < 4 || !equalFold(p.substr(0, 4), "for=")) continue;
        std::string_view v = p.substr(4);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // "[::1]:80" gives "::1", and a missing "]" gives an empty hop. A single colon starts a
        // port; several without brackets are kept whole as IPv6.
        if (!v.empty() && v.front() == '[')
          v = v.substr(1, v.find(']') == std::string_view::npos ? 0 : v.find(']') - 1);
        else if (v.find(':') != std::string_view::npos && v.find(':') == v.rfind(':'))
          v = v.substr(0, v.find(':'));
        hops.emplace_back(v);
      }
  } else {
    for (const auto& h : text::split(req.header("X-Forwarded-For"), ',')) hops.emplace_back(trimBlanks(h));
  }
  // Proxies append at the end, so entries further left may be the sender's own claims. The first
  // untrusted hop decides, even when it yields no key.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (trusted(*it)) continue;
    std::string key = netaddr::machineKey(*it);
    return key.empty() ? peerKey : key;
  }
  return peerKey;
}

}  // namespace hg::http
