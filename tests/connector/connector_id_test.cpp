// This machine's connector id as cloudflared announces it in its log.
#include "connector/connector_id.h"

#include <gtest/gtest.h>

namespace qv::connector {
namespace {

// Feeds log texts to ConnectorIDFromLog and checks that it returns, in lower case, the id of the
// last complete announcement, or an empty string when there is none.
TEST(ConnectorIDTest, TheLastWholeAnnouncementCounts) {
  const std::string a = "6a2d7c1e-0000-4000-8000-00000000000a";
  const std::string b = "0F0E0D0C-0000-4000-8000-00000000000B";
  // An id cut short, or one followed by a further digit, does not count.
  struct Case {
    std::string log, id;
  } cases[] = {
      {"", ""},
      {"INF Starting tunnel\n", ""},
      {"INF Generated Connector ID: " + a + "\n", a},
      {"INF Generated Connector ID: " + a + "\nINF Generated Connector ID: " + b, "0f0e0d0c-0000-4000-8000-00000000000b"},
      {"INF Generated Connector ID: 6a2d7c1e\n", ""},
      {"INF Generated Connector ID: " + a + "0\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectorIDFromLog(c.log), c.id) << c.log;
  // A log file that does not exist gives an empty id, not an error.
  EXPECT_EQ(LoggedConnectorID("/nonexistent/cloudflared.log"), "");
}

}  // namespace
}  // namespace qv::connector
