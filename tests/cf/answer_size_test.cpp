// Answers larger than the transport reads are refused, announced or not, without holding
// them; answers within the bound come through whole.
#include <chrono>

#include "cf/transport.h"
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;

constexpr char kSizedZone[] = "023e105f4ecef8ad9ca31a8372d0c353";

TEST_F(CloudflareTest, AnswersOverTheBoundAreRefused) {
  const std::string want = "GET " + fake_.base_url() + "/client/v4/zones/" + kSizedZone +
                           ": 应答过大（超过 8 MiB 上限）";
  for (bool chunked : {false, true}) {
    fake_.ClearFaults();
    fake_.InjectFault("GET", "/zones/*", Fault::Huge(std::uint64_t{512} << 20, chunked));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FAILS_WITH(NewClient().GetZone(kSizedZone), want);
    // The transfer stops at the bound rather than reading 512 MiB (generous for a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << chunked;
  }
  // Just past the bound, and just within it (an envelope whose result is one long string).
  fake_.ClearFaults();
  fake_.InjectFault("GET", "/zones/*", Fault::Huge(kMaxAnswerBytes + 1, true).Times(1));
  EXPECT_FAILS_WITH(NewClient().GetZone(kSizedZone), want);
  const std::string head = R"({"success":true,"errors":[],"result":")";
  const std::string tail = R"("})";
  const std::string fits =
      head + std::string(kMaxAnswerBytes - head.size() - tail.size(), 'a') + tail;
  fake_.InjectFault("GET", "/tokens", Fault::Raw(200, fits, "application/json"));
  ASSERT_EQ(fits.size(), kMaxAnswerBytes);
  auto response = Perform({"GET", fake_.base_url() + "/tokens", {}, std::nullopt});
  ASSERT_OK(response);
  EXPECT_EQ(response->body.size(), kMaxAnswerBytes);
}

}  // namespace
}  // namespace qv::cf
