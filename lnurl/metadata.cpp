// The metadata text of a user: what the first stage announces and what the
// callback's invoices commit to (SHA-256 of exactly these bytes).
#include "lnurl/lnurl.h"
#include "platform/base/format.h"
#include "platform/json/json.h"

namespace hg {

bool metadataHasImage(const Params& params, const Settings& s) {
  return !params.Npub.empty() && s.GetNostrProfile && !params.Image.DataURI.empty();
}

PayMetadata metaData(const Params& params, const Settings& s) {
  PayMetadata m;
  m.description = Sprintf("Pay to %s@%s", params.Name, params.Domain);
  if (metadataHasImage(params, s)) m.image = params.Image;
  m.identifier = Sprintf("%s@%s", params.Name, params.Domain);
  return m;
}

std::string encodeMetadata(const PayMetadata& m) {
  std::string out;
  appendMetadata(out, m.description, m.image, m.identifier);
  return out;
}

// The array written entry by entry: the same bytes json::encode gives for
// the array of arrays, without building the value tree.
void appendMetadata(std::string& out, std::string_view description, const ImageRecord& image,
                    std::string_view identifier) {
  out += "[[\"text/plain\",";
  json::appendString(out, description);
  out += ']';
  if (!image.Bytes.empty()) {
    out += ",[";
    json::appendString(out, "image/" + image.Ext + ";base64");
    out += ',';
    json::appendString(out, codec::base64Encode(image.Bytes));
    out += ']';
  } else if (!image.DataURI.empty()) {
    // "data:image/png;base64,AAAA" → ["image/png;base64", "AAAA"]
    std::string_view rest = image.DataURI;
    rest.remove_prefix(std::min<std::size_t>(5, rest.size()));
    out += ",[";
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
      json::appendString(out, rest);
    } else {
      json::appendString(out, rest.substr(0, comma));
      out += ',';
      json::appendString(out, rest.substr(comma + 1));
    }
    out += ']';
  }
  out += ",[\"text/identifier\",";
  json::appendString(out, identifier);
  out += "]]";
}

}  // namespace hg
