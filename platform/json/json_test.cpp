/*
 * Checks the JSON layer from outside: literals go through encode and parse, and the look-ups read
 * the trees that parse returns. Limits are tested at the last accepted size and one past it, and
 * where two limits break at once the error text shows which is reported. The tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace hg::json {

TEST(Encode, EscapesHtmlAndSeparators) {
  Value v = Value::object();
  v["a"] = "<b>&\u2028\u2029\n\x01\"\\";
  v["n"] = 5;
  v["t"] = true;
  v["z"] = nullptr;
  EXPECT_EQ(encode(v), R"({"a":"\u003cb\u003e\u0026\u2028\u2029\n\u0001\"\\","n":5,"t":true,"z":null})");
  EXPECT_EQ(encode(v, false), "{\"a\":\"<b>&\u2028\u2029\\n\\u0001\\\"\\\\\",\"n\":5,\"t\":true,\"z\":null}");
  // The literal is split because \xffb would be read as one hex escape.
  EXPECT_EQ(encodeString("a\xff" "b"), R"("a\ufffdb")");
}

TEST(Parse, RefusesDeepNestingAndGarbage) {
  EXPECT_FALSE(parse(std::string(100000, '[')));
  EXPECT_FALSE(parse("{"));
  EXPECT_TRUE(parse(" {\"a\":[1,2]} "));
  // Objects wider than kMaxMembers are refused; arrays and strings of colons are not objects.
  auto object = [](int n, const std::string& pad) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t.append(i ? "," : "").append("\"k").append(std::to_string(i)).append(pad).append("\":").append(std::to_string(i));
    return t + "}";
  };
  // Keys such as "k0:::" hold colons, so counting every colon would give 4000 members, not 1000.
  EXPECT_TRUE(parse(object(kMaxMembers, ":::")));
  EXPECT_FALSE(parse(object(kMaxMembers + 1, "")));
  // 2000 members in total pass, since this limit is per object.
  EXPECT_TRUE(parse(std::string("[").append(object(kMaxMembers, "")).append(",").append(object(kMaxMembers, "")).append("]")));
  EXPECT_TRUE(parse("{\"a\":" + object(kMaxMembers, "") + ",\"b\":1}"));
  // A limit on the members of all objects together; colons in strings are no members.
  EXPECT_TRUE(parse(R"({"a":1,"b":{"c":"\":"}})", 3));
  // a, b, c and d make four, one over.
  EXPECT_FALSE(parse(R"({"a":1,"b":{"c":"\":","d":2}})", 3));
  EXPECT_EQ(parse(R"({"a":1,"b":{"c":"\":","d":2}})", 3).error().text, kTooManyMembers);
  // Over that limit is the answer even when another limit breaks first.
  const std::string deep(kMaxDepth + 1, '[');
  EXPECT_EQ(parse(deep + R"({"a":1,"b":2})", 1).error().text, kTooManyMembers);
  EXPECT_EQ(parse(deep + R"({"a":1})", 1).error().text, "json: exceeded max depth");
  // 1001 members meet the total limit exactly, so the per-object limit of 1000 answers.
  EXPECT_EQ(parse(object(kMaxMembers + 1, ""), kMaxMembers + 1).error().text, "json: too many members in one object");
}

TEST(Member, IgnoresCaseLastWins) {
  auto v = parse(R"({"NAME":"a","Kind":"lnd","name":"b"})");
  ASSERT_TRUE(v);
  std::string name, kind;
  ASSERT_TRUE(readString(*v, "name", name));
  ASSERT_TRUE(readString(*v, "kind", kind));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(kind, "lnd");
  auto bad = parse(R"({"name":5})");
  // A number is refused, not converted to text.
  EXPECT_FALSE(readString(*bad, "name", name));
}

TEST(Path, TypesAndTexts) {
  auto v = parse(R"({"result":{"bolt11":"lnbc1","n":12},"error":null,"e2":{"message":"m"},"e3":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(path(*v, "result.bolt11").text, "lnbc1");
  EXPECT_TRUE(path(*v, "result.bolt11").isString());
  EXPECT_EQ(path(*v, "result.n").type, PathValue::Type::Number);
  EXPECT_EQ(path(*v, "error").type, PathValue::Type::Null);
  EXPECT_EQ(path(*v, "e3").text, "5");
  EXPECT_FALSE(path(*v, "missing.x").exists());
  EXPECT_FALSE(pathInText("not json", "a").exists());
}

}  // namespace hg::json
