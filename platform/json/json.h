// JSON for the whole system. nlohmann's ordered_json is the value tree; this
// header is the only way text is produced and parsed:
//  - encode(): compact, members in their inserted order, strings escaped with
//    "<" ">" "&" U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029, control
//    characters as \n \r \t \b \f or \u00XX, invalid UTF-8 as \ufffd.
//  - parse(): never throws; refuses nesting deeper than kMaxDepth (the
//    stack) and objects of more than kMaxMembers members (parse time), so
//    that hostile input costs little.
//  - member(): look-up that ignores the case of member names, as records are
//    read; the last matching member wins.
//  - path(): one member by a dotted path, with its JSON type and text.
// Thread safety: pure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hg::json {

using Value = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 200;
inline constexpr int kMaxMembers = 1000;

// Compact text with the escaping rules above. htmlSafe=false leaves "<", ">"
// and "&" (and U+2028/9) as they are, for peers that refuse \u escapes.
std::string encode(const Value& v, bool htmlSafe = true);
// A JSON string literal (with quotes) for s.
std::string encodeString(std::string_view s, bool htmlSafe = true);
// The same literal appended to out (no allocation beyond out's growth).
void appendString(std::string& out, std::string_view s, bool htmlSafe = true);

// Parses one JSON text (surrounding white space allowed).
Result<Value> parse(std::string_view text);
// parse() that also refuses, with the error text kTooManyMembers, a text
// whose objects hold more than maxMembersInAll members together (0: no such
// limit). Many small objects cost the reader as much as one wide one.
inline constexpr std::string_view kTooManyMembers = "json: too many members";
Result<Value> parse(std::string_view text, std::size_t maxMembersInAll);

// The member of obj whose name equals name ignoring ASCII and Unicode simple
// case, or nullptr; obj that is not an object gives nullptr.
const Value* member(const Value& obj, std::string_view name);

// Reads a string member into out. Absent or null leaves out unchanged; a
// member of another type fails with a decoder error naming the member.
Result<void> readString(const Value& obj, std::string_view name, std::string& out);
Result<void> readBool(const Value& obj, std::string_view name, bool& out);

struct PathValue {
  enum class Type { Missing, Null, False, True, Number, String, Object, Array };
  Type type = Type::Missing;
  std::string text;  // a string's value; other types: their JSON text; missing: ""
  bool exists() const { return type != Type::Missing; }
  bool isString() const { return type == Type::String; }
};

// The member at a dotted path ("result.bolt11"); exact member names.
PathValue path(const Value& root, std::string_view dotted);
// Parses text first; text that is not JSON gives Missing.
PathValue pathInText(std::string_view text, std::string_view dotted);

}  // namespace hg::json
