// The forms of Cloudflare ids, and the client's refusal to put any other id into a path.
#include "cf/ids.h"

#include <functional>

#include "cf_fixture.h"

namespace qv::cf {
namespace {

constexpr char kFormZone[] = "023e105f4ecef8ad9ca31a8372d0c353";
constexpr char kFormTunnel[] = "f70ff985-a4ef-4643-bbbc-4a0ed4fc8415";

// Success or the failure of `result`, whatever it holds.
template <class T>
Status Outcome(const Result<T>& result) {
  // Dropping the value lets calls with different result types share the one
  // std::function<Status()> in the case table below.
  if (result) return {};
  return std::unexpected(result.error());
}

TEST(IdFormsTest, TunnelIdsAreLowerCaseUuidsAndOtherIds32HexDigits) {
  struct Case {
    // A std::string and not a char pointer, so that the last row can hold a NUL. That row has the
    // right length of 32, and only the check of each character refuses it.
    std::string id;
    bool tunnel;
    bool hex;
  } cases[] = {
      {kFormTunnel, true, false},
      {"00000000-0000-0000-0000-000000000000", true, false},
      {"F70FF985-A4EF-4643-BBBC-4A0ED4FC8415", false, false},  // the service writes lower case
      {"f70ff985a4ef4643bbbc4a0ed4fc8415", false, true},       // hex without dashes
      {"f70ff985-a4ef-4643-bbbc-4a0ed4fc841", false, false},
      {"f70ff985-a4ef-4643-bbbc-4a0ed4fc84155", false, false},
      {"f70ff985-a4ef4-643-bbbc-4a0ed4fc8415", false, false},  // dash out of place
      {"g70ff985-a4ef-4643-bbbc-4a0ed4fc8415", false, false},
      {kFormZone, false, true},
      {"023E105F4ECEF8AD9CA31A8372D0C353", false, false},
      {"023e105f4ecef8ad9ca31a8372d0c35", false, false},
      {"023e105f4ecef8ad9ca31a8372d0c3533", false, false},
      {"", false, false},
      {"abc", false, false},
      {"..", false, false},
      {"../../zones/023e105f4ecef8ad9ca31a8372d0c353/purge_cache", false, false},
      {"023e105f4ecef8ad9ca31a8372d0c353/purge_cache", false, false},
      {"023e105f4ecef8ad9ca31a8372d0c35?", false, false},
      {"f70ff985-a4ef-4643-bbbc-4a0ed4fc841?", false, false},
      {"%2e%2e%2f%2e%2e%2fzones%2f023e105f4ecef8ad9ca3", false, false},
      {"f70ff985-a4ef-4643-bbbc-4a0ed4fc841#", false, false},
      {std::string(kFormZone).substr(0, 31) + '\0', false, false},
  };
  for (const auto& c : cases) {
    // The two forms exclude each other: the dashes a tunnel id must have are not hex digits. No
    // row is true for both, so a valid zone id is no tunnel id and the other way round.
    EXPECT_EQ(IsTunnelID(c.id), c.tunnel) << c.id;
    EXPECT_EQ(IsHexID(c.id), c.hex) << c.id;
  }
}

TEST_F(CloudflareTest, IdsNotOfTheirFormNeverReachAPath) {
  // Once a server or proxy resolved the dot segments, a path built with this id would name a
  // different resource from the one the method is for.
  const std::string crafted = "../../zones/" + std::string(kFormZone) + "/purge_cache";
  Client client = NewClient();
  // The record itself is well formed, which leaves the empty record id as the reason for the
  // UpdateDNS failure.
  const DNSRecord record{"", "CNAME", "a.example.com", "x.example.com", true, 1};
  struct Case {
    const char* name;
    // The call is stored and runs only in the loop below, so each failure is reported under the
    // name of its case.
    std::function<Status()> call;
    std::string error;
  } cases[] = {
      {"GetTunnel", [&] { return Outcome(client.GetTunnel(crafted)); }, "无效隧道 ID"},
      {"GetTunnelToken", [&] { return Outcome(client.GetTunnelToken("x?cascade=true")); },
       "无效隧道 ID"},
      {"PutTunnelConfig", [&] { return client.PutTunnelConfig("..", {}); }, "无效隧道 ID"},
      {"DeleteTunnel", [&] { return client.DeleteTunnel(crafted); }, "无效隧道 ID"},
      {"UpsertTunnelHostname",
       [&] {
         // Zone and hostname are fine here. The tunnel id ends up in the record's content and not
         // in a path, yet it is checked before the record is even looked up.
         return Outcome(client.UpsertTunnelHostname(kFormZone, "a.example.com", crafted, true));
       },
       "无效隧道 ID"},
      {"GetZone", [&] { return Outcome(client.GetZone("..")); }, "无效 Zone ID"},
      {"PurgeCache", [&] { return client.PurgeCache(crafted, PurgeRequest{}); }, "无效 Zone ID"},
      {"DeleteDNS", [&] { return client.DeleteDNS(kFormZone, "../../purge_cache"); },
       "无效 DNS 记录 ID"},
      {"UpdateDNS", [&] { return Outcome(client.UpdateDNS(kFormZone, "", record)); },
       "无效 DNS 记录 ID"},
      {"AccountInPath",
       [&] {
         // Making a client with a malformed account id succeeds; the id is checked when a call
         // first needs it for a path.
         Client other(kToken, "../../zones/" + std::string(kFormZone));
         return Outcome(other.ListTunnels());
       },
       "无效 Account ID"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
  // One look at the log covers all cases: each refusal has to happen before anything is sent. The
  // message behind << is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(fake_.Requests().empty()) << fake_.Requests().front().target;
}

}  // namespace
}  // namespace qv::cf
