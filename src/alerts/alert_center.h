// The panel's own alerts: turns the health monitor's rounds and the local connector's
// comings and goings into alerts (service_alerts.h says when) and hands them to the
// webhook sender. Owns the connector watch and the sender; the health monitor calls
// TakeRound after each round.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "alerts/connector_watch.h"
#include "alerts/service_alerts.h"
#include "alerts/webhook_sender.h"

namespace qv::store {
class Store;
}

namespace qv::alerts {

class AlertCenter {
 public:
  struct Options {
    WebhookSender::Options sender;
    // Whether the local connector runs; empty: no connector alerts.
    ConnectorWatch::IsRunning connector_running;
    std::chrono::milliseconds connector_interval{5000};
  };

  // `store` must outlive this.
  AlertCenter(store::Store& store, Options options);
  AlertCenter(const AlertCenter&) = delete;
  AlertCenter& operator=(const AlertCenter&) = delete;

  // The alerts of one round of health checks; returns once they are handed over.
  void TakeRound(const std::vector<insight::RoundResult>& round);
  // Starts watching the connector.
  void Start();
  // Ends the watch and every delivery; joins their threads. Idempotent.
  void Stop();

  // A test alert to `hook` now, on the caller's thread.
  DeliveryResult SendTest(const store::AlertWebhook& hook);

 private:
  void ConnectorChanged(bool running);

  store::Store& store_;
  const std::function<SysSeconds()> clock_;
  std::mutex rounds_mu_;  // guards services_ (rounds come from one thread; kept safe anyway)
  ServiceAlerts services_;
  WebhookSender sender_;
  ConnectorWatch watch_;
  const bool watch_connector_;
};

}  // namespace qv::alerts
