/*
 * Converts between JSON text and values, and reads members or dotted paths out of a value. Parsing
 * first scans the raw text for nesting and member limits, and only text that passes reaches the
 * recursive parser. Writing goes through one recursive function that escapes strings itself, so
 * invalid UTF-8 turns into replacement characters instead of an error. A missing member or path is
 * not an error; refused text and a member of the wrong type are.
 */
#include "platform/json/json.h"

#include <vector>

#include "platform/base/text.h"

namespace hg::json {


namespace {

const char* kHex = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, uint32_t& cp) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below rely on
  // it.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only begin overlong
    // forms, and by 0xF5 upwards, which would pass 0x10FFFF.
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = cp << 6 | (d & 0x3F);
  }
  // Refuses code points written longer than needed (E0 80 80), those above 0x10FFFF (F4 90 80 80)
  // and surrogates. cp has been overwritten by then, so callers must look at the length first.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

// Appends s as a quoted JSON string, leaving what out already holds. With htmlSafe the characters
// <, > and & are escaped too, so the text can stand inside HTML.
void appendString(std::string& out, std::string_view s, bool htmlSafe) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes in at once.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || (htmlSafe && (r == '<' || r == '>' || r == '&'))) break;
      ++run;
    }
    // After a run the loop starts again, so the code below sees just the byte that stopped one.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    // Skips a single byte, not the whole broken sequence, so a valid character right after it
    // survives. A text ending in E2 82 gets two replacement characters.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are legal in JSON strings but count as line ends in JavaScript, where older
    // engines reject them inside a literal.
    if (htmlSafe && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

namespace {


// Recurses once per nesting level. Strings and keys go through appendString because dump() throws
// on invalid UTF-8 by default.
void append(std::string& out, const Value& v, bool htmlSafe) {
  switch (v.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key(), htmlSafe);
        out += ':';
        append(out, it.value(), htmlSafe);
      }
      out += '}';
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append(out, e, htmlSafe);
      }
      out += ']';
      break;
    }
    case Value::value_t::string:
      appendString(out, v.get_ref<const std::string&>(), htmlSafe);
      break;
    case Value::value_t::binary:
      out += "null";
      break;
    default:
      out += v.dump();  // numbers, booleans, null never throw
  }
}

// Checks the shape of a text before the parser sees it: nesting deeper than
// kMaxDepth would exhaust the recursive parser's stack, and an object with
// more than kMaxMembers members costs time quadratic in their number (ordered
// objects look each new member up among the earlier ones).
// With maxInAll, the members of all objects together (each ':' outside
// strings) are counted too, and going over that limit is the answer even
// when the text breaks another limit first.
enum class Shape { Ok, TooDeep, TooWide, TooMany };

// A maxInAll of 0 means no limit on the count in all. This is no syntax check: bracket kinds are
// not matched, and malformed text is left for the parser to refuse.
Shape checkShape(std::string_view t, std::size_t maxInAll) {
  // Members seen so far in each open container; -1 marks an array.
  std::vector<int> open;
  std::size_t all = 0;
  Shape first = Shape::Ok;
  // Records the first limit broken and tells the caller whether to stop at once.
  auto broken = [&](Shape s) {
    if (first == Shape::Ok) first = s;
    return maxInAll == 0;  // else scan on for the count in all
  };
  bool inStr = false, esc = false;
  for (char c : t) {
    if (inStr) {
      // The pending escape is tested first, so an escaped quote does not end the string, while in
      // "\\" the second backslash is used up and the quote after it does.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (first != Shape::Ok) {
      // Only the count in all matters now.
      if (c == ':' && ++all > maxInAll) return Shape::TooMany;
    } else if (c == '[' || c == '{') {
      // Tested before the push, so kMaxDepth open containers pass and the next one fails.
      if (static_cast<int>(open.size()) >= kMaxDepth && broken(Shape::TooDeep)) return first;
      if (first == Shape::Ok) open.push_back(c == '{' ? 0 : -1);
    } else if (c == ']' || c == '}') {
      // Surplus closing brackets must not pop an empty vector.
      if (!open.empty()) open.pop_back();
    } else if (c == ':') {
      // Counted before the per-object test, so this limit wins when one colon breaks both.
      if (maxInAll != 0 && ++all > maxInAll) return Shape::TooMany;
      // The test for >= 0 must precede the increment, or an array's -1 would become 0 and pass for
      // an object.
      if (!open.empty() && open.back() >= 0 && ++open.back() > kMaxMembers && broken(Shape::TooWide)) return first;
    }
  }
  return first;
}

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

