// Cache purges stay inside the zone they are sent to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cf/client.h"
#include "core/error.h"
#include "store/store.h"

namespace qv::publish {

// The name of zone `zone_id`: the bound domain's, else the account's zone (asked of
// `client`). Fails with "无法确认所选 Zone 的域名…" when neither knows it.
[[nodiscard]] Result<std::string> ZoneName(store::Store& store, cf::Client& client,
                                           std::string_view zone_id);

// Succeeds when the host of every URL in `urls` and every name in `hosts` is `zone_name`
// or lies below it (blank entries are not checked); otherwise refuses, kind Invalid,
// naming the first that does not
// ("清除地址 https://other.example/ 不属于所选域名 example.com…").
[[nodiscard]] Status CheckPurgeScope(std::string_view zone_name,
                                     const std::vector<std::string>& urls,
                                     const std::vector<std::string>& hosts);

}  // namespace qv::publish
