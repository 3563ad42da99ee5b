// The panel's notification policy at Cloudflare for the health of its tunnels.
#include "publish/cloud_alerts.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "publish/hostnames.h"
#include "publish/protection_rules.h"
#include "publish/publisher.h"

namespace qv::publish {

namespace {

constexpr std::string_view kHttps = "https://";
// The two values Show puts in `drift` when an object the panel has stored an id for, or should
// have, is not at Cloudflare.
constexpr std::string_view kPolicyMissing = "policy_missing";
constexpr std::string_view kWebhookMissing = "webhook_missing";
constexpr size_t kMaskTail = 4;
constexpr size_t kMaskShortest = 12;  // a shorter rest shows no tail

// `e` as the operator should read it: a refusal for lack of permission names the
// permission to add, anything else gets `prefix`. The kinds of `e` stay.
Error ExplainAlertFailure(const Error& e, std::string_view prefix) {
  // Error kinds survive both branches, so callers can still test the result with Is().
  if (e.Is(ErrorKind::kNotPermitted)) {
    return Error::WrapText(std::string(msg::kCloudAlertPermissionMissing), e);
  }
  return Error::Wrap(prefix, e);
}

// `prefix` has to be given in lower case, since only `text` is lowered before the comparison.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLower(text.substr(0, prefix.size())) == prefix;
}

// Where the authority of an "https://" URL ends: at the path, query or fragment.
size_t AuthorityEnd(std::string_view url) {
  // The search starts behind the scheme, whose own slashes would match otherwise. Callers check
  // the scheme first.
  const size_t end = url.find_first_of("/?#", kHttps.size());
  return end == std::string_view::npos ? url.size() : end;
}

bool HasSpaceOrControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would count as control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Sets, so that comparing two tunnel lists ignores their order and repeated ids.
std::set<std::string> IDsOf(const std::vector<CloudAlertTunnel>& tunnels) {
  std::set<std::string> ids;
  for (const auto& t : tunnels) ids.insert(t.id);
  return ids;
}

// The policy the panel keeps: the panel's tunnels, the given targets.
cf::AlertPolicy AlertPolicyFor(const std::vector<CloudAlertTunnel>& tunnels,
                          const std::vector<std::string>& emails, const std::string& webhook_id,
                          bool enabled) {
  // Starts from an empty policy, not from the one at Cloudflare, so a save carries over nothing
  // edited there. RefreshTunnels does the opposite and edits the policy it has read.
  cf::AlertPolicy policy;
  policy.name = std::string(kCloudAlertName);
  policy.description = "Health of the Cloudflare tunnels this Quorvane panel manages";
  policy.enabled = enabled;
  policy.alert_type = std::string(kTunnelHealthAlert);
  policy.mechanisms.email = emails;
  // Without an id the webhook list stays empty and the policy alerts by email alone.
  if (!webhook_id.empty()) policy.mechanisms.webhooks = {webhook_id};
  auto& ids = policy.filters["tunnel_id"];
  for (const auto& t : tunnels) ids.push_back(t.id);
  return policy;
}

// The destination of that id among the account's, or nullopt.
std::optional<cf::WebhookDestination> FindWebhook(const std::vector<cf::WebhookDestination>& all,
                                                  std::string_view id) {
  for (const auto& hook : all) {
    if (hook.id == id) return hook;
  }
  return std::nullopt;
}

// Deletes what a failed save made; a failure here leaves a stray object the operator
// can delete in the dashboard, so it is logged.
void Discard(cf::Client& client, const std::string& policy_id, const std::string& webhook_id) {
  // An empty id means that the save made no such object. The policy goes first because it may name
  // the destination, and a failure there does not stop the second deletion.
  if (!policy_id.empty()) {
    if (auto gone = client.DeleteAlertPolicy(policy_id); !gone) {
      Log("could not delete the new notification policy {}: {}", policy_id, gone.error().text());
    }
  }
  if (!webhook_id.empty()) {
    if (auto gone = client.DeleteWebhookDestination(webhook_id); !gone) {
      Log("could not delete the new webhook destination {}: {}", webhook_id, gone.error().text());
    }
  }
}

// A deletion that also counts as done when the object was already gone.
bool GoneOrDeleted(const Status& deleted) {
  // Counting a missing object as deleted lets Remove be repeated after it stopped halfway, and
  // lets Save replace a destination somebody already deleted.
  return deleted || deleted.error().Is(ErrorKind::kNotFound);
}

}  // namespace

