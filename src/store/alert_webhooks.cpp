// Alert webhooks: where the panel posts its own alerts, and how the last post went.
#include "store/record_json.h"
#include "store/query.h"

namespace qv::store {

namespace {

// WebhookRow reads these columns by position, so a column added, dropped or moved here needs the
// same change there. The trailing space lets callers append their WHERE or ORDER BY directly.
constexpr char kWebhookColumns[] =
    "SELECT id, name, preset, url, params, events, created_at, last_at, last_status, "
    "last_error FROM alert_webhooks ";

// `events` is a single text column: StringListOf unpacks it here, and StringListText packs it for
// the insert and the update.
AlertWebhook WebhookRow(Statement& s) {
  return AlertWebhook{s.Int(0),  s.Text(1), s.Text(2), s.Text(3),
                      s.Text(4), StringListOf(s.Text(5)),
                      s.Text(6), s.Text(7), s.Int(8),  s.Text(9)};
}

}  // namespace

Result<int64_t> Store::CreateAlertWebhook(const AlertWebhook& hook) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto insert = PrepareBound(
      "INSERT INTO alert_webhooks(name, preset, url, params, events, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?)",
      hook.name, hook.preset, hook.url, hook.params, StringListText(hook.events), hook.created_at);
  if (!insert) return std::unexpected(insert.error());
  if (auto ran = insert->Run(); !ran) return std::unexpected(ran.error());
  // Still under the lock taken at the top: the id belongs to the connection's latest insert, so
  // another insert slipping in between would hand back the wrong one.
  return db_->LastInsertId();
}

Result<std::vector<AlertWebhook>> Store::ListAlertWebhooks() {
  return SelectAll(std::string(kWebhookColumns) + "ORDER BY id", WebhookRow);
}

Result<AlertWebhook> Store::GetAlertWebhook(int64_t id) {
  return SelectOne(std::string(kWebhookColumns) + "WHERE id = ?", WebhookRow, id);
}

// Leaves created_at and the last_* columns alone, so editing a webhook keeps the outcome of its
// latest delivery.
Status Store::UpdateAlertWebhook(const AlertWebhook& hook) {
  return ExecuteOnRow(
      "UPDATE alert_webhooks SET name = ?, preset = ?, url = ?, params = ?, events = ? "
      "WHERE id = ?",
      hook.name, hook.preset, hook.url, hook.params, StringListText(hook.events), hook.id);
}

Status Store::DeleteAlertWebhook(int64_t id) {
  return ExecuteOnRow("DELETE FROM alert_webhooks WHERE id = ?", id);
}

// Overwrites the previous outcome, so one delivery is kept per webhook. It touches none of the
// columns UpdateAlertWebhook sets, so neither undoes the other.
Status Store::RecordAlertDelivery(int64_t id, const std::string& at, int64_t status,
                                  const std::string& error) {
  return ExecuteOnRow(
      "UPDATE alert_webhooks SET last_at = ?, last_status = ?, last_error = ? WHERE id = ?", at,
      status, error, id);
}

}  // namespace qv::store
