// How the API reads an alert webhook's body and shows its stored parameters.
#include "alerts/webhook_json.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace qv::alerts {
namespace {

TEST(WebhookJson, ReadsTheBodyOverTheHook) {
  store::AlertWebhook hook;
  hook.name = "old";
  hook.url = "https://old.example/hook";
  hook.params = "{}";
  ASSERT_OK(ReadWebhookBody(
      R"({"name":"Ops","preset":"telegram","url":"  ","params":{"z":" 1 ","a":"x","e":" "},)"
      R"("events":["down"]})",
      hook));
  EXPECT_EQ(hook.name, "Ops");
  EXPECT_EQ(hook.preset, "telegram");
  EXPECT_EQ(hook.url, "https://old.example/hook");  // a blank URL keeps the one kept
  EXPECT_EQ(hook.params, R"({"a":"x","z":"1"})");
  EXPECT_EQ(hook.events, std::vector<std::string>{"down"});
}

TEST(WebhookJson, NullParamsClearThemAndLeftOutParamsStay) {
  store::AlertWebhook hook;
  hook.params = R"({"chat_id":"1"})";
  ASSERT_OK(ReadWebhookBody(R"({"name":"x"})", hook));
  EXPECT_EQ(hook.params, R"({"chat_id":"1"})");
  ASSERT_OK(ReadWebhookBody(R"({"params":null})", hook));
  EXPECT_EQ(hook.params, "{}");
}

TEST(WebhookJson, RefusesWhatIsNoWebhookBody) {
  for (const char* body : {
           "",
           "[]",
           "nope",
           R"({"params":[]})",
           R"({"params":{"a":1}})",
           R"({"other":1})",
           R"({"name":5})",
           R"({"events":"down"})",
       }) {
    SCOPED_TRACE(body);
    store::AlertWebhook hook;
    EXPECT_ERROR_IS(ReadWebhookBody(body, hook), ErrorKind::kInvalid);
  }
}

TEST(WebhookJson, ShowsStoredParamsSortedAndEscaped) {
  EXPECT_EQ(WebhookParamsText(R"({"b":"<x>","a":2})"), R"({"a":2,"b":"\u003cx\u003e"})");
  EXPECT_EQ(WebhookParamsText(""), "{}");
  EXPECT_EQ(WebhookParamsText("[1]"), "{}");
}

}  // namespace
}  // namespace qv::alerts
