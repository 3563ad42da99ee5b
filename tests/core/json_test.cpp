// The panel's JSON text form and the field reader behind strict request bodies.
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/json_fields.h"
#include "support/assertions.h"

namespace qv {
namespace {

TEST(EncodeJson, EscapesHtmlSensitiveCharactersOnlyInsideStrings) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json("http://a/?x=1&y=2"), R"("http://a/?x=1\u0026y=2")"},
      {Json("<script>"), R"("\u003cscript\u003e")"},
      {Json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {Json("中文"), "\"中文\""},  // other non-ASCII stays as UTF-8
      {Json("quote\" back\\ nl\n tab\t"), R"("quote\" back\\ nl\n tab\t")"},
      {Json{{"k&", "v<"}}, R"({"k\u0026":"v\u003c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.value), c.want) << c.value.dump();
}

TEST(EncodeJson, AdHocObjectsSortKeysByteWiseAndRecordsKeepDeclarationOrder) {
  // Byte order puts "Name" before "name", since 'N' is 0x4E and 'n' is 0x6E. OrderedJson keeps
  // zeta ahead of alpha because it was written first.
  Json adhoc = {{"version", "3.1.0"}, {"ok", true}, {"Name", 1}, {"name", 2}};
  EXPECT_EQ(EncodeJson(adhoc), R"({"Name":1,"name":2,"ok":true,"version":"3.1.0"})");
  OrderedJson record = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(EncodeJson(record), R"({"zeta":1,"alpha":2})");
}

TEST(EncodeJson, InvalidUtf8IsReplacedNeverThrown) {
  // In order: a byte that never occurs in UTF-8, a two-byte lead with nothing after it, a
  // three-byte sequence cut short, an encoded surrogate and an overlong slash.
  const std::string bad[] = {"\xff", "ok\xc3", "\xe2\x80", "a\xed\xa0\x80z", "\xc0\xaf"};
  for (const auto& text : bad) {
    std::string out;
    EXPECT_NO_THROW(out = EncodeJson(Json{{"s", text}})) << text;
    EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << out;  // U+FFFD
    // The false argument makes parse return a discarded value instead of throwing, so output that
    // is not valid JSON shows up here as a plain failure.
    EXPECT_FALSE(Json::parse(out, nullptr, false).is_discarded()) << out;
  }
  EXPECT_NO_THROW(EncodeJson(OrderedJson{{"s", "\xfe"}}));
}

TEST(ParseFirstJsonValue, ReadsOneValueAndIgnoresTheRest) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1} trailing garbage)", true},
      {R"({"a":1}{"b":2})", true},
      {"  \n{\"a\":1}", true},
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"a":)", false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFirstJsonValue(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << "'" << c.text << "'";
    // The index is taken only where an object is expected. A row that parses against expectation
    // has already been reported by the line above.
    if (parsed && c.ok) EXPECT_EQ((*parsed)["a"], 1) << c.text;
  }
}

// The target of the field tests, with a string, a bool, an integer and an optional, so that type
// checks, defaults and absence can be told apart.
struct Login {
  std::string username, password;
  bool flag = false;
  int64_t count = 0;
  std::optional<bool> maybe;
};

