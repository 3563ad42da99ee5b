// Delivers alerts to the stored webhooks, each delivery on a thread of its own, so a
// webhook that hangs or fails holds up nothing else: not the health checks that raised the
// alert, not the other webhooks, not the API.
//
// A delivery is one POST shaped by the webhook's preset, retried after each of
// Options::backoff while it fails (no answer, or a status outside 2xx); each attempt may
// take Options::timeout. The result of every attempt is kept with the webhook (time, HTTP
// status, failure), so the console shows how the last one went. Deliveries of one webhook
// may overlap, so alerts can arrive out of order while one of them is being retried.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert.h"
#include "core/error.h"
#include "core/timestamp.h"
#include "fetch/fetch.h"
#include "store/records.h"

namespace qv::store {
class Store;
}

namespace qv::alerts {

struct DeliveryResult {
  std::string at;  // RFC 3339
  long status = 0;  // the answer's HTTP status; 0 when none arrived
  std::string error;  // "" when it was delivered
  bool ok() const { return error.empty(); }
};

class WebhookSender {
 public:
  using Perform = std::function<fetch::Reply(const fetch::Request&, const fetch::Options&)>;

  struct Options {
    std::chrono::milliseconds timeout{10'000};
    // The waits before the second, third ... attempt.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(2),
                                                   std::chrono::seconds(8),
                                                   std::chrono::seconds(30)};
    std::function<SysSeconds()> clock = NowSeconds;
    Perform perform;  // empty: fetch::Perform
  };

  // Deliveries beyond this many at once are dropped (and logged): a flood of alerts to
  // hanging webhooks must not grow threads without end.
  static constexpr size_t kMaxInFlight = 64;

  // `store` must outlive this.
  WebhookSender(store::Store& store, Options options);
  ~WebhookSender();  // stops
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Starts one delivery of `alert` to every webhook that takes its event, and returns at
  // once. A store failure is logged. Thread-safe; does nothing after Stop.
  void Send(const Alert& alert);
  // One attempt to deliver `alert` to `hook` now, on the caller's thread, kept as the
  // webhook's last result. Thread-safe.
  DeliveryResult SendNow(const store::AlertWebhook& hook, const Alert& alert);
  // Cancels the exchanges in flight and the waits between attempts and joins every
  // delivery thread. Idempotent.
  void Stop();

 private:
  struct Delivery {
    std::thread thread;
    bool done = false;
  };

  void Deliver(const store::AlertWebhook& hook, const Alert& alert);
  DeliveryResult Attempt(const store::AlertWebhook& hook, const Alert& alert);
  // Joins the deliveries that have ended; mu_ held.
  void ReapLocked();

  store::Store& store_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards deliveries_; with wake_ for the waits between attempts
  std::condition_variable wake_;
  std::list<Delivery> deliveries_;
};

}  // namespace qv::alerts
