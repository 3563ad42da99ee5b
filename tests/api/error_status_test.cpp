// The one mapping from an error's kind to the status of its answer.
#include "api/error_status.h"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

TEST(StatusOf, EachKindHasOneStatusAndWrappingKeepsIt) {
  struct Case {
    Error error;
    unsigned untyped;
    unsigned want;
  };
  const Case cases[] = {
      {Error("store failed"), 500, 500},
      {Error("store failed"), 400, 400},  // the endpoint's own word for errors of no kind
      {Error("bad", ErrorKind::kInvalid), 500, 400},
      {Error::NotFound(), 500, 404},
      {Error::Duplicate(), 400, 409},
      {Error("who", ErrorKind::kUnauthenticated), 500, 401},
      {Error("no", ErrorKind::kForbidden), 500, 403},
      {Error("locked", ErrorKind::kBusy), 400, 503},
      {Error("云端错误: x", ErrorKind::kUpstream), 500, 400},
      {Error::Wrap("写入 DNS 失败", Error("云端错误: x", ErrorKind::kUpstream)), 500, 400},
      {Error::Wrap("outer", Error::NotFound()), 500, 404},
      // A remote "not found" is Cloudflare's answer, not a missing object of the panel.
      {Error::Tag(Error::NotFound(), ErrorKind::kUpstream), 500, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusOf(c.error, c.untyped), c.want) << c.error.text();
  }
}

TEST(StatusOf, AnswerCarriesTheErrorText) {
  http::Response res;
  WriteError(res, Error::Wrap("同步隧道配置失败", Error("云端错误: x", ErrorKind::kUpstream)));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, "{\"error\":\"同步隧道配置失败: 云端错误: x\"}\n");
}

TEST(ErrorTag, KeepsTextAndCause) {
  const Error tagged = Error::Tag(Error::Wrap("a", Error::NotFound()), ErrorKind::kUpstream);
  EXPECT_EQ(tagged.text(), "a: not found");
  EXPECT_TRUE(tagged.Is(ErrorKind::kUpstream));
  EXPECT_TRUE(tagged.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace qv::api
