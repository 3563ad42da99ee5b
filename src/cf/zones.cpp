// Zones, DNS records, zone settings and cache purge.
#include <fmt/core.h>

#include "cf/client.h"
#include "cf/client_call.h"
#include "cf/ids.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::cf {
namespace {

// The service's largest zone page is 50; 40 pages bound a sync at 2,000 zones.
constexpr int kZonesPerPage = 50;
constexpr int kZonesLastPage = 40;
constexpr int kRecordsPerPage = 100;
// With 100 records a page, 20 pages bound a listing at 2,000 records.
constexpr int kRecordsLastPage = 20;

// "/zones/<zone>", failing when the id is not of a zone id's form.
Result<std::string> ZonePath(std::string_view zone_id) {
  // The check comes before the id is joined to the path, so a malformed id ends the operation
  // before its request is sent.
  if (auto ok = CheckZoneID(zone_id); !ok) return std::unexpected(ok.error());
  return "/zones/" + std::string(zone_id);
}

// Builds on ZonePath, so both ids are checked and a bad zone id is reported before a bad record
// id.
Result<std::string> RecordPath(std::string_view zone_id, std::string_view record_id) {
  auto zone = ZonePath(zone_id);
  if (!zone) return zone;
  if (auto ok = CheckRecordID(record_id); !ok) return std::unexpected(ok.error());
  return *zone + "/dns_records/" + std::string(record_id);
}

}  // namespace

// Asks the service for up to five zones of this name, then compares the names again here, so a
// zone that merely resembles the wanted one is not returned. No match gives an error of kind
// kNotFound, which callers can tell from a failed call.
Result<Zone> Client::FindZoneByName(std::string_view name) {
  // " Example.COM " becomes "example.com", the form used in the query, the comparison and the
  // error text.
  const std::string wanted = TrimSpace(ToLower(name));
  std::vector<Zone> zones;
  auto path = "/zones?name=" + QueryEscape(wanted) + "&per_page=5";
  if (auto ok = call("GET", path, nullptr, &zones); !ok) return std::unexpected(ok.error());
  for (const Zone& zone : zones) {
    if (EqualFold(zone.name, wanted)) return zone;
  }
  return Fail(Error(fmt::format(msg::kZoneNotFoundInCloud, wanted), ErrorKind::kNotFound));
}

Result<Zone> Client::GetZone(std::string_view zone_id) {
  auto path = ZonePath(zone_id);
  if (!path) return std::unexpected(path.error());
  Zone zone;
  if (auto ok = call("GET", *path, nullptr, &zone); !ok) {
    return std::unexpected(ok.error());
  }
  return zone;
}

Result<std::vector<Zone>> Client::ListZones() {
  std::string account_filter;
  // Without an account id the filter stays empty and the listing is not narrowed to one account.
  if (!account_id_.empty()) account_filter = "&account.id=" + QueryEscape(account_id_);
  return listPages<Zone>(
      [&](int page) {
        // The filter brings its own "&", so it can be appended even when empty: page 2 without an
        // account is "/zones?per_page=50&page=2".
        return fmt::format("/zones?per_page={}&page={}{}", kZonesPerPage, page, account_filter);
      },
      kZonesPerPage, kZonesLastPage);
}

Result<Zone> Client::CreateZone(std::string_view name) {
  // Must come first: the account id goes into the body below.
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  // "full" makes Cloudflare the zone's authoritative DNS, and jump_start false keeps it from
  // scanning for existing records. The name is sent as given, without the trimming and lowering of
  // FindZoneByName.
  nlohmann::ordered_json body = {
      {"name", name}, {"account", {{"id", account_id_}}}, {"jump_start", false}, {"type", "full"}};
  Zone zone;
  if (auto ok = call("POST", "/zones", &body, &zone); !ok) return std::unexpected(ok.error());
  return zone;
}

Result<std::vector<DNSRecord>> Client::ListDNS(std::string_view zone_id) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  const std::string base = *zone + "/dns_records";
  return listPages<DNSRecord>(
      [&](int page) { return fmt::format("{}?per_page={}&page={}", base, kRecordsPerPage, page); },
      kRecordsPerPage, kRecordsLastPage);
}

// Has three outcomes: an error when the id check or the call fails, an empty optional when no
// record matches, and otherwise the first record of the answer. UpsertTunnelHostname relies on the
// difference to choose between updating and creating, so a failed lookup must not look like an
// absent record.
Result<std::optional<DNSRecord>> Client::FindDNSByName(std::string_view zone_id,
                                                       std::string_view name,
                                                       std::string_view type) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  auto path =
      *zone + "/dns_records?name=" + QueryEscape(name) + "&per_page=5&type=" + QueryEscape(type);
  std::vector<DNSRecord> records;
  if (auto ok = call("GET", path, nullptr, &records); !ok) return std::unexpected(ok.error());
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// Returns the record decoded from the service's answer rather than the one passed in, so the
// caller gets the id assigned to it.
Result<DNSRecord> Client::CreateDNS(std::string_view zone_id, const DNSRecord& record) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  auto body = RecordBody(record);
  DNSRecord written;
  if (auto ok = call("POST", *zone + "/dns_records", &body, &written); !ok) {
    return std::unexpected(ok.error());
  }
  return written;
}

// The record to overwrite is chosen by `record_id`; the id inside `record` plays no part in the
// path. As in CreateDNS, the result comes from the answer.
Result<DNSRecord> Client::UpdateDNS(std::string_view zone_id, std::string_view record_id,
                                    const DNSRecord& record) {
  auto path = RecordPath(zone_id, record_id);
  if (!path) return std::unexpected(path.error());
  auto body = RecordBody(record);
  DNSRecord written;
  if (auto ok = call("PUT", *path, &body, &written); !ok) {
    return std::unexpected(ok.error());
  }
  return written;
}

Status Client::DeleteDNS(std::string_view zone_id, std::string_view record_id) {
  auto path = RecordPath(zone_id, record_id);
  if (!path) return std::unexpected(path.error());
  // The type is spelled out because a null result pointer gives the template nothing to deduce it
  // from.
  return call<nlohmann::json>("DELETE", *path, nullptr, nullptr);
}

Status Client::SetDevelopmentMode(std::string_view zone_id, bool on) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  // The setting takes the words "on" and "off", not a JSON boolean.
  nlohmann::ordered_json body = {{"value", on ? "on" : "off"}};
  return call<nlohmann::json>("PATCH", *zone + "/settings/development_mode", &body, nullptr);
}

Status Client::SetBrowserCacheTTL(std::string_view zone_id, int seconds) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  // Sent as a JSON number, unlike the development mode's text; the range is not checked here.
  nlohmann::ordered_json body = {{"value", seconds}};
  return call<nlohmann::json>("PATCH", *zone + "/settings/browser_cache_ttl", &body, nullptr);
}

Status Client::PurgeCache(std::string_view zone_id, const PurgeRequest& request) {
  auto zone = ZonePath(zone_id);
  if (!zone) return std::unexpected(zone.error());
  // PurgeBody turns the request into JSON; the zone id has already been checked, so a bad one
  // costs no call.
  auto body = PurgeBody(request);
  return call<nlohmann::json>("POST", *zone + "/purge_cache", &body, nullptr);
}

}  // namespace qv::cf
