// The metadata text of a user: what the first stage announces and what the
// callback's invoices commit to (SHA-256 of exactly these bytes).
#include "core/settings.h"
#include "lnurl/lnurl.h"
#include "platform/base/format.h"
#include "platform/json/json.h"

namespace hg {

PayMetadata metaData(const Params& params) {
  PayMetadata m;
  m.description = Sprintf("Pay to %s@%s", params.Name, params.Domain);
  if (!params.Npub.empty() && s.GetNostrProfile && !params.Image.DataURI.empty()) m.image = params.Image;
  m.identifier = Sprintf("%s@%s", params.Name, params.Domain);
  return m;
}

std::string encodeMetadata(const PayMetadata& m) {
  json::Value arr = json::Value::array();
  arr.push_back(json::Value::array({"text/plain", m.description}));

  if (!m.image.Bytes.empty()) {
    arr.push_back(json::Value::array({"image/" + m.image.Ext + ";base64", codec::base64Encode(m.image.Bytes)}));
  } else if (!m.image.DataURI.empty()) {
    // "data:image/png;base64,AAAA" → ["image/png;base64", "AAAA"]
    std::string_view rest = m.image.DataURI;
    rest.remove_prefix(std::min<std::size_t>(5, rest.size()));
    json::Value entry = json::Value::array();
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
      entry.push_back(std::string(rest));
    } else {
      entry.push_back(std::string(rest.substr(0, comma)));
      entry.push_back(std::string(rest.substr(comma + 1)));
    }
    arr.push_back(std::move(entry));
  }

  arr.push_back(json::Value::array({"text/identifier", m.identifier}));
  return json::encode(arr);
}

}  // namespace hg