std::string encode(const Value& v, bool htmlSafe) {
  std::string out;
  append(out, v, htmlSafe);
  return out;
}

std::string encodeString(std::string_view s, bool htmlSafe) {
  std::string out;
  appendString(out, s, htmlSafe);
  return out;
}

Result<Value> parse(std::string_view text) { return parse(text, 0); }

Result<Value> parse(std::string_view text, std::size_t maxMembersInAll) {
  switch (checkShape(text, maxMembersInAll)) {
    case Shape::TooDeep: return fail("json: exceeded max depth");
    case Shape::TooWide: return fail("json: too many members in one object");
    case Shape::TooMany: return fail(std::string(kTooManyMembers));
    case Shape::Ok: break;
  }
  // The last argument turns exceptions off; a syntax error yields a discarded value instead.
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return fail("invalid character in JSON text");
  return v;
}

// Matches names without regard to case, and the last match wins even over an exact one: for
// "name", {"name":1,"NAME":2} gives 2. The pointer leads into obj and is valid only while obj is
// alive and unchanged.
const Value* member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  std::string lname;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == name) {
      found = &it.value();
      continue;
    }
    if (lname.empty()) lname = text::toLower(name);
    if (text::toLower(k) == lname) found = &it.value();
  }
  return found;
}

// An absent or null member counts as success and leaves out as it was, so callers can preset a
// default. A wrong type leaves it alone as well.
Result<void> readString(const Value& obj, std::string_view name, std::string& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string())
    return fail("json: cannot unmarshal " + typeName(*m) + " into field " + std::string(name) + " of type string");
  out = m->get<std::string>();
  return {};
}

// Follows readString's rules; numbers and the string "true" are not converted.
Result<void> readBool(const Value& obj, std::string_view name, bool& out) {
  const Value* m = member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_boolean())
    return fail("json: cannot unmarshal " + typeName(*m) + " into field " + std::string(name) + " of type bool");
  out = m->get<bool>();
  return {};
}

// Names match exactly here, unlike in member(), and a key that itself contains a dot cannot be
// reached.
PathValue path(const Value& root, std::string_view dotted) {
  const Value* cur = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    // "a.10.b" yields "a", "10" and "b"; in an array "10" is an index, in an object a name.
    std::string key(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (cur->is_object()) {
      auto it = cur->find(key);
      if (it == cur->end()) return {};
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = text::parseInt64(key);
      if (!idx || *idx < 0 || static_cast<std::size_t>(*idx) >= cur->size()) return {};
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
    } else {
      // Keys remain but the value is a scalar, so the path leads nowhere.
      return {};
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  PathValue pv;
  // The text is made from the parsed value, not cut from the source: strings lose their quotes and
  // escapes, and 1.50 comes out as 1.5.
  switch (cur->type()) {
    case Value::value_t::null: pv.type = PathValue::Type::Null; pv.text = "null"; break;
    case Value::value_t::boolean:
      pv.type = cur->get<bool>() ? PathValue::Type::True : PathValue::Type::False;
      pv.text = cur->get<bool>() ? "true" : "false";
      break;
    case Value::value_t::string: pv.type = PathValue::Type::String; pv.text = cur->get<std::string>(); break;
    case Value::value_t::object: pv.type = PathValue::Type::Object; pv.text = encode(*cur, false); break;
    case Value::value_t::array: pv.type = PathValue::Type::Array; pv.text = encode(*cur, false); break;
    default: pv.type = PathValue::Type::Number; pv.text = cur->dump(); break;
  }
  return pv;
}

// Parses the whole text on each call. Refused text gives the same default result as a missing
// path, so callers cannot tell them apart.
PathValue pathInText(std::string_view text, std::string_view dotted) {
  auto v = parse(text);
  if (!v) return {};
  return path(*v, dotted);
}

}  // namespace hg::json