// Reads one body twice, through the tree into out and through the streaming decoder into copy, and
// expects the same outcome. The copy is taken before either read, so both start from the same
// values, including those left by an earlier call.
Status ReadLogin(std::string_view text, Login& out, UnknownKeys unknown = UnknownKeys::kRefuse) {
  const JsonField fields[] = {{"username", &out.username},
                              {"password", &out.password},
                              {"flag", &out.flag},
                              {"count", &out.count},
                              {"maybe", &out.maybe}};
  // The streaming decoder and the tree reader must agree on every case.
  Login copy = out;
  auto value = ParseFirstJsonValue(text);
  // A body that does not parse counts as a refusal by the tree path, which keeps it comparable
  // with the decoder that parses and reads in one pass.
  Status tree =
      value ? ReadJsonFields(*value, fields, unknown) : Status(std::unexpected(value.error()));
  const JsonField copy_fields[] = {{"username", &copy.username},
                                   {"password", &copy.password},
                                   {"flag", &copy.flag},
                                   {"count", &copy.count},
                                   {"maybe", &copy.maybe}};
  Status streamed = DecodeJsonFields(text, copy_fields, unknown);
  EXPECT_EQ(tree.has_value(), streamed.has_value()) << text;
  if (tree && streamed) {
    EXPECT_EQ(out.username, copy.username) << text;
    EXPECT_EQ(out.count, copy.count) << text;
    EXPECT_EQ(out.maybe, copy.maybe) << text;
  }
  // The status comes from the streaming decoder while out was filled by the tree reader, so a
  // caller's checks on status and fields touch both paths.
  return streamed;
}

TEST(ReadJsonFields, StrictTable) {
  struct Case {
    std::string body;
    bool ok;
  };
  // A null body is accepted like an empty object, whereas other values that are not objects are
  // refused. The integer 18446744073709551615 is 2^64 - 1, above the int64 maximum of
  // 9223372036854775807.
  const Case cases[] = {
      {R"({"username":"a","password":"b"})", true},
      {R"({"USERNAME":"a","Password":"b"})", true},  // case-insensitive keys
      {R"({})", true},
      {R"(null)", true},
      {R"({"username":"a","extra":1})", false},  // undeclared key
      {R"({"username":1})", false},              // wrong type
      {R"({"flag":"true"})", false},
      {R"({"count":1.5})", false},
      {R"({"count":18446744073709551615})", false},  // beyond int64
      {R"({"maybe":1})", false},
      {R"(["username"])", false},
      {R"("text")", false},
      {R"(42)", false},
      {R"({"username":{"a":1}})", false},         // a container where a scalar belongs
      {R"({"username":"a"} {"extra":1})", true},  // only the first value counts
      {"", false},
      {R"({"username":"a")", false},
  };
  for (const auto& c : cases) {
    Login l;
    EXPECT_EQ(ReadLogin(c.body, l).has_value(), c.ok) << c.body;
  }
}

// Sorted by bytes, Name comes before nAME, so taking the last key of a sorted tree would give x
// for the first body. The body's own order gives b. This is why only the streaming decoder is
// called here.
TEST(DecodeJsonFields, OfKeysNamingOneFieldTheLastInTheBodyCounts) {
  // Keys match fields without regard to case, so two keys can name one field; the body's
  // order decides, whatever order a tree of the same body would keep its keys in.
  for (const auto& [body, want] :
       {std::pair{R"({"nAME":"x","Name":"b"})", "b"}, std::pair{R"({"Name":"b","nAME":"x"})", "x"},
        std::pair{R"({"name":"a","name":"c"})", "c"}}) {
    std::string name;
    const JsonField fields[] = {{"name", &name}};
    ASSERT_OK(DecodeJsonFields(body, fields, UnknownKeys::kRefuse));
    EXPECT_EQ(name, want) << body;
  }
}

TEST(ReadJsonFields, FillsFieldsAndLeavesAbsentOnesEmpty) {
  Login l;
  // The null for password is no type error; it leaves the field at its default.
  ASSERT_OK(ReadLogin(R"({"Username":"u","count":-7,"flag":true,"password":null})", l));
  EXPECT_EQ(l.username, "u");
  EXPECT_EQ(l.password, "");
  EXPECT_EQ(l.count, -7);
  EXPECT_TRUE(l.flag);
  EXPECT_FALSE(l.maybe.has_value());  // an optional stays absent unless sent
  // The same Login is read into again. A false that was sent fills the optional, which is
  // different from the empty optional checked above.
  ASSERT_OK(ReadLogin(R"({"maybe":false})", l));
  ASSERT_TRUE(l.maybe.has_value());
  EXPECT_FALSE(*l.maybe);
}

