// The notification policy the panel keeps at Cloudflare for the health of its tunnels: an
// alert of type "tunnel_health_event" filtered to the panel's tunnels (the managed ones
// and the default one), mailed to the operator's addresses and/or posted to one webhook
// destination the panel registers for it. Cloudflare sends these alerts itself, so they
// arrive even when this machine is off.
//
// The store keeps only the two ids (store::CloudAlert); what the policy says is always read
// from Cloudflare. No "new_status" filter is sent: the accepted values are not documented,
// and without it every change of a tunnel's health is reported.
//
// Order, so that nothing half-made stays at Cloudflare:
//   - save: a new webhook destination first (when the URL changed), then the policy
//     (replaced with a whole body; made anew when it went missing), then the store; when
//     the policy cannot be written the new destination is deleted again, and when the
//     store cannot keep the ids both new objects are; the replaced destination goes last;
//   - remove: the policy, then the destination, then the stored ids.
// A refusal for lack of permission names the permission to add: "Notifications Write".
//
// The tunnels a policy covers are those of the panel when it was saved. Creating or
// deleting a tunnel through the panel refreshes the filter (RefreshTunnels); a tunnel the
// panel learns of otherwise (the default tunnel made with the first mapping, an import)
// shows as "stale" until the operator saves again.
//
// Thread-safe: changes run one at a time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace qv::publish {

// The policy's and the destination's name at Cloudflare, as the dashboard and the alert
// mails show it. English, as Cloudflare's own texts around it are.
inline constexpr std::string_view kCloudAlertName = "Quorvane: tunnel health";
inline constexpr std::string_view kTunnelHealthAlert = "tunnel_health_event";
// A handful of people; a longer list belongs in a mailing list of its own.
inline constexpr size_t kMaxCloudAlertEmails = 10;
inline constexpr size_t kMaxWebhookURL = 2048;
inline constexpr size_t kMaxWebhookSecret = 256;

struct CloudAlertInput {
  std::vector<std::string> emails;
  // nullopt: keep the panel's destination as it is (also when the masked URL shown comes
  // back unchanged); "": no webhook; otherwise the URL of a new destination.
  std::optional<std::string> webhook_url;
  std::string webhook_secret;  // sent with a new destination only
  bool enabled = true;
};

struct CloudAlertTunnel {
  std::string id;
  std::string name;  // "" when the panel does not know the tunnel
};

// The policy as Cloudflare has it, for the console.
struct CloudAlertView {
  bool configured = false;  // the panel keeps a policy
  std::string policy_id;
  std::string name;
  bool enabled = false;
  std::vector<std::string> emails;
  std::string webhook_id;
  std::string webhook_name;
  std::string webhook_type;
  std::string webhook_url;  // masked (MaskWebhookURL)
  std::vector<CloudAlertTunnel> tunnels;        // those the policy covers
  std::vector<CloudAlertTunnel> panel_tunnels;  // the panel's tunnels now
  bool stale = false;  // the two lists above differ
  // "" when all is in place; "policy_missing" when the policy went behind the panel's back,
  // "webhook_missing" when its destination did.
  std::string drift;
  std::string updated_at;
};

// The input in its kept form, or a refusal (kInvalid) naming the first bad entry:
// addresses as CheckEmail keeps them, duplicates dropped, at most kMaxCloudAlertEmails;
// a new webhook URL trimmed and as CheckWebhookURL takes it; at least one address or a
// webhook (kept or new).
[[nodiscard]] Result<CloudAlertInput> CheckCloudAlertInput(const CloudAlertInput& input);

// A webhook URL Cloudflare can post to: "https://", a public host name (at least two
// labels, not an address), port 443 or none, no user name or password, no spaces,
// at most kMaxWebhookURL bytes. Plain HTTP is refused: the URL often carries the
// receiver's secret, and Cloudflare posts only to ports 80 and 443 anyway.
[[nodiscard]] Result<std::string> CheckWebhookURL(std::string_view url);

// The URL as the console shows it: scheme and host, then "/…" and the last four
// characters of the rest when it is long enough to hide anything ("/…" alone otherwise).
// Secrets in the path or query are never shown back in full.
std::string MaskWebhookURL(std::string_view url);

class CloudAlerts {
 public:
  // `store` must outlive this.
  explicit CloudAlerts(store::Store& store) : store_(store) {}
  CloudAlerts(const CloudAlerts&) = delete;
  CloudAlerts& operator=(const CloudAlerts&) = delete;

  // The policy as Cloudflare has it. Asks Cloudflare only when the panel keeps one.
  [[nodiscard]] Result<CloudAlertView> Show();
  // Creates or changes the policy with `input` already checked; answers as Show.
  // Refused (kInvalid) when the panel has no tunnel yet.
  [[nodiscard]] Result<CloudAlertView> Save(const CloudAlertInput& input);
  // Deletes the policy and the panel's destination; succeeds when there is none.
  [[nodiscard]] Status Remove();
  // Points the policy's tunnel filter at the panel's tunnels now. Nothing when the panel
  // keeps no policy or it already covers exactly those; failures are logged, not returned.
  void RefreshTunnels();

 private:
  [[nodiscard]] Result<std::vector<CloudAlertTunnel>> PanelTunnels();

  store::Store& store_;
  std::mutex mu_;  // held for the whole of a change
};

}  // namespace qv::publish
