// The route table against the API's own description: every route is a documented
// operation and every documented operation is a route, method by method.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "api/openapi_document.h"
#include "api/server.h"
#include "auth/session_manager.h"
#include "connector/manager.h"
#include "http/router.h"
#include "http/static_files.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

using Operation = std::pair<std::string, std::string>;  // method, path pattern

// Builds a whole server over a temporary store only to read its route table; no request is sent.
// Locals are destroyed in reverse order, so the directory outlives the store and the server that
// use it.
std::set<Operation> RoutedOperations() {
  testing::TempDir dir;
  auto store = store::Store::Open(dir.path());
  EXPECT_TRUE(store.has_value());
  auth::Manager sessions("secret", nullptr);
  connector::Manager connector(dir.path());
  const http::FileTree web({});
  Server server(**store, sessions, connector, web, {});
  std::set<Operation> routed;
  for (const auto& route : server.Routes().Routes()) {
    // A set would swallow a second registration of the same pair, so the flag returned by emplace
    // is what exposes it.
    EXPECT_TRUE(routed.emplace(route.method, route.pattern).second)
        << route.method << " " << route.pattern << " is routed twice";
  }
  return routed;
}

// OpenAPI keys its methods in lower case, so each is upper-cased before it is stored: "get" under
// a path becomes "GET" and can equal the route's method.
std::set<Operation> DocumentedOperations() {
  const auto doc = nlohmann::json::parse(OpenApiJson());
  std::set<Operation> documented;
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      if (!op.is_object() || !op.contains("responses")) continue;  // shared parameters
      std::string upper = method;
      std::ranges::transform(upper, upper.begin(), ::toupper);
      documented.emplace(upper, path);
    }
  }
  return documented;
}

TEST(RouteTable, EveryRouteIsADocumentedOperationAndTheOtherWayRound) {
  const auto routed = RoutedOperations();
  const auto documented = DocumentedOperations();
  // Two empty sets would agree with each other, so this floor stops the test before the loops
  // could pass without comparing anything.
  ASSERT_GE(routed.size(), 40u);
  for (const auto& [method, pattern] : routed) {
    EXPECT_TRUE(documented.contains({method, pattern}))
        << method << " " << pattern << " is served but not in docs/openapi.yaml";
  }
  for (const auto& [method, path] : documented) {
    EXPECT_TRUE(routed.contains({method, path}))
        << method << " " << path << " is documented but not in the route table";
  }
}

}  // namespace
}  // namespace qv::api
