// The login in front of a mapping's hostname: a Cloudflare Access self-hosted application
// for exactly that hostname, letting in only those its reusable policy allows, who sign in
// with a one-time PIN sent to their address.
//
// Order, so that no hostname is ever left open by mistake and nothing half-made stays:
//   - on: the account's one-time-PIN identity provider (made when missing), the policy
//     (decision "allow", never "bypass"), then the application naming it; when the
//     application cannot be made the new policy is deleted again, and when the store
//     cannot keep them both are;
//   - change: both replaced with whole bodies; one the account no longer has is made anew;
//   - off: the application, then the policy unless another application still uses it;
//   - mapping renamed (WidenTo before publishing, NarrowTo after): the application covers
//     both names while the new one goes live, then the new one only;
//   - mapping deleted (Remove, after its hostname went): application, then policy.
// A refusal for lack of permission names the permission the token needs: "Access: Apps
// and Policies Write", or for the identity provider "Access: Organizations, Identity
// Providers, and Groups Write".
//
// Thread-safe. Each mapping's protection changes under a lock of its own, so two
// operators turning it on at once make one application and one policy; the identity
// provider is looked for and made by one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "cf/client.h"
#include "core/error.h"
#include "publish/protection_rules.h"
#include "store/store.h"

namespace qv::publish {

class Protector {
 public:
  explicit Protector(store::Store& store) : store_(store) {}
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Turns the login on for the mapping, or changes it, with `rules` already checked
  // (CheckProtectionRules). The stored protection; kNotFound when there is no such mapping,
  // the Cloudflare failure otherwise (with nothing new left behind).
  [[nodiscard]] Result<store::Protection> Protect(int64_t mapping_id, const ProtectionRules& rules);
  // Turns the login off. Succeeds when the mapping had none.
  [[nodiscard]] Status Unprotect(int64_t mapping_id);
  // Makes the application and policy at Cloudflare match the stored protection again
  // (repair of drift): replaced where they differ, made anew where they went.
  [[nodiscard]] Status Restore(cf::Client& client, int64_t mapping_id);

  // --- For the publisher, which holds Lock(mapping id) around each ---
  [[nodiscard]] std::unique_lock<std::mutex> Lock(int64_t mapping_id);
  // The application covers `hostname` besides what it covers now, and names it as its
  // domain. Succeeds when the application went missing (drift reports that).
  [[nodiscard]] Status WidenTo(cf::Client& client, const store::Protection& p,
                               std::string_view hostname);
  // The application covers `hostname` only.
  [[nodiscard]] Status NarrowTo(cf::Client& client, const store::Protection& p,
                                std::string_view hostname);
  // Deletes the application, then the policy unless still used; failures are logged.
  void Remove(cf::Client& client, const store::Protection& p);

 private:
  // Protect's work, with the mapping's lock held. `existing` may be null.
  [[nodiscard]] Result<store::Protection> Apply(cf::Client& client, const store::Mapping& m,
                                                const ProtectionRules& rules,
                                                const store::Protection* existing);
  // The id of the account's one-time-PIN identity provider, made when missing.
  [[nodiscard]] Result<std::string> EnsureOneTimePin(cf::Client& client);
  // The stored application with its domain and destinations set by `change`, written back.
  template <class Change>
  [[nodiscard]] Status RewriteApp(cf::Client& client, const store::Protection& p, Change change);

  store::Store& store_;
  std::mutex locks_mu_;  // guards locks_
  // One lock per mapping, held for the whole of a change of its protection.
  std::map<int64_t, std::shared_ptr<std::mutex>> locks_;
  std::mutex otp_mu_;  // held while the identity provider is looked for and made
};

}  // namespace qv::publish
