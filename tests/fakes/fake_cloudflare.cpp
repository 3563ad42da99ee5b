#include "fakes/fake_cloudflare.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>

#include "fakes/fake_state.h"
#include "fakes/http_server.h"

namespace qv::fake {
namespace {

// Recorded paths have this cut off, so tests and routers write "/zones" and not
// "/client/v4/zones".
constexpr std::string_view kApiPrefix = "/client/v4";

// Returns -1 for a character that is not a hex digit, which FormDecode uses to leave malformed
// escapes alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". A % without two hex digits after it is kept as it stands, so
// "100%" and "%zz" come out unchanged.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step of two below skips the digits,
      // and the loop's own step skips the %.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

RecordedRequest Record(const HttpExchangeRequest& in) {
  RecordedRequest r;
  r.method = in.method;
  r.target = in.target;
  r.headers = in.headers;
  r.body = in.body;
  std::string_view target = in.target;
  // Without a ? find gives npos and substr takes the whole target, so path and target have the
  // same size and the query stays empty.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() < target.size()) r.query = std::string(target.substr(path.size() + 1));
  r.path = std::string(path);
  // The prefix must end at a slash or at the end of the path: "/client/v4/zones" becomes "/zones",
  // "/client/v4" becomes empty, and "/client/v42" is kept whole.
  if (path.starts_with(kApiPrefix) &&
      (path.size() == kApiPrefix.size() || path[kApiPrefix.size()] == '/')) {
    r.path = std::string(path.substr(kApiPrefix.size()));
  }
  std::string_view query = r.query;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Takes away the pair and its &. For "a=1&b" the first round removes 4 characters; in the last
    // round there is no &, and min keeps the count at the 1 that is left.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    // A pair without = is a key with an empty value, because substr up to npos takes all of it.
    // Splitting before decoding keeps an escaped & or = inside its value.
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    r.params.emplace(std::move(key), std::move(value));
  }
  return r;
}

// Looks at the target as it was sent, because r.path no longer tells "/client/v4/zones" from a
// plain "/zones".
bool InsideApi(const RecordedRequest& r) {
  std::string_view target = r.target;
  return target.starts_with(kApiPrefix) &&
         (target.size() == kApiPrefix.size() || target[kApiPrefix.size()] == '/' ||
          target[kApiPrefix.size()] == '?');
}

// "*" matches any run of characters other than "/", "**" any run at all.
bool Glob(std::string_view pattern, std::string_view text) {
  // The end of the pattern matches only the end of the text, so a pattern has to cover the whole
  // path.
  if (pattern.empty()) return text.empty();
  // Must be tested before the single star, which would otherwise take the first of the two and
  // stop at a slash.
  if (pattern.starts_with("**")) {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      if (Glob(pattern.substr(2), text.substr(n))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t n = 0;; ++n) {
      if (Glob(pattern.substr(1), text.substr(n))) return true;
      if (n == text.size() || text[n] == '/') return false;
    }
  }
  return !text.empty() && pattern.front() == text.front() &&
         Glob(pattern.substr(1), text.substr(1));
}

// The method is compared exactly unless it is "*". The pattern sees the path without prefix and
// query.
bool Matches(std::string_view method, std::string_view pattern, const RecordedRequest& r) {
  return (method == "*" || method == r.method) && Glob(pattern, r.path);
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    // Skipping slashes one by one means that empty segments never appear: "/a//b/" gives a, b.
    // Routers can therefore rely on each segment having text.
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = path.find('/');
    out.emplace_back(path.substr(0, end));
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
  }
  return out;
}

HttpExchangeResponse Answer(const Reply& reply) {
  HttpExchangeResponse out;
  out.status = reply.status;
  out.body = reply.body.dump();
  return out;
}

HttpExchangeResponse Answer(const Fault& fault) {
  HttpExchangeResponse out;
  out.status = fault.status;
  out.content_type = fault.content_type;
  out.delay = fault.delay;
  out.drop = fault.drop;
  // A raw body is sent exactly as given, even if it is not JSON; otherwise the errors are wrapped
  // in the usual envelope.
  out.body = fault.raw_body ? *fault.raw_body : Refuse(fault.status, fault.errors).body.dump();
  if (fault.huge_bytes > 0) {
    // Sends only the opening of a valid envelope and leaves the rest to filler, so no body of the
    // full size is built here.
    out.body = R"({"success":true,"errors":[],"messages":[],"result":)";
    // The opening is 51 bytes long, so huge_bytes of 1000 leaves 949 of filler. The min keeps the
    // unsigned subtraction from wrapping when fewer than 51 are asked for.
    out.filler_bytes =
        fault.huge_bytes - std::min<std::uint64_t>(fault.huge_bytes, out.body.size());
    out.chunked = fault.chunked;
  }
  return out;
}

}  // namespace

