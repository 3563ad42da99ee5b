// The request each preset makes of an alert: method, headers and body.
#include "alerts/presets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "support/assertions.h"

namespace qv::alerts {
namespace {

using nlohmann::json;

Alert Down() {
  Alert a;
  a.event = kServiceDown;
  a.state = "down";
  a.mapping_id = 7;
  a.hostname = "app.example.com";
  a.at = SysSeconds{std::chrono::seconds{1767225600}};  // 2026-01-01T00:00:00Z
  a.text = "app.example.com is down";
  return a;
}

std::string Header(const fetch::Request& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(Presets, EachShapesItsBody) {
  const std::string titled = std::string("[") + msg::kAlertTitle + "] app.example.com is down";
  struct Case {
    const char* preset;
    PresetParams params;
    json body;
  } cases[] = {
      {"generic", {}, {{"event", "service_down"}, {"mapping_id", 7}, {"hostname",
        "app.example.com"}, {"state", "down"}, {"time", "2026-01-01T00:00:00Z"},
        {"text", "app.example.com is down"}}},
      {"gotify", {}, {{"title", msg::kAlertTitle}, {"message", "app.example.com is down"},
        {"priority", 5}}},
      {"gotify", {{"priority", "8"}}, {{"title", msg::kAlertTitle},
        {"message", "app.example.com is down"}, {"priority", 8}}},
      {"telegram", {{"chat_id", "-100123"}}, {{"chat_id", "-100123"}, {"text", titled}}},
      {"slack", {}, {{"text", titled}}},
      {"dingtalk", {}, {{"msgtype", "text"}, {"text", {{"content", titled}}}}},
      {"feishu", {}, {{"msg_type", "text"}, {"content", {{"text", titled}}}}},
      {"wecom", {}, {{"msgtype", "text"}, {"text", {{"content", titled}}}}},
  };
  for (const auto& c : cases) {
    auto r = BuildAlertRequest(c.preset, c.params, "https://h.test/x", Down());
    EXPECT_EQ(r.method, "POST") << c.preset;
    EXPECT_EQ(r.url, "https://h.test/x");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json") << c.preset;
    ASSERT_TRUE(r.body.has_value());
    EXPECT_EQ(json::parse(*r.body), c.body) << c.preset;
  }
}

TEST(Presets, NtfySendsPlainTextWithATitle) {
  auto r = BuildAlertRequest("ntfy", {}, "https://ntfy.sh/topic", Down());
  EXPECT_EQ(r.body, "app.example.com is down");
  EXPECT_EQ(Header(r, "Title"), "Quorvane");
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
}

TEST(Presets, ParamsAreCheckedPerPreset) {
  EXPECT_OK(CheckPresetParams("telegram", {{"chat_id", "42"}}));
  EXPECT_ERROR_IS(CheckPresetParams("telegram", {}), ErrorKind::kInvalid);
  EXPECT_OK(CheckPresetParams("gotify", {}));
  EXPECT_OK(CheckPresetParams("gotify", {{"priority", "10"}}));
  EXPECT_ERROR_IS(CheckPresetParams("gotify", {{"priority", "11"}}), ErrorKind::kInvalid);
  EXPECT_ERROR_IS(CheckPresetParams("gotify", {{"priority", "x"}}), ErrorKind::kInvalid);
  EXPECT_ERROR_IS(CheckPresetParams("slack", {{"chat_id", "42"}}), ErrorKind::kInvalid);
  EXPECT_TRUE(IsPreset("wecom"));
  EXPECT_FALSE(IsPreset("email"));
}

}  // namespace
}  // namespace qv::alerts
