// What the panel sends to Cloudflare and reads back is bounded: ids from clients must
// have the form of Cloudflare's ids, and an answer too large to hold is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "publishing_fixture.h"

namespace qv::testing {
namespace {

using fake::Fault;
using nlohmann::json;

// The peak resident size of a process in KiB (VmHWM), or -1 when it cannot be read.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HardeningCloudInput : public PublishingTest {};

TEST_F(HardeningCloudInput, IdsNotOfCloudflaresFormAreRefusedBeforeAnyCloudflareCall) {
  const std::string purge = "../../zones/" + zone_id_ + "/purge_cache";
  const std::string deeper = "../../../../zones/" + zone_id_ + "/purge_cache";
  auto app = [&](const std::string& tunnel_id) {
    return json{{"hostname", "app.example.com"},
                {"service", "127.0.0.1:80"},
                {"domain_id", domain_id_},
                {"tunnel_id", tunnel_id}};
  };
  struct Case {
    std::string method;
    std::string target;
    json body;
    std::string error;
  } cases[] = {
      {"POST", "/api/mappings", app(purge), "无效隧道 ID"},
      {"POST", "/api/mappings", app(deeper), "无效隧道 ID"},
      {"POST", "/api/mappings", app("x?cascade=true"), "无效隧道 ID"},
      {"POST", "/api/mappings", app("F70FF985-A4EF-4643-BBBC-4A0ED4FC8415"), "无效隧道 ID"},
      {"PATCH", "/api/tunnels/x%3Fcascade=true", json{{"name", "x"}}, "无效隧道 ID"},
      {"PATCH", "/api/tunnels/" + zone_id_, json{{"name", "x"}}, "无效隧道 ID"},
      {"DELETE", "/api/tunnels/nobody-knows-me", nullptr, "无效隧道 ID"},
      {"POST", "/api/cache/purge", json{{"zone_id", zone_id_ + "/../x"}, {"everything", true}},
       "无效 Zone ID"},
      {"PUT", "/api/cache", json{{"zone_id", "EXAMPLE"}, {"mode", "standard"}}, "无效 Zone ID"},
      {"PUT", "/api/credential", json{{"api_token", kToken}, {"account_id", "../../zones/x"}},
       "无效 Account ID"},
  };
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(res.status, 400) << c.method << " " << c.target << " " << c.body << res.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(cf_.RequestCount("*", "**purge_cache"), 0);
  for (const auto& r : cf_.Requests()) ADD_FAILURE() << "reached Cloudflare: " << r.target;
  EXPECT_TRUE(OpenStore()->ListMappings()->empty());
  EXPECT_EQ(OpenStore()->GetCredential()->account_id, kAccount);  // not replaced

  // A tunnel id of the right form still reaches Cloudflare, and an unknown one is refused there.
  auto unknown = CreateMapping("app.example.com", "127.0.0.1:80",
                               {{"tunnel_id", "4e5a5f8c-0000-4000-8000-000000000000"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.ErrorText().starts_with("解析隧道失败: 隧道不存在或无法访问: "))
      << unknown.ErrorText();
}

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's shadow memory and quarantine come on top of the panel's own;
// still far below the 512 MiB that holding an answer would take.
constexpr long kPeakBoundKiB = 300 * 1024;
#else
constexpr long kPeakBoundKiB = 100 * 1024;
#endif

TEST_F(HardeningCloudInput, AHugeCloudflareAnswerIsRefusedAndNeverHeld) {
  const std::string want = "清理失败: POST " + cf_.base_url() + "/client/v4/zones/" + zone_id_ +
                           "/purge_cache: 应答过大（超过 8 MiB 上限）";
  const json purge = {{"zone_id", zone_id_}, {"everything", true}};
  // Announced (refused before the body) and chunked (cut off once past the bound).
  for (bool chunked : {false, true}) {
    cf_.ClearFaults();
    cf_.InjectFault("POST", "/zones/*/purge_cache", Fault::Huge(std::uint64_t{512} << 20, chunked));
    auto res = api_.Post("/api/cache/purge", purge.dump());
    EXPECT_EQ(res.status, 400) << chunked;
    EXPECT_EQ(res.ErrorText(), want) << chunked;
  }
  const long peak_kib = PeakResidentKiB(panel_->pid());
  ASSERT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakBoundKiB) << "the panel's peak resident size after 512 MiB answers";

  // The panel goes on working: the next answer of normal size is read.
  cf_.ClearFaults();
  auto res = api_.Post("/api/cache/purge", purge.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(cf_.Purges(zone_id_).size(), 1u);
}

}  // namespace
}  // namespace qv::testing