// Outside the anonymous namespace: Impl, a member of a named class, holds a list of these.
struct ActiveFault {
  std::string method;
  std::string pattern;
  Fault fault;
};

struct FakeCloudflare::Impl {
  mutable std::mutex mu;  // guards state, log and faults
  State state;
  // Holds requests in the order they were logged, including those that were refused or dropped.
  std::vector<RecordedRequest> log;
  // Searched from the front, so of two faults that match the same request the one injected first
  // acts. Used-up faults stay in the list until ClearFaults.
  std::vector<ActiveFault> faults;
  // Last member: stopped first, so no handler runs while the rest goes away.
  std::unique_ptr<HttpServer> server;

  HttpExchangeResponse Handle(const HttpExchangeRequest& in);
  Reply Serve(const RecordedRequest& r);
};

HttpExchangeResponse FakeCloudflare::Impl::Handle(const HttpExchangeRequest& in) {
  // Done before locking, since it works only on the request.
  RecordedRequest r = Record(in);
  // Held until the answer is built, so requests change the state one after another. A delay is
  // only passed on in the response and not waited for here.
  std::lock_guard lock(mu);
  // Logged before the faults are looked at, so that tests can count attempts that never got a
  // proper answer, such as retries.
  log.push_back(r);
  std::chrono::milliseconds delay{0};
  bool cut_short = false;
  for (auto& active : faults) {
    // A times of 0 marks a used-up fault. A negative one is never counted down and so lasts until
    // the faults are cleared.
    if (active.fault.times == 0 || !Matches(active.method, active.pattern, r)) continue;
    // With skip 2 and times 1, the first two matching requests pass this fault by and the third is
    // hit. A request that is passed by can still be taken by a later fault in the list.
    if (active.fault.skip > 0) {
      --active.fault.skip;
      continue;
    }
    if (active.fault.times > 0) --active.fault.times;
    // Returns without calling Serve, so a request answered by a fault changes nothing in the
    // state.
    if (active.fault.status != 0 || active.fault.drop) return Answer(active.fault);
    delay = active.fault.delay;  // a pure delay or cut: then served as usual
    cut_short = active.fault.cut_short;
    break;
  }
  HttpExchangeResponse out = Answer(Serve(r));
  out.delay = delay;
  // Cuts at half of the body that was really produced: one of 100 bytes ends after 50. The request
  // has taken full effect by then.
  if (cut_short) out.cut_body_at = out.body.size() / 2;
  return out;
}

// Expects mu to be held, as Handle does, because the routers read and change the state.
Reply FakeCloudflare::Impl::Serve(const RecordedRequest& r) {
  if (!InsideApi(r)) return Refuse(404, 7000, "No route for that URI");
  auto auth = r.headers.find("authorization");
  std::string token;
  if (auth != r.headers.end() && auth->second.starts_with("Bearer ")) {
    token = auth->second.substr(7);
  }
  // An absent header, another scheme and an empty token all leave token empty and are answered
  // like a malformed header. Only a well-formed token that is not known gets the 401 below.
  if (token.empty() || token.find(' ') != std::string::npos) {
    Reply reply = Refuse(400, 6003, "Invalid request headers");
    reply.body["errors"][0]["error_chain"] =
        Json::array({{{"code", 6111}, {"message", "Invalid format for Authorization header"}}});
    return reply;
  }
  auto grant = state.tokens.find(token);
  if (grant == state.tokens.end()) return Refuse(401, 1000, "Invalid API Token");

  // Parsing without exceptions turns a bad or empty body into a discarded value. That does no harm
  // to a GET, and the handlers that need a body test for it.
  Call call{r, Segments(r.path), grant->second,
            nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false)};
  // The first router to return a reply ends the search; one that returns nothing passes the call
  // on.
  for (auto route :
       {RouteAccounts, RouteDNS, RouteZones, RouteTunnels, RouteGraphQL, RouteAccess,
        RouteAlerting}) {
    if (auto reply = route(state, call)) return *reply;
  }
  return NoRoute(call);
}

// --- RecordedRequest and Fault ---

