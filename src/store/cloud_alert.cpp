// The panel's notification policy at Cloudflare: its ids, kept as one kv document.
#include "core/json.h"
#include "core/timestamp.h"
#include "store/query.h"

namespace qv::store {

namespace {

constexpr char kCloudAlertKey[] = "cloudflare_alert";

// A member that is missing or not a string reads as "", so an incomplete document still loads.
std::string CloudAlertText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An error from GetKV is passed on, even when nothing was saved, where GetDockerSettings answers
// with defaults. With exceptions off, broken text parses to a discarded value, which is not an
// object, so it fails the same check as valid JSON like [].
Result<CloudAlert> Store::GetCloudAlert() {
  auto doc = GetKV(kCloudAlertKey);
  if (!doc) return std::unexpected(doc.error());
  Json j = Json::parse(*doc, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(std::string("decode ") + kCloudAlertKey + ": invalid JSON");
  return CloudAlert{CloudAlertText(j, "policy_id"), CloudAlertText(j, "webhook_id"),
                    CloudAlertText(j, "updated_at")};
}

// The stored time is taken from the clock here; alert.updated_at is ignored.
Status Store::SaveCloudAlert(const CloudAlert& alert) {
  OrderedJson doc = {{"policy_id", alert.policy_id},
                     {"webhook_id", alert.webhook_id},
                     {"updated_at", NowTimestamp()}};
  return SetKV(kCloudAlertKey, EncodeJson(doc));
}

Status Store::DeleteCloudAlert() {
  return Execute("DELETE FROM kv WHERE key = ?", std::string_view(kCloudAlertKey));
}

}  // namespace qv::store
