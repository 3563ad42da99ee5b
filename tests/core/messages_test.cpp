// The message catalogue: web/messages.json, which the console is served, and the
// constants compiled from it say the same thing.
#include "core/messages.h"

#include <fmt/args.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/message_fill.h"
#include "support/build_paths.h"

namespace qv {
namespace {

// Reads the file from the source tree. This form of parse throws on empty or malformed text, so a
// file that cannot be read fails the test instead of passing as an empty catalogue.
Json Catalogue() {
  std::ifstream in(testing::SourceDir() + "/web/messages.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

TEST(Messages, CatalogueIsOneFlatObjectOfSnakeCaseKeysAndTexts) {
  const Json catalogue = Catalogue();
  ASSERT_TRUE(catalogue.is_object());
  // Keeps the loop below from passing on a catalogue that is nearly empty.
  EXPECT_GT(catalogue.size(), 100u);
  // Rejects a leading digit as well as a doubled or trailing underscore.
  const std::regex snake_case("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (const auto& [key, text] : catalogue.items()) {
    EXPECT_TRUE(std::regex_match(key, snake_case)) << key;
    EXPECT_TRUE(text.is_string()) << key;
  }
}

TEST(Messages, ConstantsHoldTheCataloguesTexts) {
  const Json catalogue = Catalogue();
  EXPECT_EQ(catalogue.at("no_api_token"), msg::kNoApiToken);
  EXPECT_EQ(catalogue.at("invalid_request"), msg::kInvalidRequest);
  EXPECT_EQ(catalogue.at("hostname_taken"), msg::kHostnameTaken);
  EXPECT_EQ(catalogue.at("drift_gone"), msg::kDriftGone);
  EXPECT_EQ(catalogue.at("ingress_rule_ok"), msg::kIngressRuleOk);
}

// Pins literal texts, because the comparison with the catalogue would still pass if file and
// constants changed together.
TEST(Messages, ConstantsKeepTheTextsTheOperatorSees) {
  EXPECT_STREQ(msg::kNoApiToken, "请先配置 API Token（凭证管理）");
  EXPECT_STREQ(msg::kServerBusy, "服务繁忙，请稍后再试");
  EXPECT_STREQ(msg::kIngressRuleOk, "入口规则 {} → {}");
}

// Every text of the catalogue filled with as many arguments as it has places reads as the
// formatting library would make it; places without an argument stay.
TEST(Messages, FillingATextMatchesTheFormattingLibrary) {
  const std::string args[] = {"app.example.com", "a {} b", "3", "中文"};
  const Json catalogue = Catalogue();
  for (const auto& [key, value] : catalogue.items()) {
    const std::string text = value;
    size_t places = 0;
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + 2))
      ++places;
    if (places > std::size(args)) continue;
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (size_t i = 0; i < places; ++i) store.push_back(args[i]);
    std::initializer_list<std::string_view> given[] = {{},
                                                       {args[0]},
                                                       {args[0], args[1]},
                                                       {args[0], args[1], args[2]},
                                                       {args[0], args[1], args[2], args[3]}};
    EXPECT_EQ(FillMessage(text, given[places]), fmt::vformat(text, store)) << key;
  }
  EXPECT_EQ(FillMessage("{} 与 {}", {"a"}), "a 与 {}");
  EXPECT_EQ(FillMessage("{", {"a"}), "{");
}

}  // namespace
}  // namespace qv
