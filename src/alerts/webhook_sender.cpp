/*
 * Turns one alert into a POST to each webhook that takes its event and records the outcome of
 * every attempt. Send starts a thread per delivery; that thread runs Deliver, which repeats
 * Attempt until it succeeds, the backoff list is used up or Stop is called. SendNow makes the same
 * single Attempt on the caller's thread. mu_ guards the delivery list, while the atomic stop_
 * doubles as the cancel flag of an exchange in flight.
 */
#include "alerts/webhook_sender.h"

#include <fmt/core.h>

#include <algorithm>

#include "alerts/presets.h"
#include "core/json.h"
#include "core/log.h"
#include "core/messages.h"
#include "store/store.h"

namespace qv::alerts {

namespace {

// Text that does not parse or is not an object gives no params, and members that are not strings
// are left out.
PresetParams ParamsOf(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  PresetParams params;
  if (!j.is_object()) return params;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) params[key] = value.get<std::string>();
  }
  return params;
}

// A test goes out whatever events the webhook lists.
bool Takes(const store::AlertWebhook& hook, const std::string& event) {
  if (event == kTest) return true;
  return std::find(hook.events.begin(), hook.events.end(), event) != hook.events.end();
}

std::string FailureText(const fetch::Reply& reply, std::chrono::milliseconds timeout) {
  if (reply.failure == fetch::Failure::kTimedOut) {
    // Whole seconds, rounded down: 10'000 ms reads 10, 1'500 ms reads 1.
    return fmt::format(msg::kWebhookTimedOut, timeout.count() / 1000);
  }
  if (reply.failure == fetch::Failure::kCancelled) return msg::kWebhookStopped;
  return fmt::format(msg::kWebhookSendFailed,
                     reply.code_text.empty() ? reply.detail : reply.code_text);
}

}  // namespace

WebhookSender::WebhookSender(store::Store& store, Options options)
    : store_(store), options_(std::move(options)) {}

WebhookSender::~WebhookSender() { Stop(); }

void WebhookSender::Send(const Alert& alert) {
  auto hooks = store_.ListAlertWebhooks();
  if (!hooks) {
    Log("alerts: {}", hooks.error().text());
    return;
  }
  std::lock_guard lock(mu_);
  if (stop_) return;
  ReapLocked();
  for (const auto& hook : *hooks) {
    if (!Takes(hook, alert.event)) continue;
    if (deliveries_.size() >= kMaxInFlight) {
      Log("alerts: {} deliveries in flight; {} to webhook {} dropped", deliveries_.size(),
          alert.event, hook.id);
      continue;
    }
    // The thread writes to `d` later, which works because a std::list never moves its elements.
    // `hook` and `alert` are captured as copies since the thread outlives this call. It needs mu_
    // to set `done`, so d.thread is assigned before anyone sees `done` true.
    Delivery& d = deliveries_.emplace_back();
    d.thread = std::thread([this, hook, alert, &d] {
      Deliver(hook, alert);
      std::lock_guard done(mu_);
      d.done = true;
    });
  }
}

void WebhookSender::ReapLocked() {
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // `done` is the thread's last write, made under mu_, so this join waits only for the thread to
    // exit.
    it->thread.join();
    it = deliveries_.erase(it);
  }
}

void WebhookSender::Stop() {
  std::list<Delivery> running;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a Deliver between testing stop_ and starting its wait cannot miss the
    // notify.
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without mu_: each delivery takes it once more to mark itself done.
  {
    std::lock_guard lock(mu_);
    for (auto& d : deliveries_) {
      if (d.thread.joinable()) running.emplace_back().thread = std::move(d.thread);
    }
  }
  for (auto& d : running) d.thread.join();
  std::lock_guard lock(mu_);
  // The elements stay until the joins are over, because the ending threads still write `done` into
  // them.
  deliveries_.clear();
}

void WebhookSender::Deliver(const store::AlertWebhook& hook, const Alert& alert) {
  for (size_t attempt = 0;; ++attempt) {
    // With the three default waits, attempts 0 to 2 are each followed by a wait and attempt 3, the
    // fourth, is the last.
    if (Attempt(hook, alert).ok() || stop_ || attempt >= options_.backoff.size()) return;
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, options_.backoff[attempt], [this] { return stop_.load(); })) {
      return;
    }
  }
}

DeliveryResult WebhookSender::SendNow(const store::AlertWebhook& hook, const Alert& alert) {
  return Attempt(hook, alert);
}

DeliveryResult WebhookSender::Attempt(const store::AlertWebhook& hook, const Alert& alert) {
  const fetch::Request request =
      BuildAlertRequest(hook.preset, ParamsOf(hook.params), hook.url, alert);
  fetch::Options how;
  how.timeout = options_.timeout;
  how.connect_timeout = options_.timeout;
  how.max_answer_bytes = 64 << 10;
  how.cancel = &stop_;
  const fetch::Reply reply =
      options_.perform ? options_.perform(request, how) : fetch::Perform(request, how);
  DeliveryResult result;
  result.at = FormatTimestamp(options_.clock());
  result.status = reply.status;
  if (!reply.ok()) {
    result.error = FailureText(reply, options_.timeout);
  } else if (reply.status < 200 || reply.status >= 300) {
    result.error = fmt::format(msg::kWebhookHttpStatus, reply.status);
  }
  // Never the URL in the log: it may carry the webhook's key.
  if (!result.ok()) Log("alerts: webhook {} ({}): {}", hook.id, alert.event, result.error);
  // kNotFound is not logged: the webhook may have been deleted while this delivery worked on its
  // copy.
  if (auto kept = store_.RecordAlertDelivery(hook.id, result.at, result.status, result.error);
      !kept && !kept.error().Is(ErrorKind::kNotFound)) {
    Log("alerts: webhook {}: {}", hook.id, kept.error().text());
  }
  return result;
}

}  // namespace qv::alerts