// Answers the trimmed URL, otherwise unchanged, or kInvalid with the URL in the message. It works
// from the outside in: length, scheme and characters, then the authority, then port and host.
Result<std::string> CheckWebhookURL(std::string_view raw) {
  const std::string url = TrimSpace(raw);
  auto refuse = [&] { return Invalid(fmt::format(msg::kCloudAlertBadWebhookUrl, url)); };
  if (url.size() > kMaxWebhookURL || !StartsWithNoCase(url, kHttps) || HasSpaceOrControl(url)) {
    return refuse();
  }
  const size_t end = AuthorityEnd(url);
  std::string_view authority = std::string_view(url).substr(kHttps.size(), end - kHttps.size());
  // No user name or password may stand before the host.
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // A port may be written only as 443. A colon with nothing after it is refused too, as the
    // empty text is not "443".
    if (authority.substr(colon + 1) != "443") return refuse();
    host = authority.substr(0, colon);
  }
  // The host needs a dot, so a single-label name such as localhost is refused.
  if (host.find('.') == std::string_view::npos || !CheckHostname(host)) return refuse();
  return url;
}

// Keeps scheme and host readable and hides the path, query and fragment. Save masks the stored URL
// again and compares it with what the operator sent back, so the result must depend on `url`
// alone.
std::string MaskWebhookURL(std::string_view url) {
  // With another scheme there is no known place where the host ends, so nothing of the URL is
  // shown.
  if (!StartsWithNoCase(url, kHttps)) return url.empty() ? "" : "…";
  const size_t end = AuthorityEnd(url);
  std::string_view authority = url.substr(kHttps.size(), end - kHttps.size());
  // Whatever stands before the last "@" may be a login and is cut off.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out = std::string(kHttps) + std::string(authority);
  const std::string_view rest = url.substr(end);
  if (rest.empty() || rest == "/") return out + std::string(rest);
  out += "/…";
  // The length includes the leading separator: "/in/abcd1234" has 12 bytes and gives "/…1234",
  // while one byte less gives just "/…".
  if (rest.size() >= kMaskShortest) out += rest.substr(rest.size() - kMaskTail);
  return out;
}

// Brings the input into the form Save expects. In the result a webhook_url of nullopt keeps the
// present webhook, "" asks for none, text with "…" is a masked URL for Save to compare, and
// anything else is a checked new URL.
Result<CloudAlertInput> CheckCloudAlertInput(const CloudAlertInput& input) {
  CloudAlertInput out;
  out.enabled = input.enabled;
  for (const auto& raw : input.emails) {
    if (TrimSpace(raw).empty()) continue;
    auto email = CheckEmail(raw);
    if (!email) return std::unexpected(email.error());
    // Duplicates are found in the form CheckEmail returns, and the first one keeps its place.
    if (std::ranges::find(out.emails, *email) == out.emails.end()) {
      out.emails.push_back(std::move(*email));
    }
  }
  // Counted after blanks and duplicates are dropped, so they do not use up the limit.
  if (out.emails.size() > kMaxCloudAlertEmails) {
    return Invalid(fmt::format(msg::kCloudAlertTooManyEmails, kMaxCloudAlertEmails));
  }
  if (input.webhook_url && !TrimSpace(*input.webhook_url).empty()) {
    // The masked URL shown back comes back unchanged when the operator kept it; Save tells.
    const bool masked = input.webhook_url->find("…") != std::string::npos;
    if (masked) {
      out.webhook_url = TrimSpace(*input.webhook_url);
    } else {
      auto url = CheckWebhookURL(*input.webhook_url);
      if (!url) return std::unexpected(url.error());
      out.webhook_url = std::move(*url);
    }
  } else if (input.webhook_url) {
    out.webhook_url = "";
  }
  if (input.webhook_secret.size() > kMaxWebhookSecret) {
    return Invalid(fmt::format(msg::kCloudAlertSecretTooLong, kMaxWebhookSecret));
  }
  // The secret is passed on untrimmed, since spaces may belong to it.
  out.webhook_secret = input.webhook_secret;
  // Keeping a webhook may still leave none when the panel has none; Save checks again.
  if (out.emails.empty() && out.webhook_url && out.webhook_url->empty()) {
    return Invalid(msg::kCloudAlertTargetsRequired);
  }
  return out;
}

