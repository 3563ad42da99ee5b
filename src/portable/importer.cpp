/*
 * Compares an import with what the store holds, decides an action for each entry, and on request
 * carries the decisions out. Plan reads the store and writes nothing; Apply makes its own plan
 * under a lock and then works through it. The order in Apply matters: tunnels are resolved,
 * mappings and webhooks are stored, cache settings and logins follow, and the hostnames are
 * published last. Errors up to the storing fail the call, while later ones are written into the
 * report, because by then the store has changed. ReportText encodes the result of either as JSON.
 */
#include "portable/importer.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "alerts/webhook_check.h"
#include "cf/ids.h"
#include "core/json.h"
#include "core/messages.h"
#include "core/timestamp.h"
#include "publish/cache_settings.h"
#include "publish/hostnames.h"
#include "publish/service_address.h"

namespace qv::portable {

namespace {

// Options compared as JSON values, so that key order and spacing do not count.
bool SameOptions(const std::string& a, const std::string& b) {
  // An empty text means no options and equals only another empty one; this also keeps "" away from
  // the parser, for which it is not valid JSON. {"a":1,"b":2} and {"b":2, "a":1} count as the
  // same.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return Json::parse(a, nullptr, false) == Json::parse(b, nullptr, false);
}

// A snapshot of the store that Plan fills once, so that planning a row is a lookup and not a
// query. `options` and `protections` are keyed by mapping id.
struct Stored {
  std::vector<store::Domain> domains;
  std::map<std::string, store::Mapping> by_hostname;
  std::map<int64_t, std::string> options;
  std::map<int64_t, publish::ProtectionRules> protections;
};

// Starts as a refusal and turns into another action only once the checks have passed, so an early
// return cannot leave a row that would be written. `seen` is shared by the rows of one plan.
PlanRow PlanOne(const ImportRow& raw, const Stored& stored, std::set<std::string>& seen) {
  PlanRow p{raw, kActionRefuse, "", {}, {}, "", ""};
  // Returns a copy of `p` as it stands, so a refused row reports the checked hostname and service
  // as far as the checks got, and the text of the file beyond that.
  auto refuse = [&](std::string why) {
    p.reason = std::move(why);
    return p;
  };
  if (!raw.refusal.empty()) return refuse(raw.refusal);
  auto hostname = publish::CheckHostname(raw.hostname);
  if (!hostname) return refuse(hostname.error().text());
  p.row.hostname = *hostname;
  auto service = publish::CheckServiceAddress(raw.service);
  if (!service) return refuse(service.error().text());
  p.row.service = *service;
  // Uses the checked form of the hostname, so two spellings that the check brings to one form
  // count as duplicates. It comes after the service check: a row with a bad service does not claim
  // its hostname, and a later valid row for it can still be taken.
  if (!seen.insert(*hostname).second) {
    return refuse(fmt::format(msg::kImportDuplicateRow, *hostname));
  }
  if (!raw.tunnel_id.empty()) {
    if (auto ok = cf::CheckTunnelID(raw.tunnel_id); !ok) return refuse(ok.error().text());
  }
  if (raw.protection) {
    // The checked rules replace those of the file, so the comparison with the stored login further
    // down works on the checked form.
    auto rules = publish::CheckProtectionRules(*raw.protection);
    if (!rules) return refuse(rules.error().text());
    p.row.protection = std::move(*rules);
  }
  const store::Domain* domain = publish::LongestBoundDomain(stored.domains, *hostname);
  if (domain == nullptr) return refuse(fmt::format(msg::kHostnameWithoutBoundDomain, *hostname));

  auto found = stored.by_hostname.find(*hostname);
  if (found == stored.by_hostname.end()) {
    p.action = kActionCreate;
    p.mapping.hostname = *hostname;
    p.mapping.service = *service;
    p.mapping.enabled = raw.enabled;
    p.mapping.proxied = raw.proxied.value_or(true);
    p.mapping.domain_id = domain->id;
    // May be empty here; Apply resolves it to a real tunnel id before the mapping is stored.
    p.mapping.tunnel_id = raw.tunnel_id;
    p.mapping.kind = store::kKindMapping;
    p.protect = p.row.protection.has_value();
    return p;
  }
  const store::Mapping& m = found->second;
  // A hostname stored under another kind is not overwritten by an import; ExportDocument leaves
  // such mappings out as well.
  if (m.kind != store::kKindMapping) {
    return refuse(fmt::format(msg::kImportRemotePanelRow, m.hostname));
  }
  // Starting from the stored mapping keeps its id and whatever fields an import does not carry.
  // The former tunnel and enabled state are noted before they are overwritten: Apply needs the
  // first to update the tunnel left behind, ProtectFirst the second to decide whether to hold the
  // mapping back.
  p.mapping = m;
  p.former_tunnel_id = m.tunnel_id;
  p.served_before = m.enabled;
  p.mapping.service = *service;
  p.mapping.enabled = raw.enabled;
  // Without a value in the row the stored choice stays, while a new mapping falls back to true.
  p.mapping.proxied = raw.proxied.value_or(m.proxied);
  p.mapping.domain_id = domain->id;
  if (!raw.tunnel_id.empty()) p.mapping.tunnel_id = raw.tunnel_id;
  auto options = stored.options.find(m.id);
  // Mixing a literal with a string makes the result a temporary, whose life the const reference
  // extends to the end of the function.
  const std::string& had = options == stored.options.end() ? "" : options->second;
  if (m.service != p.mapping.service) p.changes.push_back("service");
  if (m.enabled != p.mapping.enabled) p.changes.push_back("enabled");
  if (m.proxied != p.mapping.proxied) p.changes.push_back("proxied");
  if (m.tunnel_id != p.mapping.tunnel_id) p.changes.push_back("tunnel_id");
  // A row without options differs from a mapping that has some, so this is a change. That is
  // unlike the login below, which is compared only when the row names one.
  if (!SameOptions(had, raw.origin_request)) p.changes.push_back("origin_request");
  if (p.row.protection) {
    auto login = stored.protections.find(m.id);
    // Set when there is no login yet or its rules differ, so an unchanged login causes no call to
    // the publisher when applying.
    p.protect = login == stored.protections.end() || login->second != *p.row.protection;
    if (p.protect) p.changes.push_back("protection");
  }
  // An import of what is already stored ends with no changes and is not written, so applying the
  // same file twice has nothing to do for such rows the second time.
  p.action = p.changes.empty() ? kActionSame : kActionChange;
  return p;
}

// Rows that are the same or refused stay in the report but do not reach the store or Cloudflare.
bool Writes(const PlanRow& p) { return p.action == kActionCreate || p.action == kActionChange; }

// The name is left out because the caller has already matched by it. Parameters are compared as
// JSON, so their spacing does not count.
bool SameWebhook(const store::AlertWebhook& a, const store::AlertWebhook& b) {
  return a.preset == b.preset && a.url == b.url && a.events == b.events &&
         Json::parse(a.params, nullptr, false) == Json::parse(b.params, nullptr, false);
}

// Each webhook of the file against the stored ones, by name; new ones only while the
// panel's limit allows.
std::vector<WebhookPlan> PlanWebhooks(const std::vector<WebhookRow>& rows,
                                      const std::vector<store::AlertWebhook>& stored) {
  std::vector<WebhookPlan> plans;
  // Counts the stored webhooks plus those this plan creates, so the limit holds for the import as
  // a whole. With one place left and two new webhooks, the first is created and the second
  // refused; changes to stored ones use no place.
  size_t count = stored.size();
  std::set<std::string> seen;
  for (const WebhookRow& row : rows) {
    WebhookPlan p{row.hook, kActionRefuse, ""};
    if (p.hook.url.empty()) {
      p.reason = fmt::format(msg::kImportWebhookNoUrl, p.hook.name);
      plans.push_back(std::move(p));
      continue;
    }
    // The order of the tests decides the outcome: an invalid webhook does not claim its name, a
    // duplicate is caught before the lookup, and the limit is reached only by names that are not
    // stored yet.
    if (auto checked = alerts::CheckWebhook(p.hook); !checked) {
      p.reason = checked.error().text();
    } else if (!seen.insert(p.hook.name).second) {
      p.reason = fmt::format(msg::kImportDuplicateWebhook, p.hook.name);
    } else if (auto same = std::find_if(stored.begin(), stored.end(),
                                        [&](const auto& s) { return s.name == p.hook.name; });
               same != stored.end()) {
      // The stored id is taken over so that the import updates that webhook instead of adding a
      // second one under its name.
      p.hook.id = same->id;
      p.action = SameWebhook(*same, p.hook) ? kActionSame : kActionChange;
    } else if (count >= alerts::kMaxWebhooks) {
      p.reason = fmt::format(msg::kWebhookLimitReached, alerts::kMaxWebhooks);
    } else {
      ++count;
      p.hook.created_at = NowTimestamp();
      p.action = kActionCreate;
    }
    plans.push_back(std::move(p));
  }
  return plans;
}

std::vector<CachePlan> PlanCache(const std::vector<CacheRow>& rows,
                                 const std::vector<store::Domain>& domains,
                                 const std::vector<store::CacheSettings>& kept) {
  std::vector<CachePlan> plans;
  std::set<std::string> seen;
  for (const CacheRow& row : rows) {
    // The zone id is blank until the domain is matched below, so a refused row carries none.
    CachePlan p{
        {"", row.domain, row.mode, row.edge_ttl_hours, row.dev_mode}, kActionRefuse, "", {}, ""};
    auto name = publish::CheckHostname(row.domain);
    // A domain that fails the check matches nothing, so it is refused with the same reason as one
    // that is not bound.
    auto bound = std::find_if(domains.begin(), domains.end(),
                              [&](const store::Domain& d) { return name && d.name == *name; });
    if (bound == domains.end()) {
      p.reason = fmt::format(msg::kImportCacheDomainUnbound, row.domain);
    } else if (!seen.insert(bound->name).second) {
      p.reason = fmt::format(msg::kImportDuplicateCache, bound->name);
    } else {
      p.settings.zone_id = bound->zone_id;
      p.settings.domain_name = bound->name;
      // Matched by the zone id of the bound domain in this account. No stored settings for it
      // means they are created; otherwise the differing fields are listed by name.
      auto same = std::find_if(kept.begin(), kept.end(), [&](const store::CacheSettings& c) {
        return c.zone_id == bound->zone_id;
      });
      if (same == kept.end()) {
        p.action = kActionCreate;
      } else {
        if (same->mode != p.settings.mode) p.changes.push_back("mode");
        if (same->edge_ttl_hours != p.settings.edge_ttl_hours) {
          p.changes.push_back("edge_ttl_hours");
        }
        if (same->dev_mode != p.settings.dev_mode) p.changes.push_back("dev_mode");
        p.action = p.changes.empty() ? kActionSame : kActionChange;
      }
    }
    plans.push_back(std::move(p));
  }
  return plans;
}

Json ReportJson(const ImportReport& report) {
  // The four actions start at 0 so that each is in the answer even when no row has it. Only
  // mapping rows are counted: two creates and one refusal give create 2, change 0, same 0, refuse
  // 1, whatever the webhooks and cache hold.
  Json counts = {{kActionCreate, 0}, {kActionChange, 0}, {kActionSame, 0}, {kActionRefuse, 0}};
  Json rows = Json::array();
  for (const PlanRow& p : report.rows) {
    counts[p.action] = counts[p.action].get<int64_t>() + 1;
    Json row = {{"hostname", p.row.hostname}, {"service", p.row.service}, {"action", p.action}};
    // Says that the row asks for a login, not that one has been set up; a plan that was not
    // applied has it too. The optional keys after it are left out when empty.
    if (p.row.protection) row["protected"] = true;
    if (!p.reason.empty()) row["reason"] = p.reason;
    if (!p.changes.empty()) row["changes"] = p.changes;
    if (!p.publish_error.empty()) row["publish_error"] = p.publish_error;
    rows.push_back(std::move(row));
  }
  Json webhooks = Json::array();
  for (const WebhookPlan& w : report.webhooks) {
    Json row = {{"name", w.hook.name}, {"action", w.action}};
    if (!w.reason.empty()) row["reason"] = w.reason;
    webhooks.push_back(std::move(row));
  }
  Json cache = Json::array();
  for (const CachePlan& c : report.cache) {
    Json row = {
        {"domain", c.settings.domain_name}, {"mode", c.settings.mode}, {"action", c.action}};
    if (!c.reason.empty()) row["reason"] = c.reason;
    if (!c.changes.empty()) row["changes"] = c.changes;
    if (!c.publish_error.empty()) row["publish_error"] = c.publish_error;
    cache.push_back(std::move(row));
  }
  Json answer = {{"format", report.format},         {"applied", report.applied},
                 {"counts", std::move(counts)},     {"rows", std::move(rows)},
                 {"webhooks", std::move(webhooks)}, {"cache", std::move(cache)}};
  // The top-level error concerns the import as a whole; errors of single hostnames or domains are
  // in their rows.
  if (!report.publish_error.empty()) answer["publish_error"] = report.publish_error;
  return answer;
}

}  // namespace

std::string ReportText(const ImportReport& report) { return EncodeJson(ReportJson(report)); }

Result<ImportReport> Importer::Plan(const ImportSource& source) {
  Stored stored;
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  stored.domains = std::move(*domains);
  auto mappings = store_.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  // Moving `m` in the same call as its hostname works because the pair builds its key first,
  // copying the hostname before the mapping is moved from.
  for (auto& m : *mappings) stored.by_hostname.emplace(m.hostname, std::move(m));
  auto options = store_.ListOriginRequests();
  if (!options) return std::unexpected(options.error());
  stored.options = std::move(*options);
  auto protections = store_.ListProtections();
  if (!protections) return std::unexpected(protections.error());
  for (const store::Protection& login : *protections) {
    stored.protections[login.mapping_id] = {login.emails, login.domains, login.session_duration};
  }

  ImportReport report{source.format, false, {}, "", {}, {}};
  // The stored webhooks, and below the cache settings, are read only when the source has some, so
  // a connector's config.yml does not cause these reads.
  if (!source.webhooks.empty()) {
    auto hooks = store_.ListAlertWebhooks();
    if (!hooks) return std::unexpected(hooks.error());
    report.webhooks = PlanWebhooks(source.webhooks, *hooks);
  }
  if (!source.cache.empty()) {
    auto kept = store_.ListCacheSettings();
    if (!kept) return std::unexpected(kept.error());
    report.cache = PlanCache(source.cache, stored.domains, *kept);
  }
  std::set<std::string> seen;
  report.rows.reserve(source.rows.size());
  // One `seen` set serves all rows, in file order, so the first acceptable row for a hostname
  // wins.
  for (const ImportRow& row : source.rows) report.rows.push_back(PlanOne(row, stored, seen));
  return report;
}

// Failures are written on the row concerned and the loop goes on, so one zone's trouble does not
// stop the others. The function returns nothing: the report is the only place they show.
void Importer::SaveCache(std::vector<CachePlan>& plans) {
  std::optional<Result<cf::Client>> client;  // made for the first setting to save
  for (CachePlan& c : plans) {
    if (c.action != kActionCreate && c.action != kActionChange) continue;
    if (!client) client = publish::CloudflareClient(store_);
    // A failed client stays in the optional, so later rows get the same message without another
    // attempt to make one.
    if (!*client) {
      c.publish_error = (*client).error().text();
      continue;
    }
    auto saved = publish::SaveCacheSettings(store_, **client, c.settings);
    if (!saved) {
      // Two kinds of trouble end up in the same field: a failed call, and a call that succeeded
      // but returned a text. An empty text means there is nothing to report.
      c.publish_error = saved.error().text();
    } else if (!saved->empty()) {
      c.publish_error = *saved;
    }
  }
}

// `ids[i]` must belong to `writes[i]`; the two are paired by place alone. The status tells only
// whether the held mappings could be stored, while a login that failed is noted on its row.
Status Importer::ProtectFirst(const std::vector<PlanRow*>& writes,
                              const std::vector<int64_t>& ids) {
  // The login goes in front of a hostname before its record is written, so that a
  // protected service is never reachable without it.
  std::vector<store::Mapping> held;
  for (size_t i = 0; i < writes.size(); ++i) {
    PlanRow& p = *writes[i];
    if (!p.protect) continue;
    auto made = publisher_.protection().Protect(ids[i], *p.row.protection);
    if (made) continue;
    const std::string why = made.error().text();
    // A mapping that was not being served, new or disabled until now, is switched off again when
    // its login fails. One that was already enabled keeps its state and only gets the error, as
    // does one the import disables.
    if (p.mapping.enabled && !p.served_before) {
      store::Mapping off = p.mapping;
      // A created mapping got its id from the store and not in the plan, so the id has to be set
      // on the copy for the update to find it.
      off.id = ids[i];
      off.enabled = false;
      held.push_back(std::move(off));
      p.publish_error = fmt::format(msg::kImportProtectionHeld, p.row.hostname, why);
    } else {
      p.publish_error = fmt::format(msg::kImportProtectionFailed, p.row.hostname, why);
    }
  }
  if (held.empty()) return {};
  // Has to finish before publishing: Apply passes only ids to PublishStored, so the switched-off
  // state can reach it only through the store.
  return store_.UpsertMappings(held);
}

Result<ImportReport> Importer::Apply(const ImportSource& source) {
  // A second import does not wait but fails at once with kBusy. The plan is made under the lock,
  // so another Apply on this importer cannot change the store between planning and writing.
  std::unique_lock lock(apply_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(Error(msg::kImportBusy, ErrorKind::kBusy));
  auto report = Plan(source);
  if (!report) return report;
  report->applied = true;
  // These point into report->rows, so that vector must not grow or be moved while they are in use.
  // Through them the resolved tunnels and errors land in the report itself.
  std::vector<PlanRow*> writes;
  for (PlanRow& p : report->rows) {
    if (Writes(p)) writes.push_back(&p);
  }
  std::vector<store::AlertWebhook> hooks;
  for (const WebhookPlan& w : report->webhooks) {
    if (w.action == kActionCreate || w.action == kActionChange) hooks.push_back(w.hook);
  }
  // Without mappings to write there is no tunnel to resolve, so webhooks can be stored even when
  // no Cloudflare client can be made.
  if (writes.empty()) {
    if (!hooks.empty()) {
      auto stored = store_.ImportMappings({}, hooks);
      if (!stored) return Fail(Error::Wrap(msg::kImportFailed, stored.error()));
    }
    SaveCache(report->cache);
    return report;
  }

  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  // Every tunnel is found (or the default one made) before anything is stored, so a
  // tunnel that cannot be reached leaves the store as it was.
  std::map<std::string, std::string> tunnels;  // as asked -> resolved id
  std::set<std::string> left;                  // tunnels changed mappings move away from
  auto stored_tunnel = [&](const PlanRow& p) {
    return p.action == kActionChange ? p.former_tunnel_id : std::string();
  };
  for (PlanRow* p : writes) {
    // The lookup is by the id as asked, so ten rows without a tunnel cause one call to
    // ResolveTunnel. The key goes into the map before the row's own id is replaced below.
    auto known = tunnels.find(p->mapping.tunnel_id);
    if (known == tunnels.end()) {
      auto tunnel = publisher_.ResolveTunnel(*client, p->mapping.tunnel_id);
      if (!tunnel) return Fail(Error::Wrap(msg::kTunnelResolveFailed, tunnel.error()));
      known = tunnels.emplace(p->mapping.tunnel_id, tunnel->id).first;
    }
    p->mapping.tunnel_id = known->second;
    // If a mapping moves from tunnel A to B, A is remembered so that its ingress can be synced at
    // the end. The comparison uses the resolved id, so a row that resolves to its former tunnel
    // adds nothing.
    if (auto was = stored_tunnel(*p); !was.empty() && was != known->second) left.insert(was);
  }
  std::vector<store::MappingImport> rows;
  rows.reserve(writes.size());
  for (PlanRow* p : writes) rows.push_back({p->mapping, p->row.origin_request});
  // Mappings and webhooks go to the store in one call. The ids returned are used by place from
  // here on, matching `rows` and therefore `writes`.
  auto ids = store_.ImportMappings(rows, hooks);
  if (!ids) return Fail(Error::Wrap(msg::kImportFailed, ids.error()));
  // What Cloudflare keeps besides the mappings follows once they are stored.
  SaveCache(report->cache);
  if (auto held = ProtectFirst(writes, *ids); !held) {
    // If the mappings to be held could not be switched off, nothing is published, as they are
    // still stored as enabled. The report is returned instead of an error, because the import has
    // been stored.
    report->publish_error = held.error().text();
    return report;
  }

  auto failures = publisher_.PublishStored(*ids);
  if (!failures) {
    report->publish_error = failures.error().text();
    return report;
  }
  // Runs after publishing, so a moved hostname is handled on its new tunnel before the old one is
  // synced. A failed sync does not stop the remaining tunnels.
  for (const std::string& tunnel_id : left) {
    if (auto synced = publisher_.SyncIngress(*client, tunnel_id); !synced) {
      report->publish_error = Error::Wrap(msg::kTunnelConfigSyncFailed, synced.error()).text();
    }
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    // `failures` is keyed by mapping id and holds only those that failed. A row that already has a
    // login error keeps it: "a" followed by "b" becomes "a; b".
    if (auto f = failures->find((*ids)[i]); f != failures->end()) {
      std::string& said = writes[i]->publish_error;
      said = said.empty() ? f->second : said + "; " + f->second;
    }
  }
  return report;
}

}  // namespace qv::portable