TEST(ReadJsonFields, LenientModeIgnoresUnknownKeys) {
  Login l;
  // The unknown value is a nested container, so the whole of it has to be skipped, inner key
  // included, and not just one token.
  ASSERT_OK(ReadLogin(R"({"username":"a","extra":{"deep":[1]}})", l, UnknownKeys::kIgnore));
  EXPECT_EQ(l.username, "a");
}

TEST(ReadJsonFields, StringListsStreamedAsTheTreeReadsThem) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> urls;
  };
  // An empty list clears the target, null leaves it alone, and null as an element becomes an empty
  // string. A second key for the same list replaces the first key's elements instead of adding to
  // them. Refused rows give no list, as theirs is not compared.
  const Case cases[] = {
      {R"({"urls":["a"," b ",""],"name":"n"})", true, {"a", " b ", ""}},
      {R"({"urls":[null,"x"]})", true, {"", "x"}},
      {R"({"urls":[]})", true, {}},
      {R"({"urls":null})", true, {"keep"}},
      {R"({"URLS":["a"],"urls":["b"]})", true, {"b"}},  // the later key wins
      {R"({"urls":"a"})", false, {}},
      {R"({"urls":[1]})", false, {}},
      {R"({"urls":[["a"]]})", false, {}},
      {R"({"urls":[{"url":"a"}]})", false, {}},
      {R"({"urls":{"a":1}})", false, {}},
      {R"({"name":["a"]})", false, {}},  // a list where a scalar belongs
  };
  for (const auto& c : cases) {
    // Both lists start with a marker element. It tells a list that was left untouched, as with
    // null, from one that was set to empty.
    std::vector<std::string> tree_urls = {"keep"}, streamed_urls = {"keep"};
    std::string tree_name, streamed_name;
    const JsonField tree_fields[] = {{"urls", &tree_urls}, {"name", &tree_name}};
    const JsonField streamed_fields[] = {{"urls", &streamed_urls}, {"name", &streamed_name}};
    auto value = ParseFirstJsonValue(c.body);
    // Each body must be well-formed JSON, so that a refusal below comes from the field readers and
    // not from the parser.
    ASSERT_TRUE(value.has_value()) << c.body;
    Status tree = ReadJsonFields(*value, tree_fields, UnknownKeys::kRefuse);
    Status streamed = DecodeJsonFields(c.body, streamed_fields, UnknownKeys::kRefuse);
    EXPECT_EQ(streamed.has_value(), c.ok) << c.body;
    EXPECT_EQ(tree.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(streamed_urls, c.urls) << c.body;
      EXPECT_EQ(tree_urls, c.urls) << c.body;
    }
  }
}

TEST(JsonDepthLimit, DeepNestingIsRefusedBeforeAnyTreeIsBuilt) {
  const std::string deep(1 << 20, '[');  // a 1 MiB body of brackets
  EXPECT_FALSE(ParseFirstJsonValue(deep).has_value());
  EXPECT_FALSE(DecodeJsonFields(deep, {}, UnknownKeys::kIgnore).has_value());

  // The object is the first level and the brackets add depth - 1 more: nested(3) gives
  // {"extra":[[]]}. The depth must be at least 1, or the unsigned string length would wrap.
  auto nested = [](int depth) {
    return R"({"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The limit is inclusive: kMaxJsonDepth levels pass and one more is refused, in the parser and
  // in the decoder alike.
  EXPECT_TRUE(ParseFirstJsonValue(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(ParseFirstJsonValue(nested(kMaxJsonDepth + 1)).has_value());
  EXPECT_TRUE(DecodeJsonFields(nested(kMaxJsonDepth), {}, UnknownKeys::kIgnore).has_value());
  EXPECT_FALSE(DecodeJsonFields(nested(kMaxJsonDepth + 1), {}, UnknownKeys::kIgnore).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseFirstJsonValue(R"({"a":")" + deep + R"("})").has_value());
}

}  // namespace
}  // namespace qv