// The stored tunnels plus the default tunnel of the settings when it is not among them. That one
// gets an empty name, as only its id is known here.
Result<std::vector<CloudAlertTunnel>> CloudAlerts::PanelTunnels() {
  auto stored = store_.ListTunnels();
  if (!stored) return std::unexpected(stored.error());
  auto settings = store_.GetSettings();
  if (!settings) return std::unexpected(settings.error());
  std::vector<CloudAlertTunnel> out;
  for (const auto& t : *stored) out.push_back({t.id, t.name});
  const std::string& fallback = settings->default_tunnel_id;
  const bool known = std::ranges::any_of(out, [&](const auto& t) { return t.id == fallback; });
  if (!fallback.empty() && !known) out.push_back({fallback, ""});
  return out;
}

// Reads the stored ids first and then asks Cloudflare for the objects behind them. Objects that
// are gone are reported through `drift` in a successful view; other read failures are errors.
Result<CloudAlertView> CloudAlerts::Show() {
  CloudAlertView view;
  auto panel = PanelTunnels();
  if (!panel) return std::unexpected(panel.error());
  view.panel_tunnels = *panel;
  auto kept = store_.GetCloudAlert();
  if (!kept) {
    // Nothing was set up: the view holds only the panel's tunnels, and no Cloudflare client is
    // needed.
    if (kept.error().Is(ErrorKind::kNotFound)) return view;
    return std::unexpected(kept.error());
  }
  view.configured = true;
  view.policy_id = kept->policy_id;
  view.updated_at = kept->updated_at;
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  // Remove stores an empty policy id when it deleted the policy but not the webhook destination.
  if (kept->policy_id.empty()) {
    view.drift = kPolicyMissing;
    return view;
  }
  auto policy = client->GetAlertPolicy(kept->policy_id);
  if (!policy) {
    if (!policy.error().Is(ErrorKind::kNotFound)) {
      return Fail(ExplainAlertFailure(policy.error(), msg::kCloudAlertReadFailed));
    }
    view.drift = kPolicyMissing;
    return view;
  }
  view.name = policy->name;
  view.enabled = policy->enabled;
  view.emails = policy->mechanisms.email;
  for (const auto& id : policy->filters["tunnel_id"]) {
    auto known = std::ranges::find_if(*panel, [&](const auto& t) { return t.id == id; });
    // A tunnel the policy covers but the panel does not know is listed with an empty name.
    view.tunnels.push_back({id, known != panel->end() ? known->name : ""});
  }
  // True when the policy covers other tunnels than the panel has now, whether some are missing or
  // left over.
  view.stale = IDsOf(view.tunnels) != IDsOf(view.panel_tunnels);
  if (kept->webhook_id.empty()) return view;
  view.webhook_id = kept->webhook_id;
  auto hooks = client->ListWebhookDestinations();
  if (!hooks) return Fail(ExplainAlertFailure(hooks.error(), msg::kCloudAlertReadFailed));
  auto hook = FindWebhook(*hooks, kept->webhook_id);
  if (!hook) {
    // The policy's own fields are already filled in, so the view still shows name, emails and
    // tunnels.
    view.drift = kWebhookMissing;
    return view;
  }
  view.webhook_name = hook->name;
  view.webhook_type = hook->type;
  view.webhook_url = MaskWebhookURL(hook->url);
  return view;
}

