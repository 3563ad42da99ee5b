// How a call to the Cloudflare API is named when it is counted: ids never make a name.
#include <gtest/gtest.h>

#include "cf/transport.h"

namespace qv::cf {
namespace {

TEST(OperationOf, KeepsWordsAndWritesIdsAsPlaceholders) {
  struct Case {
    const char* path;
    const char* operation;
  };
  const Case cases[] = {
      {"/zones", "/zones"},
      {"/zones?name=example.com&per_page=5", "/zones"},
      {"/zones/023e105f4ecef8ad9ca31a8372d0c353/dns_records?page=2",
       "/zones/{id}/dns_records"},
      {"/accounts/6f1c3d5e7a9b4c2d8e0f1a2b3c4d5e6f/cfd_tunnel/"
       "c1744f8b-faa1-48a4-9e5c-02ac921467fa/configurations",
       "/accounts/{id}/cfd_tunnel/{id}/configurations"},
      {"/zones/023e105f4ecef8ad9ca31a8372d0c353/settings/browser_cache_ttl",
       "/zones/{id}/settings/browser_cache_ttl"},
      {"/user/tokens/verify", "/user/tokens/verify"},
      {"/graphql", "/graphql"},
      {"/Zones/x", "/{id}/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationOf(c.path), c.operation) << c.path;
}

}  // namespace
}  // namespace qv::cf