nlohmann::json RecordedRequest::Json() const {
  // A body that is not JSON gives a discarded value instead of an exception, so callers should
  // test it, for example with is_object().
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string RecordedRequest::Param(const std::string& key) const {
  // An absent parameter and an empty one both give an empty string.
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The status should not be 0: Handle takes 0 to mean that the request is still to be served, and
// the body would be ignored.
Fault Fault::Raw(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.raw_body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::Refuse(int status, int code, std::string message) {
  Fault f;
  f.status = status;
  f.errors.push_back({code, std::move(message)});
  return f;
}

// The errors list stays empty, for testing how a client copes with a failure that gives no reason.
Fault Fault::RefuseWithoutErrors(int status) {
  Fault f;
  f.status = status;
  return f;
}

// Leaves status and drop alone, so Handle serves the request as usual and only adds the delay.
Fault Fault::Delay(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}

Fault Fault::Drop() {
  Fault f;
  f.drop = true;
  return f;
}

Fault Fault::Huge(std::uint64_t bytes, bool chunked) {
  Fault f;
  // A status is needed for Handle to answer with the fault itself instead of serving the request.
  f.status = 200;
  f.huge_bytes = bytes;
  f.chunked = chunked;
  return f;
}

Fault Fault::CutShort() {
  Fault f;
  f.cut_short = true;
  return f;
}

// --- Lifecycle ---

FakeCloudflare::FakeCloudflare() : impl_(std::make_unique<Impl>()) {
  // The raw pointer stays good when the FakeCloudflare object moves its unique_ptr, and the server
  // is made last, after the state its handler uses.
  impl_->server = std::make_unique<HttpServer>(
      [impl = impl_.get()](const HttpExchangeRequest& in) { return impl->Handle(in); });
}

// Stopping the server while impl_ is still whole keeps a running handler from using state that is
// being destroyed.
FakeCloudflare::~FakeCloudflare() { impl_->server.reset(); }

std::uint16_t FakeCloudflare::port() const { return impl_->server->port(); }

std::string FakeCloudflare::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

int FakeCloudflare::ConnectionCount() const { return impl_->server->connection_count(); }

// --- Seeding ---

void FakeCloudflare::AddAccount(std::string id, std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->state.accounts.push_back({std::move(id), std::move(name)});
}

void FakeCloudflare::AddToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  // The empty account id is what marks a user token for RouteAccounts. Adding the same token again
  // replaces its grant, along with any permissions denied to it.
  impl_->state.tokens[std::move(token)] = TokenGrant{impl_->state.NewHexId(), ""};
}

void FakeCloudflare::AddAccountToken(std::string token, std::string account_id) {
  std::lock_guard lock(impl_->mu);
  impl_->state.tokens[std::move(token)] =
      TokenGrant{impl_->state.NewHexId(), std::move(account_id)};
}

std::string FakeCloudflare::AddZone(FakeZone zone) {
  std::lock_guard lock(impl_->mu);
  if (zone.id.empty()) zone.id = impl_->state.NewHexId();
  // Names are stored in lower case because ZoneByName lowers what it is asked for before
  // comparing.
  zone.name = Lower(zone.name);
  if (zone.name_servers.empty())
    zone.name_servers = {"ada.ns.cloudflare.com", "bob.ns.cloudflare.com"};
  impl_->state.zones.push_back(zone);
  return zone.id;
}

// Takes no lock, because the overload it forwards to does and locking the same std::mutex twice in
// one thread must not happen.
std::string FakeCloudflare::AddZone(std::string name, std::string account_id, std::string status) {
  FakeZone zone;
  zone.name = std::move(name);
  zone.account_id = std::move(account_id);
  zone.status = std::move(status);
  return AddZone(std::move(zone));
}

std::string FakeCloudflare::AddRecord(std::string zone_id, std::string type, std::string name,
                                      std::string content, bool proxied) {
  FakeRecord record;
  record.zone_id = std::move(zone_id);
  record.type = std::move(type);
  record.name = std::move(name);
  record.content = std::move(content);
  record.proxied = proxied;
  // The overload taking a FakeRecord fills in the id, lowers the name and does the locking.
  return AddRecord(std::move(record));
}

std::string FakeCloudflare::AddTunnel(std::string account_id, std::string name) {
  FakeTunnel tunnel;
  tunnel.account_id = std::move(account_id);
  tunnel.name = std::move(name);
  return AddTunnel(std::move(tunnel));
}

std::string FakeCloudflare::AddRecord(FakeRecord record) {
  std::lock_guard lock(impl_->mu);
  if (record.id.empty()) record.id = impl_->state.NewHexId();
  record.name = Lower(record.name);
  impl_->state.records.push_back(record);
  return record.id;
}

std::string FakeCloudflare::AddTunnel(FakeTunnel tunnel) {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  // Has to come before the token is made, since the token contains the id.
  if (tunnel.id.empty()) tunnel.id = state.NewUuid();
  if (tunnel.created_at.empty()) tunnel.created_at = Now();
  if (tunnel.token.empty()) {
    tunnel.token = Base64(
        nlohmann::json{{"a", tunnel.account_id}, {"t", tunnel.id}, {"s", Base64(state.NewHexId())}}
            .dump());
  }
  // A tunnel seeded with connectors counts as having been connected, just as if AddConnector had
  // been called.
  if (!tunnel.connectors.empty()) tunnel.ever_connected = true;
  state.tunnels.push_back(tunnel);
  return tunnel.id;
}

void FakeCloudflare::AddConnector(std::string_view tunnel_id, FakeConnector connector) {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  FakeTunnel* tunnel = state.FindTunnel(tunnel_id);
  // An unknown tunnel id is ignored without a sign, so a mistyped id shows only in later checks.
  if (tunnel == nullptr) return;
  if (connector.id.empty()) connector.id = state.NewUuid();
  for (auto& conn : connector.conns) {
    // Only empty ids are filled in, so a test can fix the ones it wants to compare.
    if (conn.id.empty()) conn.id = state.NewUuid();
  }
  tunnel->connectors.push_back(std::move(connector));
  tunnel->ever_connected = true;
}

void FakeCloudflare::ClearConnectors(std::string_view tunnel_id) {
  std::lock_guard lock(impl_->mu);
  // ever_connected is left as it is, which keeps a tunnel that lost its connectors apart from one
  // that never had any.
  if (FakeTunnel* tunnel = impl_->state.FindTunnel(tunnel_id)) tunnel->connectors.clear();
}

void FakeCloudflare::SetTunnelConfig(std::string_view tunnel_id, nlohmann::json config) {
  std::lock_guard lock(impl_->mu);
  if (FakeTunnel* tunnel = impl_->state.FindTunnel(tunnel_id)) {
    tunnel->config = std::move(config);
    // Goes up on each call, even if the new config equals the old one.
    ++tunnel->config_version;
  }
}

void FakeCloudflare::SetConfigAsString(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->state.config_as_string = on;
}

void FakeCloudflare::DenyPermission(const std::string& token, std::string permission) {
  std::lock_guard lock(impl_->mu);
  // Add the token first: operator[] would create a grant for one that is not known yet.
  impl_->state.tokens[token].denied.insert(std::move(permission));
}

void FakeCloudflare::AllowPermission(const std::string& token, const std::string& permission) {
  std::lock_guard lock(impl_->mu);
  impl_->state.tokens[token].denied.erase(permission);
}

// Stores the body without CheckPolicy, so a test can also set up a policy that the API itself
// would refuse.
std::string FakeCloudflare::AddAccessPolicy(const std::string& account_id, nlohmann::json body) {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  FakeAccessObject policy{state.NewHexId(), account_id, std::move(body), Now(), Now()};
  state.access_policies.push_back(policy);
  return policy.id;
}

// Links and providers are not checked here, so the order of seeding is free; a link counts once
// its policy exists.
std::string FakeCloudflare::AddAccessApp(const std::string& account_id, nlohmann::json body) {
  std::lock_guard lock(impl_->mu);
  State& state = impl_->state;
  FakeAccessObject app{state.NewUuid(), account_id, std::move(body), Now(), Now()};
  state.access_apps.push_back(app);
  return app.id;
}

std::string FakeCloudflare::AddIdentityProvider(FakeIdentityProvider idp) {
  std::lock_guard lock(impl_->mu);
  if (idp.id.empty()) idp.id = impl_->state.NewUuid();
  impl_->state.identity_providers.push_back(idp);
  return idp.id;
}

// Gives the applications as a GET would show them, with policies expanded, not the bodies as
// stored.
std::vector<nlohmann::json> FakeCloudflare::AccessApps() const {
  std::lock_guard lock(impl_->mu);
  std::vector<nlohmann::json> out;
  for (const auto& app : impl_->state.access_apps) {
    // Writing the answer out and parsing it again turns it into a plain nlohmann::json value.
    out.push_back(nlohmann::json::parse(AccessAppJson(impl_->state, app).dump()));
  }
  return out;
}

std::optional<nlohmann::json> FakeCloudflare::AccessApp(std::string_view app_id) const {
  // AccessApps() does the locking and returns copies, so taking the mutex here as well would lock
  // it twice.
  for (auto& app : AccessApps()) {
    if (app["id"] == app_id) return app;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> FakeCloudflare::AccessPolicies() const {
  std::lock_guard lock(impl_->mu);
  std::vector<nlohmann::json> out;
  for (const auto& p : impl_->state.access_policies) {
    out.push_back(nlohmann::json::parse(AccessPolicyJson(impl_->state, p).dump()));
  }
  return out;
}

std::optional<nlohmann::json> FakeCloudflare::AccessPolicy(std::string_view policy_id) const {
  for (auto& p : AccessPolicies()) {
    if (p["id"] == policy_id) return p;
  }
  return std::nullopt;
}

std::vector<FakeIdentityProvider> FakeCloudflare::IdentityProviders() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.identity_providers;
}

void FakeCloudflare::PatchAccessApp(std::string_view app_id, const nlohmann::json& patch) {
  std::lock_guard lock(impl_->mu);
  for (auto& app : impl_->state.access_apps) {
    // A merge patch: keys are replaced, a null removes its key, and an array is replaced as a
    // whole. {"domain": null} leaves an application without a domain. Neither CheckApp nor
    // updated_at is involved.
    if (app.id == app_id) app.body.merge_patch(patch);
  }
}

void FakeCloudflare::RemoveAccessApp(std::string_view app_id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->state.access_apps, [&](const auto& a) { return a.id == app_id; });
}

// Unlike a DELETE request, this does not ask whether an application uses the policy. Links to it
// stay in the stored bodies, and AccessAppJson leaves them out of its answers.
void FakeCloudflare::RemoveAccessPolicy(std::string_view policy_id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->state.access_policies, [&](const auto& p) { return p.id == policy_id; });
}

std::vector<nlohmann::json> FakeCloudflare::AlertPolicies() const {
  std::lock_guard lock(impl_->mu);
  std::vector<nlohmann::json> out;
  for (const auto& p : impl_->state.alert_policies) {
    out.push_back(nlohmann::json::parse(AlertPolicyJson(p).dump()));
  }
  return out;
}

std::vector<nlohmann::json> FakeCloudflare::WebhookDestinations() const {
  std::lock_guard lock(impl_->mu);
  std::vector<nlohmann::json> out;
  for (const auto& hook : impl_->state.webhooks) {
    // Shows the secret, which the API answers leave out, so that a test can check what was sent. A
    // webhook without one gives an empty string.
    nlohmann::json item = {{"id", hook.id}, {"name", hook.body.value("name", "")},
                           {"url", hook.body.value("url", "")},
                           {"secret", hook.body.value("secret", "")}};
    out.push_back(std::move(item));
  }
  return out;
}

// Lets a test remove a policy behind the client's back, with no request in the log.
void FakeCloudflare::RemoveAlertPolicy(std::string_view policy_id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->state.alert_policies, [&](const auto& p) { return p.id == policy_id; });
}

