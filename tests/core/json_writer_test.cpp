// The tree-free writer gives exactly the bytes of the tree-based encoding.
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"
#include "core/json_object.h"

namespace qv {
namespace {

std::string Written(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonWriter, StringsMatchTheTreeEncodingByteForByte) {
  const std::string cases[] = {
      "",
      "plain.example.com",
      "http://127.0.0.1:8080/?a=1&b=<2>",
      "quote\" back\\ slash/",
      std::string("nul\0byte", 8),
      "\b\f\n\r\t\x01\x1f\x7f",
      "中文 ünïcode 😀",
      "line\u2028para\u2029end",
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",  // U+202A stays as it is
      "\xE2\x80",                              // U+2028 cut short
      "\xff",
      "ok\xc3",
      "a\xc3(b",
      "\xe2\x28\xa1",
      "a\xed\xa0\x80z",    // a surrogate
      "\xc0\xaf",          // overlong "/"
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf0\x9f\x98",      // emoji cut short
      "<\xff>&\xe2\x80\xa8",
      "\x80\x80\x80",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(Written(text), EncodeJson(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, RandomBytesMatchTheTreeEncoding) {
  // Bytes drawn mostly from the ones that matter: quotes, controls, the HTML set,
  // lead and continuation bytes.
  const std::string alphabet =
      std::string("a\"\\<>&\n\x01\x7f", 9) +
      "\xc2\xc3\xe0\xe2\xed\xf0\xf4\xf5\x80\x8f\x90\x9f\xa0\xa8\xa9\xbf\xff";
  std::mt19937 rng(12);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 12, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(Written(text), EncodeJson(Json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, ContainersMatchTheTreeEncoding) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.Int(-9007199254740993);
  w.Key("on<");
  w.Bool(true);
  w.Key("off");
  w.Bool(false);
  w.Key("list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.String("tail");
  w.EndArray();
  OrderedJson tree = OrderedJson::array();
  tree.push_back({{"id", -9007199254740993},
                  {"on<", true},
                  {"off", false},
                  {"list", OrderedJson::array()},
                  {"empty", OrderedJson::object()}});
  tree.push_back("tail");
  EXPECT_EQ(w.Take(), EncodeJson(tree));
}

// Objects come out with their keys in byte order, like the tree's; arrays in the order
// of their elements; every kind of value as the tree encodes it.
TEST(JsonObject, MatchesTheTreeEncodingWithKeysInByteOrder) {
  JsonArray inner;
  inner.Add("a<b").Add(true).Add(uint16_t(8080)).Add(0.25).Add(std::optional<int>());
  inner.Add(JsonObject().Add("z", 1).Add("Z", 2));
  JsonObject answer;
  answer.Add("version", "3.1.0")
      .Add("ok", true)
      .Add("count", int64_t(-9007199254740993))
      .Add("ratio", 99.5)
      .Add("whole", 2.0)
      .Add("Ã©tÃ©", std::string("ÿ"))
      .Add("codes", std::vector<std::string>{"x", "â¨"})
      .Add("nested", JsonObject().Add("b", false).Add("a", std::optional<std::string>("s")))
      .Add("empty", JsonObject())
      .Add("list", std::move(inner))
      .Add("none", JsonArray())
      .AddNull("gone")
      .AddEncoded("record", R"({"id":7,"hostname":"a.example.com"})");
  Json tree = {{"version", "3.1.0"},
               {"ok", true},
               {"count", -9007199254740993},
               {"ratio", 99.5},
               {"whole", 2.0},
               {"Ã©tÃ©", "ÿ"},
               {"codes", {"x", "â¨"}},
               {"nested", {{"b", false}, {"a", "s"}}},
               {"empty", Json::object()},
               {"list", {"a<b", true, 8080, 0.25, nullptr, {{"z", 1}, {"Z", 2}}}},
               {"none", Json::array()},
               {"gone", nullptr}};
  std::string expected = EncodeJson(tree);
  // The pre-encoded record sits where its key falls, between "ratio" and "version".
  const size_t at = expected.find(",\"version\"");
  ASSERT_NE(at, std::string::npos);
  expected.insert(at, R"(,"record":{"id":7,"hostname":"a.example.com"})");
  EXPECT_EQ(std::move(answer).Encode(), expected);
  // A record's view keeps the order of its fields.
  auto record = JsonObject::InAddedOrder().Add("id", 3).Add("name", "a").Add("expired", false);
  EXPECT_EQ(std::move(record).Encode(),
            EncodeJson(OrderedJson{{"id", 3}, {"name", "a"}, {"expired", false}}));
}

}  // namespace
}  // namespace qv
