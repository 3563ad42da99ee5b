// A zone's cache settings: the modes offered in the console, the browser-cache TTL each
// one sends, and saving them at Cloudflare and in the store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cf/client.h"
#include "core/error.h"
#include "store/store.h"

namespace qv::publish {

struct CachePreset {
  std::string_view id;
  std::string_view label;
  int64_t edge_ttl_hours;
  int64_t browser_ttl;  // seconds
};

// respect, short, standard, long, in that order.
std::span<const CachePreset> CachePresets();

// The browser TTL in seconds a mode asks for: "long" 86400, "short" 1800, "respect" 0;
// any other mode (empty and "standard" included) the edge hours in seconds, or 14400
// when the hours are below 1. Modes are compared exactly. Saturates instead of
// overflowing for absurd hour counts.
int64_t ModeToBrowserTTL(std::string_view mode, int64_t edge_hours);

// Cloudflare accepts only a fixed list of browser TTLs: the smallest of them at or above
// `seconds` (0 stays 0, negatives give 0), or the largest (one year) above them all.
int64_t SnapBrowserTTL(int64_t seconds);

// Sets the zone's development mode and browser-cache TTL at Cloudflare as `c` asks (a
// "standard" mode without hours gets 4), then stores `c`. A development mode Cloudflare
// refused fails (kInvalid, msg::kDevModeSetFailed) with nothing stored; a refused TTL
// leaves the save standing and is answered as the warning to show ("" when none).
[[nodiscard]] Result<std::string> SaveCacheSettings(store::Store& store, cf::Client& client,
                                                   store::CacheSettings& c);

}  // namespace qv::publish
