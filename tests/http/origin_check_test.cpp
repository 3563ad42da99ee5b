// Which senders of a changing request count as the console's own pages.
#include "http/origin_check.h"

#include <gtest/gtest.h>

namespace qv::http {
namespace {

// Builds a POST that carries only the given headers, so each case states everything the verdict
// can rest on.
Request With(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request req;
  req.method = "POST";
  req.path = "/api/mappings";
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  return req;
}

TEST(OriginCheck, JudgesTheBrowsersWordOnTheSender) {
  struct Case {
    const char* name;
    // The braces in the table keep each list's backing array alive as long as the table. A Case
    // copied out of it would not carry its headers along.
    std::initializer_list<std::pair<const char*, const char*>> headers;
    bool own;
  };
  const Case cases[] = {
      {"a script sends none of the headers", {{"Host", "127.0.0.1:8787"}}, true},
      {"same origin by fetch metadata", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"another port of this host", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, false},
      {"metadata outranks a matching origin",
       {{"Sec-Fetch-Site", "same-site"},
        {"Host", "127.0.0.1:8787"},
        {"Origin", "http://127.0.0.1:8787"}},
       false},
      {"own origin", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:8787"}}, true},
      {"host letter case and default port",
       {{"Host", "Panel.Example.COM:80"}, {"Origin", "http://panel.example.com"}},
       true},
      {"another port", {{"Host", "127.0.0.1:8787"}, {"Origin", "http://127.0.0.1:9999"}}, false},
      {"another scheme", {{"Host", "127.0.0.1:8787"}, {"Origin", "https://127.0.0.1:8787"}}, false},
      {"a sibling hostname",
       {{"Host", "panel.example.com"}, {"Origin", "https://csrf.example.com"}},
       false},
      {"the remote-panel hostname over https",
       {{"Host", "panel.example.com"}, {"Origin", "https://panel.example.com"}},
       true},
      {"an opaque origin", {{"Host", "127.0.0.1:8787"}, {"Origin", "null"}}, false},
      {"referer of the own origin",
       {{"Host", "127.0.0.1:8787"}, {"Referer", "http://127.0.0.1:8787/#/mappings"}},
       true},
      {"referer of another port",
       {{"Host", "127.0.0.1:8787"}, {"Referer", "http://127.0.0.1:9999/x"}},
       false},
      {"referer with credentials in it",
       {{"Host", "127.0.0.1:8787"}, {"Referer", "http://evil@127.0.0.1:8787/"}},
       false},
      {"origin outranks referer",
       {{"Host", "127.0.0.1:8787"},
        {"Origin", "http://127.0.0.1:9999"},
        {"Referer", "http://127.0.0.1:8787/"}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromOwnOrigin(With(c.headers), "http", "https://panel.example.com"), c.own) << c.name;
  }
}

TEST(OriginCheck, OnlyChangingMethodsAreJudged) {
  // HTTP defines these methods as read-only, so they need no check of the sender.
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    Request req;
    req.method = method;
    EXPECT_FALSE(ChangesSomething(req)) << method;
  }
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    Request req;
    req.method = method;
    EXPECT_TRUE(ChangesSomething(req)) << method;
  }
}

}  // namespace
}  // namespace qv::http
