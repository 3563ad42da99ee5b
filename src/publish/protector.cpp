// The Access application and reusable policy of a protected mapping, made, changed and
// removed in the order that never leaves a hostname open by mistake.
#include "publish/protector.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/log.h"
#include "core/messages.h"
#include "publish/publisher.h"

namespace qv::publish {

namespace {

constexpr std::string_view kOneTimePin = "onetimepin";

// `e` as the operator should read it: a refusal for lack of permission names the
// permission (`permission_text`), anything else gets `prefix`. The kinds of `e` stay.
Error Explain(const Error& e, std::string_view prefix,
              std::string_view permission_text = msg::kAccessAppsPermissionMissing) {
  if (e.Is(ErrorKind::kNotPermitted)) return Error::WrapText(std::string(permission_text), e);
  return Error::Wrap(prefix, e);
}

// Include entries are alternatives: a visitor who matches one of them gets in. Two addresses and
// one domain make three entries.
cf::AccessPolicy PolicyFor(std::string_view hostname, const ProtectionRules& rules) {
  cf::AccessPolicy policy;
  policy.name = fmt::format("Quorvane: {}", hostname);
  policy.decision = "allow";
  for (const auto& email : rules.emails) policy.include.push_back({"email", email});
  for (const auto& domain : rules.domains) policy.include.push_back({"email_domain", domain});
  policy.session_duration = rules.session_duration;
  return policy;
}

// Used for creating and for updating alike. The body names a single destination, whatever WidenTo
// may have added to the application before.
cf::AccessApp AppFor(std::string_view hostname, const ProtectionRules& rules,
                     const std::string& otp_id, const std::string& policy_id) {
  cf::AccessApp app;
  app.name = std::string(hostname);
  app.domain = std::string(hostname);
  app.type = "self_hosted";
  app.destinations = {{"public", std::string(hostname)}};
  app.session_duration = rules.session_duration;
  // The one-time PIN only, straight to its form: no chooser of other providers.
  app.allowed_idps = {otp_id};
  app.auto_redirect_to_identity = true;
  app.app_launcher_visible = false;
  app.policies = {{policy_id, 1}};
  return app;
}

// Turns the stored record back into rules, so that Restore can go through Apply like a fresh
// request.
ProtectionRules RulesOf(const store::Protection& p) {
  return {p.emails, p.domains, p.session_duration};
}

}  // namespace

// One mutex per mapping: work on the same mapping waits in line while other mappings go on. The
// caller holds the returned lock for its whole operation. The mutex is not recursive, so whatever
// runs under it, such as Apply, must not call Lock for the same mapping again.
std::unique_lock<std::mutex> Protector::Lock(int64_t mapping_id) {
  std::shared_ptr<std::mutex> mu;
  {
    // Guards the map only and is released before the wait below; otherwise one slow operation
    // would block the locks of all mappings.
    std::lock_guard guard(locks_mu_);
    auto& slot = locks_[mapping_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // The map keeps the mutex alive for as long as the panel runs.
  return std::unique_lock(*mu);
}

// Lists and creates under a mutex of its own, because callers for different mappings hold
// different locks: two first protections at once could otherwise both find no provider and both
// create one.
Result<std::string> Protector::EnsureOneTimePin(cf::Client& client) {
  std::lock_guard lock(otp_mu_);
  auto providers = client.ListIdentityProviders();
  if (!providers) {
    return Fail(Explain(providers.error(), msg::kProtectionIdpFailed,
                        msg::kAccessIdpPermissionMissing));
  }
  for (const auto& idp : *providers) {
    if (idp.type == kOneTimePin && !idp.id.empty()) return idp.id;
  }
  auto created = client.CreateOneTimePinProvider();
  if (!created) {
    return Fail(
        Explain(created.error(), msg::kProtectionIdpFailed, msg::kAccessIdpPermissionMissing));
  }
  Log("turned on one-time PIN login for the account's Access");
  return created->id;
}

// Expects rules in the form CheckProtectionRules returns; they are sent and stored unchanged. The
// stored protection is read under the lock, so a concurrent Unprotect of this mapping cannot
// remove the objects between that read and Apply.
Result<store::Protection> Protector::Protect(int64_t mapping_id, const ProtectionRules& rules) {
  auto lock = Lock(mapping_id);
  auto mapping = store_.GetMapping(mapping_id);
  if (!mapping) return std::unexpected(mapping.error());
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  auto existing = store_.GetProtection(mapping_id);
  if (!existing && !existing.error().Is(ErrorKind::kNotFound)) {
    return std::unexpected(existing.error());
  }
  // A mapping without protection is the normal first case and reaches Apply as nullptr, which
  // makes it create both objects.
  return Apply(*client, *mapping, rules, existing ? &*existing : nullptr);
}

// The one path for a first protection, a change and a repair; the caller holds the mapping's lock.
// Each object is updated when its id is stored and created when there is no id or Cloudflare no
// longer has it. On failure only what this call created is deleted again; objects that existed
// before stay.
Result<store::Protection> Protector::Apply(cf::Client& client, const store::Mapping& m,
                                           const ProtectionRules& rules,
                                           const store::Protection* existing) {
  auto otp = EnsureOneTimePin(client);
  if (!otp) return std::unexpected(otp.error());

  // The policy first: an application without one lets nobody in.
  const cf::AccessPolicy policy = PolicyFor(m.hostname, rules);
  std::string policy_id = existing != nullptr ? existing->policy_id : "";
  bool made_policy = false;
  if (!policy_id.empty()) {
    auto updated = client.UpdateAccessPolicy(policy_id, policy);
    if (!updated && !updated.error().Is(ErrorKind::kNotFound)) {
      return Fail(Explain(updated.error(), msg::kProtectionPolicyFailed));
    }
    if (!updated) policy_id.clear();  // deleted behind the panel's back: made anew below
  }
  if (policy_id.empty()) {
    auto created = client.CreateAccessPolicy(policy);
    if (!created) return Fail(Explain(created.error(), msg::kProtectionPolicyFailed));
    policy_id = created->id;
    made_policy = true;
  }
  // Captures by reference, so it sees policy_id and made_policy as they are when it runs. The
  // result of the deletion is dropped so that the caller gets the error that led here.
  auto drop_new_policy = [&] {
    if (made_policy) (void)client.DeleteAccessPolicy(policy_id);
  };

  const cf::AccessApp app = AppFor(m.hostname, rules, *otp, policy_id);
  std::string app_id = existing != nullptr ? existing->app_id : "";
  bool made_app = false;
  if (!app_id.empty()) {
    auto updated = client.UpdateAccessApp(app_id, app);
    if (!updated && !updated.error().Is(ErrorKind::kNotFound)) {
      drop_new_policy();
      return Fail(Explain(updated.error(), msg::kProtectionAppFailed));
    }
    // Gone at Cloudflare: the block below makes a new application, and its new id replaces the
    // stored one.
    if (!updated) app_id.clear();
  }
  if (app_id.empty()) {
    auto created = client.CreateAccessApp(app);
    if (!created) {
      drop_new_policy();
      return Fail(Explain(created.error(), msg::kProtectionAppFailed));
    }
    app_id = created->id;
    made_app = true;
  }

  store::Protection p{m.id, app_id, policy_id, rules.emails, rules.domains,
                      rules.session_duration, ""};
  if (auto saved = store_.SaveProtection(p); !saved) {
    // The application goes first because it refers to the policy.
    if (made_app) (void)client.DeleteAccessApp(app_id);
    drop_new_policy();
    return Fail(Error::Wrap(msg::kProtectionStoreFailed, saved.error()));
  }
  // Read back instead of returning `p`, whose last field is left empty here.
  return store_.GetProtection(m.id);
}

// The stored ids go last, so a failure on the way can be retried. If the application was deleted
// but reading the policy failed, the next call gets not found for the application, counts that as
// done and carries on with the policy.
Status Protector::Unprotect(int64_t mapping_id) {
  auto lock = Lock(mapping_id);
  auto existing = store_.GetProtection(mapping_id);
  if (!existing) {
    if (existing.error().Is(ErrorKind::kNotFound)) return {};
    return std::unexpected(existing.error());
  }
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  const store::Protection& p = *existing;
  if (auto deleted = client->DeleteAccessApp(p.app_id);
      !deleted && !deleted.error().Is(ErrorKind::kNotFound)) {
    return Fail(Explain(deleted.error(), msg::kProtectionRemoveFailed));
  }
  // A fresh read: the count no longer includes the application just deleted.
  auto policy = client->GetAccessPolicy(p.policy_id);
  if (!policy && !policy.error().Is(ErrorKind::kNotFound)) {
    return Fail(Explain(policy.error(), msg::kProtectionPolicyRemoveFailed));
  }
  // A policy that other applications still use stays at Cloudflare; the panel's record is deleted
  // all the same.
  if (policy && policy->app_count == 0) {
    if (auto deleted = client->DeleteAccessPolicy(p.policy_id);
        !deleted && !deleted.error().Is(ErrorKind::kNotFound)) {
      return Fail(Explain(deleted.error(), msg::kProtectionPolicyRemoveFailed));
    }
  }
  return store_.DeleteProtection(mapping_id);
}

// Puts the protection back as the store describes it: surviving objects are overwritten, missing
// ones made anew and their ids saved. Unlike Unprotect, it returns an error when the mapping has
// no stored protection.
Status Protector::Restore(cf::Client& client, int64_t mapping_id) {
  auto lock = Lock(mapping_id);
  auto p = store_.GetProtection(mapping_id);
  if (!p) return std::unexpected(p.error());
  auto mapping = store_.GetMapping(mapping_id);
  if (!mapping) return std::unexpected(mapping.error());
  auto applied = Apply(client, *mapping, RulesOf(*p), &*p);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

// Reads the application, lets `change` edit it and sends it back, so the fields `change` leaves
// alone return as they were read. A missing application counts as success, since there is nothing
// to adjust. Takes no mapping lock.
template <class Change>
Status Protector::RewriteApp(cf::Client& client, const store::Protection& p, Change change) {
  auto app = client.GetAccessApp(p.app_id);
  if (!app) {
    if (app.error().Is(ErrorKind::kNotFound)) return {};
    return Fail(Explain(app.error(), msg::kProtectionFollowFailed));
  }
  change(*app);
  if (auto updated = client.UpdateAccessApp(p.app_id, *app); !updated) {
    return Fail(Explain(updated.error(), msg::kProtectionFollowFailed));
  }
  return {};
}

// Adds the hostname beside those already covered. With NarrowTo this lets a hostname move without
// a gap: widen from a.example.com to b.example.com, switch over, then narrow to b.example.com.
Status Protector::WidenTo(cf::Client& client, const store::Protection& p,
                          std::string_view hostname) {
  return RewriteApp(client, p, [&](cf::AccessApp& app) {
    const cf::AccessDestination added{"public", std::string(hostname)};
    // Keeps a repeated call from listing the same destination twice.
    if (std::ranges::find(app.destinations, added) == app.destinations.end()) {
      app.destinations.push_back(added);
    }
    app.domain = std::string(hostname);
    app.name = std::string(hostname);
  });
}

// Leaves this hostname as the only destination, dropping the others. Given the old name, it undoes
// a WidenTo, since the domain and name are set back as well.
Status Protector::NarrowTo(cf::Client& client, const store::Protection& p,
                           std::string_view hostname) {
  return RewriteApp(client, p, [&](cf::AccessApp& app) {
    app.destinations = {{"public", std::string(hostname)}};
    app.domain = std::string(hostname);
    app.name = std::string(hostname);
  });
}

// Cleans up at Cloudflare as far as it can: failed deletions are logged, not returned, and the
// stored record is left to the caller.
void Protector::Remove(cf::Client& client, const store::Protection& p) {
  if (auto deleted = client.DeleteAccessApp(p.app_id);
      !deleted && !deleted.error().Is(ErrorKind::kNotFound)) {
    Log("deleting Access application {} failed: {}", p.app_id, deleted.error().text());
    return;  // the policy stays while an application may still use it
  }
  auto policy = client.GetAccessPolicy(p.policy_id);
  // When the policy cannot be read, its use is unknown, so it is left in place just like one still
  // in use.
  if (!policy || policy->app_count > 0) return;
  if (auto deleted = client.DeleteAccessPolicy(p.policy_id); !deleted) {
    Log("deleting Access policy {} failed: {}", p.policy_id, deleted.error().text());
  }
}

}  // namespace qv::publish