void FakeCloudflare::RemoveWebhookDestination(std::string_view webhook_id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->state.webhooks, [&](const auto& w) { return w.id == webhook_id; });
}

// --- State ---

std::vector<FakeZone> FakeCloudflare::Zones() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.zones;
}

std::optional<FakeZone> FakeCloudflare::GetZone(std::string_view zone_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& zone : impl_->state.zones) {
    if (zone.id == zone_id) return zone;
  }
  return std::nullopt;
}

std::optional<FakeZone> FakeCloudflare::ZoneByName(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& zone : impl_->state.zones) {
    // Zones are searched in the order they were added and the first with the name wins, whichever
    // account it belongs to.
    if (zone.name == Lower(name)) return zone;
  }
  return std::nullopt;
}

std::vector<FakeRecord> FakeCloudflare::Records(std::string_view zone_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeRecord> out;
  for (const auto& r : impl_->state.records) {
    if (r.zone_id == zone_id) out.push_back(r);
  }
  return out;
}

std::optional<FakeRecord> FakeCloudflare::FindRecord(std::string_view zone_id,
                                                     std::string_view name,
                                                     std::string_view type) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->state.records) {
    // The name is compared without regard to case, but the type exactly as written. Of several
    // records with the same name and type, the first is returned.
    if (r.zone_id == zone_id && r.name == Lower(name) && r.type == type) return r;
  }
  return std::nullopt;
}

