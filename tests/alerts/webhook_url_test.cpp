// Which webhook URLs the panel takes, and how it shows them back.
#include "alerts/webhook_url.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace qv::alerts {
namespace {

TEST(WebhookUrl, TakesPlainHttpToAHostOrAddress) {
  for (const char* url : {
           "https://hooks.slack.com/services/T000/B000/XXXX",
           "http://127.0.0.1:8080/hook",
           "HTTPS://ntfy.sh/my-topic",
           "https://[::1]:8443/x?token=abc",
           "http://gotify.lan/message?token=abc",
           "https://example.com",
           "https://example.com?x=1",
           "http://my_host.internal:65535/",
       }) {
    SCOPED_TRACE(url);
    EXPECT_OK(CheckWebhookUrl(url));
  }
}

TEST(WebhookUrl, RefusesEverythingElse) {
  for (const char* url : {
           "",
           "ftp://example.com/x",
           "file:///etc/passwd",
           "javascript:alert(1)",
           "example.com/hook",
           "https://",
           "https:///path",
           "https://user:pass@example.com/",
           "https://example.com@evil.test/",
           "https://:8080/",
           "https://example.com:0/",
           "https://example.com:70000/",
           "https://example.com:/",
           "https://exa mple.com/",
           "https://example.com/a b",
           "https://example.com/\n",
           "https://exämple.com/",
           "https://[zz]/",
           "https://[::1/",
           "https://.example.com/",
           "https://example..com/",
           "http:\\\\example.com\\x",
       }) {
    SCOPED_TRACE(url);
    EXPECT_ERROR_IS(CheckWebhookUrl(url), ErrorKind::kInvalid);
  }
  EXPECT_ERROR_IS(CheckWebhookUrl("https://e.com/" + std::string(kMaxWebhookUrlLength, 'a')),
                  ErrorKind::kInvalid);
}

TEST(WebhookUrl, MaskedKeepsSchemeHostAndAShortTailOfLongPaths) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://hooks.slack.com/services/T000/B000/XXXXabcd", "https://hooks.slack.com/…abcd"},
      {"https://api.telegram.org/bot123456:SECRETSECRET/sendMessage",
       "https://api.telegram.org/…sage"},
      {"http://gotify.lan:8080/message?token=Aabcdefghijkl9xyz",
       "http://gotify.lan:8080/…9xyz"},
      {"https://ntfy.sh/short-topic", "https://ntfy.sh/…"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com/", "https://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskWebhookUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace qv::alerts
