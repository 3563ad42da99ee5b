/*
 * Turns a zone's cache mode and edge hours into a browser TTL and saves the settings. The value
 * goes through ModeToBrowserTTL and then SnapBrowserTTL before it is sent. SaveCacheSettings calls
 * Cloudflare first and the store last, and its steps fail differently: a refused development mode
 * ends the save, a refused TTL only leaves a warning, and a store error is returned after
 * Cloudflare has already been changed.
 */
#include "publish/cache_settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/messages.h"

namespace qv::publish {

namespace {

constexpr std::array<CachePreset, 4> kPresets = {{
    {"respect", msg::kCachePresetRespect, 0, 0},
    {"short", msg::kCachePresetShort, 0, 1800},
    {"standard", msg::kCachePresetStandard, 4, 14400},
    {"long", msg::kCachePresetLong, 24, 86400},
}};

// The values of the zone setting browser_cache_ttl, ascending.
constexpr std::array<int64_t, 28> kAllowedBrowserTTLs = {
    0,      30,     60,      120,     300,     1200,    1800,     3600,    7200,   10800,
    14400,  18000,  28800,   43200,   57600,   72000,   86400,    172800,  259200, 345600,
    432000, 691200, 1382400, 2073600, 2678400, 5356800, 16070400, 31536000};

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kDefaultBrowserTTL = 14400;

}  // namespace

std::span<const CachePreset> CachePresets() { return kPresets; }

int64_t ModeToBrowserTTL(std::string_view mode, int64_t edge_hours) {
  if (mode == "long") return 86400;
  if (mode == "short") return 1800;
  if (mode == "respect") return 0;
  if (edge_hours < 1) return kDefaultBrowserTTL;
  // Tested before multiplying, because signed overflow is undefined; SnapBrowserTTL then brings
  // the saturated value down to one year.
  if (edge_hours > std::numeric_limits<int64_t>::max() / kSecondsPerHour) {
    return std::numeric_limits<int64_t>::max();
  }
  return edge_hours * kSecondsPerHour;
}

int64_t SnapBrowserTTL(int64_t seconds) {
  // The binary search needs the table ascending. 5 hours are 18000 and stay; 7 hours are 25200 and
  // become 28800.
  auto it = std::lower_bound(kAllowedBrowserTTLs.begin(), kAllowedBrowserTTLs.end(), seconds);
  if (it == kAllowedBrowserTTLs.end()) return kAllowedBrowserTTLs.back();
  return *it;
}

Result<std::string> SaveCacheSettings(store::Store& store, cf::Client& client,
                                      store::CacheSettings& c) {
  if (auto dev = client.SetDevelopmentMode(c.zone_id, c.dev_mode); !dev) {
    return Invalid(fmt::format(msg::kDevModeSetFailed, dev.error().text()));
  }
  // Cloudflare takes only its listed TTLs, so the mode's TTL is rounded up to one.
  const int64_t ttl = SnapBrowserTTL(ModeToBrowserTTL(c.mode, c.edge_ttl_hours));
  std::string warning;
  if (auto set = client.SetBrowserCacheTTL(c.zone_id, static_cast<int>(ttl)); !set) {
    warning = fmt::format(msg::kBrowserTtlSetFailed, set.error().text());
  }
  // The TTL above is 14400 either way: 0 hours fall back to it and 4 hours multiply to it.
  if (c.mode == "standard" && c.edge_ttl_hours == 0) c.edge_ttl_hours = 4;
  if (auto saved = store.UpsertCacheSettings(c); !saved) return std::unexpected(saved.error());
  return warning;
}

}  // namespace qv::publish