std::vector<FakeTunnel> FakeCloudflare::Tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.tunnels;
}

std::optional<FakeTunnel> FakeCloudflare::GetTunnel(std::string_view tunnel_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& t : impl_->state.tunnels) {
    if (t.id == tunnel_id) return t;
  }
  return std::nullopt;
}

// An unknown tunnel, one without a config object and one without ingress all give an empty array,
// so callers can loop over the result without testing it.
nlohmann::json FakeCloudflare::TunnelIngress(std::string_view tunnel_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& t : impl_->state.tunnels) {
    if (t.id == tunnel_id && t.config.is_object() && t.config.contains("ingress")) {
      return t.config["ingress"];
    }
  }
  return nlohmann::json::array();
}

std::vector<nlohmann::json> FakeCloudflare::Purges(std::string_view zone_id) const {
  std::lock_guard lock(impl_->mu);
  // Uses find because this method is const and operator[] would add an entry; a zone without
  // purges gives an empty list.
  auto it = impl_->state.purges.find(std::string(zone_id));
  return it == impl_->state.purges.end() ? std::vector<nlohmann::json>() : it->second;
}

// --- Analytics ---

void FakeCloudflare::AddTraffic(std::string_view zone_id, std::vector<FakeTrafficBucket> buckets) {
  std::lock_guard lock(impl_->mu);
  // Buckets are added to those already there, so repeated calls build up a zone's traffic, while
  // SetAnalyticsLimits below replaces the earlier limits.
  auto& kept = impl_->state.traffic[std::string(zone_id)];
  kept.insert(kept.end(), buckets.begin(), buckets.end());
}

