/*
 * Converts between the store's configuration and its portable forms. Going out, ExportDocument
 * reads the store, sorts the lists and builds a JSON tree, which ExportDocumentText encodes as
 * text. Coming in, ReadImportBody and ReadImportText pick a reader by the shape of the input, and
 * ReadExportDocument or ReadConnectorConfig fills an ImportSource. The readers check structure and
 * types but leave hostnames, services and webhooks to be judged when the import is planned. Two
 * kinds of trouble are kept apart: a structural error fails the whole import, while a path rule in
 * a connector's file comes back as a row carrying its own refusal.
 */
#include "portable/document.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "alerts/webhook_url.h"
#include "cf/ids.h"
#include "core/json_fields.h"
#include "core/messages.h"
#include "core/timestamp.h"
#include "portable/connector_config.h"
#include "portable/document_json.h"
#include "publish/hostnames.h"

namespace qv::portable {

namespace {

// Compares by what `key` returns for two items. std::sort is not stable, so items with equal keys
// would have no fixed order between two exports; a new caller needs a key that is unique in its
// list.
template <class T, class Key>
void SortBy(std::vector<T>& items, Key key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// The account id is kept with the credential and not in the settings, so the caller passes it in,
// as "" when no credential is stored.
OrderedJson SettingsJson(const store::Settings& s, const std::string& account_id) {
  return {{"account_id", account_id},
          {"default_tunnel_id", s.default_tunnel_id},
          {"remote_panel_enabled", s.remote_panel_enabled},
          {"remote_panel_hostname", s.remote_panel_hostname},
          {"tunnel_autostart", s.tunnel_autostart}};
}

// `options` and `protections` are keyed by mapping id. A mapping missing from one of them gets no
// such key at all, and ReadMapping takes a missing key as none given.
OrderedJson MappingJson(const store::Mapping& m, const std::vector<store::Domain>& domains,
                        const std::map<int64_t, std::string>& options,
                        const std::map<int64_t, store::Protection>& protections) {
  const store::Domain* domain = publish::DomainOfMapping(m, domains);
  // The domain goes out by name, since a database id would mean nothing to another panel; it is ""
  // when no listed domain belongs to the mapping.
  OrderedJson item = {
      {"hostname", m.hostname},   {"service", m.service},
      {"enabled", m.enabled},     {"proxied", m.proxied},
      {"tunnel_id", m.tunnel_id}, {"domain", domain == nullptr ? "" : domain->name}};
  if (auto o = options.find(m.id); o != options.end()) {
    // The options are stored as JSON text and are parsed here so that they nest as an object in
    // the document instead of appearing as a quoted string. The last argument turns parse
    // exceptions off.
    item["origin_request"] = OrderedJson::parse(o->second, nullptr, false);
  }
  if (auto p = protections.find(m.id); p != protections.end()) {
    item["protection"] = {{"emails", p->second.emails},
                          {"domains", p->second.domains},
                          {"session_duration", p->second.session_duration}};
  }
  return item;
}

// The webhooks with their URLs masked, and the notification policy kept at Cloudflare
// (null when there is none); what the policy says is read from Cloudflare, not kept here.
Result<OrderedJson> AlertsJson(store::Store& store,
                               const std::vector<store::AlertWebhook>& webhooks) {
  OrderedJson hooks = OrderedJson::array();
  for (const auto& hook : webhooks) {
    // Parsed without exceptions: text that is not valid JSON gives a discarded value, which is not
    // an object, so the export then carries {} and ReadWebhooks can still read the entry.
    OrderedJson params = OrderedJson::parse(hook.params, nullptr, false);
    hooks.push_back({{"name", hook.name},
                     {"preset", hook.preset},
                     {"url", alerts::MaskWebhookUrl(hook.url)},
                     {"params", params.is_object() ? params : OrderedJson::object()},
                     {"events", hook.events}});
  }
  OrderedJson cloud = nullptr;
  // Three outcomes: a kept policy gives an object, kNotFound leaves null, and any other error
  // fails the export, so a failed read cannot pass for "no policy".
  if (auto kept = store.GetCloudAlert()) {
    cloud = {{"policy_id", kept->policy_id}, {"webhook_id", kept->webhook_id}};
  } else if (!kept.error().Is(ErrorKind::kNotFound)) {
    return std::unexpected(kept.error());
  }
  return OrderedJson{{"webhooks", std::move(hooks)}, {"cloudflare", std::move(cloud)}};
}

}  // namespace

// Collects everything from the store first and builds the tree afterwards, so a failed read
// returns its error and no partial document. The keys are added in the order they should appear,
// which OrderedJson keeps.
Result<OrderedJson> ExportDocument(store::Store& store, bool secrets) {
  auto settings = store.GetSettings();
  if (!settings) return std::unexpected(settings.error());
  auto credential = store.GetCredential();
  // A panel without a credential can still be exported: account_id, and api_token under the
  // secrets, are then "". Errors other than kNotFound stop the export.
  if (!credential && !credential.error().Is(ErrorKind::kNotFound)) {
    return std::unexpected(credential.error());
  }
  auto domains = store.ListDomains();
  auto tunnels = store.ListTunnels();
  auto mappings = store.ListMappings();
  auto options = store.ListOriginRequests();
  auto protections = store.ListProtections();
  auto caches = store.ListCacheSettings();
  auto webhooks = store.ListAlertWebhooks();
  if (!domains) return std::unexpected(domains.error());
  if (!tunnels) return std::unexpected(tunnels.error());
  if (!mappings) return std::unexpected(mappings.error());
  if (!options) return std::unexpected(options.error());
  if (!protections) return std::unexpected(protections.error());
  if (!caches) return std::unexpected(caches.error());
  if (!webhooks) return std::unexpected(webhooks.error());

  // Indexed by mapping id so that MappingJson can look a login up for each mapping without
  // searching the list.
  std::map<int64_t, store::Protection> protected_by_id;
  for (auto& p : *protections) protected_by_id[p.mapping_id] = std::move(p);
  // The webhooks are left out of this sorting: they stay in the order the store lists them, and
  // the secrets below rely on the same order.
  SortBy(*domains, [](const store::Domain& d) { return d.name; });
  SortBy(*tunnels, [](const store::Tunnel& t) { return t.id; });
  SortBy(*mappings, [](const store::Mapping& m) { return m.hostname; });
  SortBy(*caches, [](const store::CacheSettings& c) { return c.domain_name; });

  OrderedJson doc = {
      {"format", kExportFormat}, {"version", kExportVersion}, {"exported_at", NowTimestamp()}};
  doc["settings"] = SettingsJson(*settings, credential ? credential->account_id : "");
  // Set to an array before the loop so that an empty list is written as [] and not as null; the
  // same is done for the other lists. For "mappings" it matters on the way back, as
  // ReadExportDocument refuses a document where that is not an array.
  doc["domains"] = OrderedJson::array();
  for (const auto& d : *domains) {
    doc["domains"].push_back({{"name", d.name}, {"zone_id", d.zone_id}, {"status", d.status}});
  }
  doc["tunnels"] = OrderedJson::array();
  for (const auto& t : *tunnels) doc["tunnels"].push_back({{"id", t.id}, {"name", t.name}});
  doc["mappings"] = OrderedJson::array();
  for (const auto& m : *mappings) {
    // The remote panel's own mapping follows its setting, not an import.
    if (m.kind != store::kKindMapping) continue;
    doc["mappings"].push_back(MappingJson(m, *domains, *options, protected_by_id));
  }
  doc["cache"] = OrderedJson::array();
  for (const auto& c : *caches) {
    doc["cache"].push_back({{"domain", c.domain_name},
                            {"zone_id", c.zone_id},
                            {"mode", c.mode},
                            {"edge_ttl_hours", c.edge_ttl_hours},
                            {"dev_mode", c.dev_mode}});
  }
  auto alerts = AlertsJson(store, *webhooks);
  if (!alerts) return std::unexpected(alerts.error());
  doc["alerts"] = std::move(*alerts);
  if (secrets) {
    OrderedJson tokens = OrderedJson::object();
    // Keyed by tunnel id, so these do not depend on the order of "tunnels".
    for (const auto& t : *tunnels) tokens[t.id] = t.token;
    OrderedJson urls = OrderedJson::array();  // in the order of alerts.webhooks
    // The name goes along with the URL because ReadWebhooks matches by place and then checks the
    // name.
    for (const auto& hook : *webhooks) urls.push_back({{"name", hook.name}, {"url", hook.url}});
    doc["secrets"] = {{"api_token", credential ? credential->api_token : ""},
                      {"tunnel_tokens", std::move(tokens)},
                      {"alert_webhooks", std::move(urls)}};
  }
  return doc;
}

namespace {

// Wraps the reason in the common message for a malformed import. `why` is either a finished
// sentence or just the path of the bad part, such as "cache[2]".
Error Malformed(std::string why) {
  return Error(fmt::format(msg::kImportMalformed, why), ErrorKind::kInvalid);
}

// One entry of "mappings"; a wrong type makes the whole document malformed.
Result<ImportRow> ReadMapping(const Json& item, size_t index) {
  // Entries are counted from 1 in messages: the entry at index 0 is reported as 1.
  auto bad = [&](std::string_view why) {
    return Fail(Malformed(fmt::format(msg::kImportBadMapping, index + 1, why)));
  };
  if (!item.is_object()) return bad(msg::kImportNotObject);
  ImportRow row;
  // Optional so that a missing "enabled" can be told from false; it becomes true further down.
  // `proxied` stays optional in the row, because its default depends on whether the mapping is
  // already stored.
  std::optional<bool> enabled;
  std::string domain;
  const JsonField fields[] = {{"hostname", &row.hostname}, {"service", &row.service},
                              {"enabled", &enabled},       {"tunnel_id", &row.tunnel_id},
                              {"domain", &domain},         {"proxied", &row.proxied}};
  // The two nested objects are taken out of a copy and read on their own below. Left in, they
  // would be refused as unknown keys, since kRefuse accepts just the fields listed above.
  Json plain = item;
  plain.erase("origin_request");
  plain.erase("protection");
  if (auto read = ReadJsonFields(plain, fields, UnknownKeys::kRefuse); !read) {
    return bad(read.error().text());
  }
  // A missing field leaves its string empty, so this catches both absent and empty values. It
  // fails the whole document, unlike a hostname that is present but invalid, which is refused on
  // its own row when planned.
  if (row.hostname.empty() || row.service.empty()) return bad(msg::kImportHostnameServiceMissing);
  row.enabled = enabled.value_or(true);
  if (auto o = item.find("origin_request"); o != item.end() && !o->is_null()) {
    if (!o->is_object()) return bad("origin_request");
    // Kept as JSON text, the form in which the store holds options and in which the planner
    // compares them.
    row.origin_request = o->dump();
  }
  if (auto p = item.find("protection"); p != item.end() && !p->is_null()) {
    publish::ProtectionRules rules;
    const JsonField rule_fields[] = {{"emails", &rules.emails},
                                     {"domains", &rules.domains},
                                     {"session_duration", &rules.session_duration}};
    // The test for an object comes first, so ReadJsonFields is not reached with another type.
    // Unknown keys are refused here too, so a misspelt rule fails the import instead of being
    // dropped from the login.
    if (!p->is_object() || !ReadJsonFields(*p, rule_fields, UnknownKeys::kRefuse)) {
      return bad("protection");
    }
    row.protection = std::move(rules);
  }
  return row;
}

// The list under `key` of `parent`: an empty one when it is missing or null, refused as
// malformed (named by `where`) when it is not a list.
Result<const Json*> OptionalList(const Json& parent, const char* key, const char* where) {
  // Static because its address is returned and must outlive the call. In the other case the
  // pointer leads into `parent`, so the result may be used only while `parent` lives and is
  // unchanged.
  static const Json kNone = Json::array();
  auto found = parent.find(key);
  if (found == parent.end() || found->is_null()) return &kNone;
  if (!found->is_array()) return Fail(Malformed(where));
  return &*found;
}

// "alerts.webhooks", each with its URL from "secrets.alert_webhooks" at the same place.
Result<std::vector<WebhookRow>> ReadWebhooks(const Json& document) {
  std::vector<WebhookRow> rows;
  auto alerts = document.find("alerts");
  if (alerts == document.end() || alerts->is_null()) return rows;
  if (!alerts->is_object()) return Fail(Malformed("alerts"));
  auto listed = OptionalList(*alerts, "webhooks", "alerts.webhooks");
  if (!listed) return std::unexpected(listed.error());
  const Json& hooks = **listed;
  // Stays empty when the document has no "secrets" object; the rows then keep an empty URL, which
  // PlanWebhooks refuses with a reason instead of failing the import here.
  Json urls = Json::array();
  if (auto secrets = document.find("secrets"); secrets != document.end() && secrets->is_object()) {
    urls = secrets->value("alert_webhooks", Json::array());
    if (!urls.is_array()) return Fail(Malformed("secrets.alert_webhooks"));
  }
  for (size_t i = 0; i < hooks.size(); ++i) {
    const Json& item = hooks[i];
    const std::string where = fmt::format("alerts.webhooks[{}]", i + 1);
    if (!item.is_object()) return Fail(Malformed(where));
    const Json params = item.value("params", Json::object());
    if (!params.is_object()) return Fail(Malformed(where));
    // Parameters must be flat text values: {"chat": "5"} passes, while {"chat": 5} makes the entry
    // malformed.
    for (const auto& [key, value] : params.items()) {
      if (!value.is_string()) return Fail(Malformed(where));
    }
    WebhookRow row;
    // Takes the "url" of the entry itself so that kRefuse accepts the key. It is masked, so it is
    // read and then dropped; the usable URL can come only from the secrets.
    std::string masked;
    const JsonField fields[] = {{"name", &row.hook.name},
                                {"preset", &row.hook.preset},
                                {"url", &masked},
                                {"events", &row.hook.events}};
    Json plain = item;
    plain.erase("params");
    if (!ReadJsonFields(plain, fields, UnknownKeys::kRefuse)) return Fail(Malformed(where));
    row.hook.params = params.dump();
    // The name check keeps a URL from ending up on another webhook when one of the lists was
    // edited. With webhooks [a, b] and secrets [b, a], neither place matches and both rows stay
    // without a URL. The index test covers a secrets list shorter than the webhooks.
    if (i < urls.size() && urls[i].is_object() &&
        urls[i].value("name", Json()) == Json(row.hook.name) &&
        urls[i].value("url", Json()).is_string()) {
      row.hook.url = urls[i]["url"].get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "cache": each domain's settings; the file's zone id is ignored.
Result<std::vector<CacheRow>> ReadCache(const Json& document) {
  std::vector<CacheRow> rows;
  auto listed = OptionalList(document, "cache", "cache");
  if (!listed) return std::unexpected(listed.error());
  const Json& cache = **listed;
  for (size_t i = 0; i < cache.size(); ++i) {
    CacheRow row;
    // Has to be a listed field, or kRefuse would reject the exported "zone_id" as unknown. Nothing
    // reads it afterwards.
    std::string zone_id;
    const JsonField fields[] = {{"domain", &row.domain},
                                {"zone_id", &zone_id},
                                {"mode", &row.mode},
                                {"edge_ttl_hours", &row.edge_ttl_hours},
                                {"dev_mode", &row.dev_mode}};
    const Json& item = cache[i];
    // One message covers the three failures, naming the entry counted from 1. An empty or missing
    // domain is refused because the planner has nothing else to find the zone by.
    if (!item.is_object() || !ReadJsonFields(item, fields, UnknownKeys::kRefuse) ||
        row.domain.empty()) {
      return Fail(Malformed(fmt::format("cache[{}]", i + 1)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Checks format and version before touching any content, so a document from elsewhere gets that
// reason and not a complaint about its fields. Of the top-level parts, "mappings" must be present;
// webhooks and cache may be missing or null. Other top-level keys are not looked at.
Result<ImportSource> ReadExportDocument(const Json& document) {
  if (!document.is_object() || document.value("format", Json()) != kExportFormat) {
    return Invalid(msg::kImportUnknownFormat);
  }
  auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer()) {
    return Fail(Malformed("version"));
  }
  const int64_t v = version->get<int64_t>();
  // Only an exact match goes on. With kExportVersion at 1, a document saying 0 is reported as
  // older and one saying 2 as newer.
  if (v < kExportVersion) return Invalid(fmt::format(msg::kImportVersionOlder, v, kExportVersion));
  if (v > kExportVersion) return Invalid(fmt::format(msg::kImportVersionNewer, v, kExportVersion));
  auto mappings = document.find("mappings");
  if (mappings == document.end() || !mappings->is_array()) return Fail(Malformed("mappings"));
  ImportSource source{kExportFormat, {}, {}, {}};
  for (size_t i = 0; i < mappings->size(); ++i) {
    auto row = ReadMapping((*mappings)[i], i);
    // The first bad entry ends the reading, so the caller gets a complete source or an error,
    // never some of the rows.
    if (!row) return std::unexpected(row.error());
    source.rows.push_back(std::move(*row));
  }
  auto webhooks = ReadWebhooks(document);
  if (!webhooks) return std::unexpected(webhooks.error());
  source.webhooks = std::move(*webhooks);
  auto cache = ReadCache(document);
  if (!cache) return std::unexpected(cache.error());
  source.cache = std::move(*cache);
  return source;
}

namespace {

// A rule's options over the file-wide ones, as cloudflared applies them.
std::string MergedOptions(const Json& file_wide, const Json& own) {
  // Gives "" for "no options", whether neither side is an object or the merged object is empty. A
  // side that is not an object counts as absent.
  if (!file_wide.is_object() && !own.is_object()) return "";
  Json merged = file_wide.is_object() ? file_wide : Json::object();
  // Replaces whole top-level keys, with the rule's own value winning. File-wide {"connectTimeout":
  // 30, "noTLSVerify": true} under a rule's {"noTLSVerify": false} gives {"connectTimeout": 30,
  // "noTLSVerify": false}. An object nested inside an option is replaced, not merged.
  if (own.is_object()) merged.update(own);
  return merged.empty() ? "" : merged.dump();
}

Result<ImportRow> ReadRule(const Json& rule, size_t index, const Json& file_wide,
                           const std::string& tunnel_id) {
  auto bad = [&](std::string_view why) {
    return Fail(Malformed(fmt::format(msg::kImportBadRule, index + 1, why)));
  };
  if (!rule.is_object()) return bad(msg::kImportNotObject);
  ImportRow row;
  row.tunnel_id = tunnel_id;
  // Types are checked before the value() calls below, because value() throws when the key exists
  // with a type that does not convert. Keys other than these four are ignored, so a rule with
  // further settings can still be read.
  for (const auto& [key, value] : rule.items()) {
    if (key == "hostname" || key == "service" || key == "path") {
      if (!value.is_string()) return bad(key);
    } else if (key == "originRequest") {
      if (!value.is_object() && !value.is_null()) return bad(key);
    }
  }
  row.hostname = rule.value("hostname", "");
  row.service = rule.value("service", "");
  if (row.service.empty()) return bad(msg::kImportHostnameServiceMissing);
  // The row goes on with a refusal instead of failing, so one path rule does not keep the rest of
  // the file out; PlanOne turns the text into the row's reason.
  if (!rule.value("path", "").empty()) {
    row.refusal = fmt::format(msg::kImportPathRule, row.hostname);
  }
  row.origin_request = MergedOptions(file_wide, rule.value("originRequest", Json()));
  return row;
}

}  // namespace

// Builds rows from the ingress rules in file order. Webhooks and cache stay empty, so the importer
// plans nothing for them.
Result<ImportSource> ReadConnectorConfig(std::string_view text) {
  auto doc = ReadYamlSubset(text);
  if (!doc) return std::unexpected(doc.error());
  auto ingress = doc->find("ingress");
  if (ingress == doc->end() || !ingress->is_array()) return Invalid(msg::kImportNoIngress);
  // A tunnel named by its id is used; one named by its name is not known here, and the
  // rules go to the default tunnel like any new mapping.
  std::string tunnel_id;
  if (auto t = doc->find("tunnel"); t != doc->end() && t->is_string()) {
    if (cf::CheckTunnelID(t->get<std::string>())) tunnel_id = t->get<std::string>();
  }
  // Null when the file sets none, which MergedOptions takes as no defaults.
  const Json file_wide = doc->value("originRequest", Json());
  ImportSource source{kConnectorConfigFormat, {}, {}, {}};
  for (size_t i = 0; i < ingress->size(); ++i) {
    auto row = ReadRule((*ingress)[i], i, file_wide, tunnel_id);
    if (!row) return std::unexpected(row.error());
    // The catch-all rule is the connector's own; the panel writes its own last.
    if (row->hostname.empty() && row->refusal.empty()) continue;
    source.rows.push_back(std::move(*row));
  }
  return source;
}

Result<ImportSource> ReadImportText(std::string_view text) {
  // Leading white space is skipped before the first character decides. Text that is empty or blank
  // has no such character and goes to the YAML reader, as does text starting with "[".
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '{') {
    auto parsed = ParseFirstJsonValue(text);
    if (!parsed) return Fail(Malformed(parsed.error().text()));
    return ReadExportDocument(*parsed);
  }
  return ReadConnectorConfig(text);
}

// ExportDocument does the work; this adds the encoding, and an error from the store passes through
// unchanged.
Result<std::string> ExportDocumentText(store::Store& store, bool secrets) {
  auto document = ExportDocument(store, secrets);
  if (!document) return std::unexpected(document.error());
  return EncodeJson(*document);
}

// Sorts out where the import is and hands it to the matching reader. "confirm" is only recorded in
// the request: nothing is applied here.
Result<ImportRequest> ReadImportBody(std::string_view text) {
  auto body = ParseFirstJsonValue(text);
  if (!body || !body->is_object()) return Invalid(msg::kInvalidRequest);
  ImportRequest request;
  if (auto c = body->find("confirm"); c != body->end()) {
    if (!c->is_boolean()) return Invalid(msg::kInvalidRequest);
    request.confirm = c->get<bool>();
  }
  // Starts as a failure that the branches replace. A body with neither "document" nor "format", or
  // with a "document" that is null, a number or a list, keeps this error.
  Result<ImportSource> source = Invalid(msg::kImportBodyMissing);
  if (auto document = body->find("document"); document == body->end()) {
    // Reached only without a "document" key, so when both are present "document" wins. "confirm"
    // may sit beside the export's own keys, since ReadExportDocument does not refuse unknown ones
    // at the top.
    if (body->contains("format")) source = ReadExportDocument(*body);
  } else if (document->is_string()) {
    source = ReadImportText(document->get<std::string>());
  } else if (document->is_object()) {
    source = ReadExportDocument(*document);
  }
  if (!source) return std::unexpected(source.error());
  request.source = std::move(*source);
  return request;
}

}  // namespace qv::portable
