/*
 * Joins three parts: health rounds pass through services_, which decides what changed, connector
 * changes arrive from the watch's thread, and both become alerts handed to sender_. Test alerts go
 * to the sender directly, without either source. One clock, taken from the sender's options,
 * stamps all of them.
 */
#include "alerts/alert_center.h"

#include <fmt/core.h>

#include "core/messages.h"
#include "store/store.h"

namespace qv::alerts {

// The probe is copied into watch_, not moved, because watch_connector_ still tests it afterwards.
AlertCenter::AlertCenter(store::Store& store, Options options)
    : store_(store),
      clock_(options.sender.clock),
      sender_(store, options.sender),
      watch_(options.connector_running,
             [this](bool running) { ConnectorChanged(running); },
             options.connector_interval),
      watch_connector_(static_cast<bool>(options.connector_running)) {}

void AlertCenter::TakeRound(const std::vector<insight::RoundResult>& round) {
  std::vector<ServiceChange> changes;
  {
    // The lock covers only the decision; the store lookups and sending below run without it.
    std::lock_guard lock(rounds_mu_);
    changes = services_.Take(round, clock_());
  }
  for (const auto& change : changes) {
    auto mapping = store_.GetMapping(change.mapping_id);
    if (!mapping) continue;  // deleted since the check
    Alert alert;
    alert.mapping_id = change.mapping_id;
    alert.hostname = mapping->hostname;
    alert.at = change.at;
    alert.event = change.down ? kServiceDown : kServiceUp;
    alert.state = change.down ? "down" : "up";
    alert.text = change.down
                     ? fmt::format(msg::kAlertServiceDown, alert.hostname, change.detail)
                     : fmt::format(msg::kAlertServiceUp, alert.hostname);
    sender_.Send(alert);
  }
}

void AlertCenter::ConnectorChanged(bool running) {
  Alert alert;
  alert.at = clock_();
  alert.event = running ? kConnectorStarted : kConnectorStopped;
  alert.state = running ? "started" : "stopped";
  alert.text = running ? msg::kAlertConnectorStarted : msg::kAlertConnectorStopped;
  sender_.Send(alert);
}

void AlertCenter::Start() {
  // Without a probe the thread must not start, since calling an empty std::function throws.
  if (watch_connector_) watch_.Start();
}

void AlertCenter::Stop() {
  // The watch is joined first because its callback uses sender_; afterwards no connector change
  // can reach a stopped sender.
  watch_.Stop();
  sender_.Stop();
}

DeliveryResult AlertCenter::SendTest(const store::AlertWebhook& hook) {
  Alert alert;
  alert.at = clock_();
  alert.event = kTest;
  alert.state = "test";
  alert.text = fmt::format(msg::kAlertTest, hook.name);
  return sender_.SendNow(hook, alert);
}

}  // namespace qv::alerts