// Expects input from CheckCloudAlertInput; URLs and emails are not checked again here. The order
// matters: a new destination is made first because the policy needs its id, then the policy is
// written, then the ids are stored, and the replaced destination is deleted last, when the new
// policy no longer names it.
Result<CloudAlertView> CloudAlerts::Save(const CloudAlertInput& input) {
  {
    // Held for the whole read, change and store sequence, so that Save, Remove and RefreshTunnels
    // do not overlap. The block ends before Show, which does not take the lock.
    std::lock_guard lock(mu_);
    auto tunnels = PanelTunnels();
    if (!tunnels) return std::unexpected(tunnels.error());
    if (tunnels->empty()) return Invalid(msg::kCloudAlertNoTunnels);
    auto kept = store_.GetCloudAlert();
    // No stored row is the normal first save; `old` then has empty ids and both objects are
    // treated as new.
    if (!kept && !kept.error().Is(ErrorKind::kNotFound)) return std::unexpected(kept.error());
    const store::CloudAlert old = kept ? *kept : store::CloudAlert{};
    auto client = CloudflareClient(store_);
    if (!client) return std::unexpected(client.error());

    // Which destination the policy names: the kept one, none, or a new one.
    std::string webhook_id;
    // Taken when the webhook is to be kept, either by leaving the URL out or by sending its masked
    // form back.
    if (!old.webhook_id.empty() && (!input.webhook_url || input.webhook_url->contains("…"))) {
      auto hooks = client->ListWebhookDestinations();
      if (!hooks) return Fail(ExplainAlertFailure(hooks.error(), msg::kCloudAlertWebhookFailed));
      auto hook = FindWebhook(*hooks, old.webhook_id);
      // A masked URL other than the kept one's is no URL the operator can mean.
      if (input.webhook_url && (!hook || MaskWebhookURL(hook->url) != *input.webhook_url)) {
        return Invalid(fmt::format(msg::kCloudAlertBadWebhookUrl, *input.webhook_url));
      }
      if (hook) webhook_id = old.webhook_id;  // gone behind the panel's back: dropped
    } else if (input.webhook_url && input.webhook_url->contains("…")) {
      // A masked URL while no webhook is kept has nothing it could stand for.
      return Invalid(fmt::format(msg::kCloudAlertBadWebhookUrl, *input.webhook_url));
    }
    std::string new_webhook_id;
    if (input.webhook_url && !input.webhook_url->empty() && !input.webhook_url->contains("…")) {
      auto made = client->CreateWebhookDestination(kCloudAlertName, *input.webhook_url,
                                                   input.webhook_secret);
      if (!made) return Fail(ExplainAlertFailure(made.error(), msg::kCloudAlertWebhookFailed));
      // new_webhook_id is set only here, so Discard deletes a destination this call made and not
      // one kept from before.
      new_webhook_id = webhook_id = *made;
    }
    // Leaving here needs no Discard: had a destination been made, webhook_id would not be empty.
    if (input.emails.empty() && webhook_id.empty()) {
      return Invalid(msg::kCloudAlertTargetsRequired);
    }

    const cf::AlertPolicy policy = AlertPolicyFor(*tunnels, input.emails, webhook_id, input.enabled);
    std::string policy_id = old.policy_id;
    // Stays empty when an existing policy is updated, so a failed save does not delete that one.
    std::string new_policy_id;
    if (!policy_id.empty()) {
      auto updated = client->UpdateAlertPolicy(policy_id, policy);
      if (!updated && !updated.error().Is(ErrorKind::kNotFound)) {
        Discard(*client, "", new_webhook_id);
        return Fail(ExplainAlertFailure(updated.error(), msg::kCloudAlertPolicyFailed));
      }
      if (!updated) policy_id.clear();  // deleted behind the panel's back: made anew below
    }
    if (policy_id.empty()) {
      auto created = client->CreateAlertPolicy(policy);
      if (!created) {
        Discard(*client, "", new_webhook_id);
        return Fail(ExplainAlertFailure(created.error(), msg::kCloudAlertPolicyFailed));
      }
      policy_id = new_policy_id = *created;
    }
    if (auto saved = store_.SaveCloudAlert({policy_id, webhook_id, ""}); !saved) {
      Discard(*client, new_policy_id, new_webhook_id);
      return Fail(Error::Wrap(msg::kCloudAlertStoreFailed, saved.error()));
    }
    // Also true when the webhook was removed or had vanished, as webhook_id is empty then. A
    // failed deletion is only logged, because the new settings are already stored.
    if (!old.webhook_id.empty() && old.webhook_id != webhook_id) {
      if (auto gone = client->DeleteWebhookDestination(old.webhook_id); !GoneOrDeleted(gone)) {
        Log("could not delete the replaced webhook destination {}: {}", old.webhook_id,
            gone.error().text());
      }
    }
    Log("saved the Cloudflare notification policy {} for {} tunnel(s)", policy_id,
        tunnels->size());
  }
  return Show();
}