void FakeCloudflare::SetAnalyticsLimits(std::string_view zone_id, FakeAnalyticsLimits limits) {
  std::lock_guard lock(impl_->mu);
  impl_->state.analytics_limits[std::string(zone_id)] = std::move(limits);
}

int FakeCloudflare::AnalyticsQueryCount(std::string_view zone_id, bool settings) const {
  int count = 0;
  // Counts from the request log, so ClearRequests sets it back to 0 and queries answered by a
  // fault are included. Requests does the locking.
  for (const auto& r : Requests("POST", "/graphql")) {
    const nlohmann::json body = r.Json();
    // Also passes over bodies that were not JSON, since a discarded value is not an object.
    if (!body.is_object() || !body.contains("variables")) continue;
    const auto& vars = body["variables"];
    if (!vars.is_object() || vars.value("zoneTag", "") != zone_id) continue;
    if (AsksSettings(body) == settings) ++count;
  }
  return count;
}

// GraphQL reports its errors in the body under HTTP status 200, so a client that looks only at the
// status would take this for a success.
Fault FakeCloudflare::GraphQLRateLimited(std::string_view zone_id) {
  Json body = {{"data", nullptr},
               {"errors",
                Json::array({{{"extensions", {{"code", "budget"}, {"timestamp", Now()}}},
                              {"message", fmt::format("Zone {} has exceeded its rate limit. "
                                                      "Please try again after 5 minutes.",
                                                      zone_id)},
                              {"path", nullptr}}})}};
  return Fault::Raw(200, body.dump(), "application/json");
}

Fault FakeCloudflare::GraphQLTooOld() {
  Json body = {
      {"data", nullptr},
      {"errors", Json::array({{{"message", "cannot request data older than 2678400s"},
                               {"path", {"viewer", "zones", "0", "httpRequestsAdaptiveGroups"}},
                               {"extensions", {{"timestamp", Now()}}}}})}};
  return Fault::Raw(200, body.dump(), "application/json");
}

// --- Request log and faults ---

std::vector<RecordedRequest> FakeCloudflare::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeCloudflare::Requests(std::string_view method,
                                                      std::string_view path_pattern) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (Matches(method, path_pattern, r)) out.push_back(r);
  }
  return out;
}

int FakeCloudflare::RequestCount(std::string_view method, std::string_view path_pattern) const {
  return static_cast<int>(Requests(method, path_pattern).size());
}

void FakeCloudflare::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  // Clears the log only; the state and the counters of the active faults go on from where they
  // were.
  impl_->log.clear();
}

void FakeCloudflare::InjectFault(std::string method, std::string path_pattern, Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Goes to the end of the list, so faults injected earlier for the same path act first and this
  // one takes over when they are used up.
  impl_->faults.push_back({std::move(method), std::move(path_pattern), std::move(fault)});
}

void FakeCloudflare::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace qv::fake
