// Publishing: what happens at Cloudflare and in the store when a mapping is created,
// changed, switched on or off, or deleted, and the default tunnel whose ingress list
// carries the mappings.
//
// A mapping is published in one order, never rolled back: its CNAME record (when
// enabled), then the store, then the ingress list of its tunnel rebuilt from the store.
// A failure stops at the step that failed and says which, so a retry completes the rest.
// Hostnames passed in are in normal form (NormaliseHostname). A mapping behind a login
// (Protector) keeps it when switched off, carries it along when renamed and loses it when
// deleted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cf/client.h"
#include "core/error.h"
#include "publish/protector.h"
#include "store/store.h"

namespace qv::publish {

// A Cloudflare client from the stored credential; discovers and writes back a missing
// account id. Fails with "请先配置 API Token（凭证管理）" without a token.
[[nodiscard]] Result<cf::Client> CloudflareClient(store::Store& store);

// Thread-safe: concurrent publications of different mappings are safe; uploads of one
// tunnel's ingress list run one at a time, and the default tunnel is made once.
class Publisher {
 public:
  explicit Publisher(store::Store& store) : store_(store), protector_(store) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes a new mapping (m.id is ignored): resolves its domain (from the hostname
  // when m.domain_id is 0) and tunnel (the default one when m.tunnel_id is empty,
  // creating it on first use), writes the CNAME when m.enabled, stores it, uploads the
  // ingress list. The stored mapping; a hostname already stored fails as kDuplicate.
  [[nodiscard]] Result<store::Mapping> Create(store::Mapping m);
  // Publishes the changed mapping `m` (by id) the same way. Switching it off deletes
  // its CNAME record (best effort) and leaves it out of the ingress list; switching it
  // on writes the record again. A protected mapping given a new hostname has its Access
  // application cover the new name before anything else changes (failing with
  // "登录保护随主机名迁移失败: …" when it cannot), and the new name only once published.
  [[nodiscard]] Result<store::Mapping> Update(store::Mapping m);
  // Deletes the mapping's CNAME (best effort), the mapping, and re-uploads its tunnel's
  // ingress list (best effort), then its Access application and policy (best effort).
  // Without a credential only the stored mapping (and its stored protection) goes.
  [[nodiscard]] Status Delete(const store::Mapping& m);

  // The default tunnel: the stored one, else adopted by id, else created in the account
  // with a catch-all ingress list. Concurrent first calls create one tunnel.
  [[nodiscard]] Result<store::Tunnel> EnsureDefaultTunnel(cf::Client& client);
  // An explicit tunnel id (stored, or fetched and stored), or the default when blank.
  [[nodiscard]] Result<store::Tunnel> ResolveTunnel(cf::Client& client, std::string_view id);
  // Rebuilds the tunnel's ingress list from the stored enabled mappings and uploads it.
  // Runs one at a time per tunnel, so the last upload always reflects the store.
  [[nodiscard]] Status SyncIngress(cf::Client& client, const std::string& tunnel_id);

  // Publishes mappings already stored together (an import): the CNAME records of their
  // zones written (enabled) or removed (disabled) a few at a time, their record ids stored
  // in one transaction, then one ingress upload per tunnel they use, whatever their
  // number. Tunnel ids must be resolved. Answers, by mapping id, the DNS step that failed
  // for a mapping (it stays stored; saving it again retries); fails as a whole without a
  // client or when an ingress upload fails.
  [[nodiscard]] Result<std::map<int64_t, std::string>> PublishStored(
      const std::vector<int64_t>& mapping_ids);

  // The logins in front of mappings.
  Protector& protection() { return protector_; }

  // The zone of the longest bound domain that `hostname` belongs to.
  [[nodiscard]] Result<std::string> ZoneIDForHostname(std::string_view hostname);
  // `domain_id` when that domain is bound and `hostname` belongs to it; else a failure
  // that tells the operator what to choose.
  [[nodiscard]] Result<int64_t> RequireBoundDomain(int64_t domain_id, std::string_view hostname);

 private:
  [[nodiscard]] Result<store::Mapping> Publish(bool create, store::Mapping m);
  [[nodiscard]] Result<int64_t> DomainIDForHostname(std::string_view hostname);
  std::shared_ptr<std::mutex> IngressMutex(const std::string& tunnel_id);

  store::Store& store_;
  Protector protector_;
  std::mutex default_tunnel_mu_;  // held while the default tunnel is found or created
  std::mutex ingress_mu_;         // guards ingress_locks_
  // One lock per tunnel, held from reading the mappings to the end of the upload.
  std::map<std::string, std::shared_ptr<std::mutex>> ingress_locks_;
};

}  // namespace qv::publish