// Deletes the policy, then the destination, then the stored row. The row goes last because it
// holds the ids another try needs. With nothing stored it succeeds at once.
Status CloudAlerts::Remove() {
  std::lock_guard lock(mu_);
  auto kept = store_.GetCloudAlert();
  if (!kept && kept.error().Is(ErrorKind::kNotFound)) return {};
  if (!kept) return std::unexpected(kept.error());
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  if (!kept->policy_id.empty()) {
    if (auto gone = client->DeleteAlertPolicy(kept->policy_id); !GoneOrDeleted(gone)) {
      return Fail(ExplainAlertFailure(gone.error(), msg::kCloudAlertRemoveFailed));
    }
  }
  if (!kept->webhook_id.empty()) {
    if (auto gone = client->DeleteWebhookDestination(kept->webhook_id); !GoneOrDeleted(gone)) {
      // The policy is gone; the destination is kept so that another try deletes it.
      (void)store_.SaveCloudAlert({"", kept->webhook_id, ""});
      return Fail(ExplainAlertFailure(gone.error(), msg::kCloudAlertRemoveFailed));
    }
  }
  if (auto dropped = store_.DeleteCloudAlert(); !dropped) return dropped;
  Log("removed the Cloudflare notification policy {}", kept->policy_id);
  return {};
}

// Best effort: it returns nothing, and failures to read or update the policy are only logged. Only
// the tunnel filter is changed; name, emails and webhook go back as they were read.
void CloudAlerts::RefreshTunnels() {
  std::lock_guard lock(mu_);
  auto kept = store_.GetCloudAlert();
  if (!kept || kept->policy_id.empty()) return;
  auto tunnels = PanelTunnels();
  auto client = CloudflareClient(store_);
  // With no tunnels the policy is left alone instead of being given an empty filter.
  if (!tunnels || tunnels->empty() || !client) return;
  auto policy = client->GetAlertPolicy(kept->policy_id);
  if (!policy) {
    Log("could not read the notification policy to refresh its tunnels: {}",
        policy.error().text());
    return;
  }
  std::vector<CloudAlertTunnel> covered;
  for (const auto& id : policy->filters["tunnel_id"]) covered.push_back({id, ""});
  // Nothing is written when the same tunnels are covered, so repeated calls cost one read.
  if (IDsOf(covered) == IDsOf(*tunnels)) return;
  auto& ids = policy->filters["tunnel_id"];
  ids.clear();
  for (const auto& t : *tunnels) ids.push_back(t.id);
  if (auto updated = client->UpdateAlertPolicy(kept->policy_id, *policy); !updated) {
    Log("could not refresh the tunnels of the notification policy: {}", updated.error().text());
    return;
  }
  Log("the notification policy now covers {} tunnel(s)", tunnels->size());
}

}  // namespace qv::publish
