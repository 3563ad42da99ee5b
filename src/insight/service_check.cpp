/*
 * Decides whether something answers at a service address by turning the address into a Probe and
 * making one request or connection with it. CheckService picks the probe from the scheme, Run
 * performs it under the time limit and the caller's cancel flag, and FailureText words a failure
 * for the operator. An address that yields no probe comes back unknown without touching the
 * network, so down is kept for probes that ran and failed.
 */
#include "insight/service_check.h"

#include <fmt/core.h>

#include <cerrno>

#include "core/messages.h"
#include "core/text.h"
#include "fetch/fetch.h"
#include "fetch/url.h"

namespace qv::insight {

namespace {

// Where and how to knock: a URL to ask, plus what to do there.
struct Probe {
  std::string url;
  std::string unix_socket;  // set for unix: services
  // Stop once the connection stands, for services that need not speak HTTP.
  bool connect_only = false;
  bool skip_verify = false;
};

bool IsLoopback(std::string_view host) {
  // An IPv6 host may come in URL form: [::1] is compared as ::1.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

// Leaves the latency unset, because nothing was measured.
ServiceResult Unknown(std::string detail) { return {ServiceState::kUnknown, std::nullopt, detail}; }

// Splits a failed connection by the system's error number, since a refused port, a missing socket
// file and denied access need different remedies. Kinds without a text of their own fall back to
// the fetch layer's code text.
std::string FailureText(const fetch::Reply& reply) {
  switch (reply.failure) {
    case fetch::Failure::kCannotConnect:
      if (reply.os_errno == ECONNREFUSED) return msg::kProbeConnectionRefused;
      if (reply.os_errno == ENOENT) return msg::kProbeSocketMissing;
      if (reply.os_errno == EACCES || reply.os_errno == EPERM) return msg::kProbeAccessDenied;
      if (reply.os_errno == ENETUNREACH || reply.os_errno == EHOSTUNREACH)
        return msg::kProbeNetworkUnreachable;
      return msg::kProbeCannotConnect;
    case fetch::Failure::kTimedOut:
      return msg::kProbeTimeout;
    case fetch::Failure::kCannotResolve:
      return msg::kProbeUnresolvedHost;
    case fetch::Failure::kCertificate:
      return msg::kProbeBadCertificate;
    case fetch::Failure::kTlsHandshake:
      return msg::kProbeTlsFailed;
    case fetch::Failure::kNoAnswer:
      return msg::kProbeNoAnswer;
    case fetch::Failure::kNotHttp:
      return msg::kProbeNotHttp;
    case fetch::Failure::kConnectionBroken:
      return msg::kProbeInterrupted;
    case fetch::Failure::kCancelled:
      return msg::kProbeCancelled;
    default:
      return fmt::format(msg::kProbeFailed, reply.code_text);
  }
}

ServiceResult Run(const Probe& probe, const std::atomic<bool>* cancel) {
  fetch::Options options;
  options.timeout = kCheckTimeout;
  options.connect_timeout = kCheckTimeout;
  // Local services are reached directly, never through the proxy of the environment.
  options.environment_proxy = false;
  // A new connection for each check, so that the result and its latency cover connecting too.
  options.reuse = fetch::Reuse::kNever;
  options.verify_tls = !probe.skip_verify;
  options.unix_socket = probe.unix_socket;
  options.connect_only = probe.connect_only;
  options.cancel = cancel;
  const fetch::Reply reply = fetch::Perform({"HEAD", probe.url, {}, std::nullopt}, options);
  // Without a handle no request was made, so this is not evidence that the service is down.
  if (reply.failure == fetch::Failure::kNoHandle) return Unknown(msg::kProbeSetupFailed);
  const int elapsed = static_cast<int>(reply.elapsed.count());
  if (!reply.ok()) return {ServiceState::kDown, elapsed, FailureText(reply)};
  if (probe.connect_only) return {ServiceState::kUp, elapsed, msg::kProbeConnectable};
  return {ServiceState::kUp, elapsed, "HTTP " + std::to_string(reply.status)};
}

}  // namespace

std::string_view StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kUp:
      return "up";
    case ServiceState::kDown:
      return "down";
    case ServiceState::kUnknown:
      break;
  }
  return "unknown";
}

ServiceResult CheckService(std::string_view raw, const std::atomic<bool>* cancel) {
  const std::string service = TrimSpace(raw);
  // Prefixes are matched in lower case, but the parts used later are cut from `service`, because
  // socket paths and URL paths can depend on case.
  const std::string lower = ToLower(service);
  if (lower.starts_with("http_status:")) {
    return {ServiceState::kUp, 0, fmt::format(msg::kProbeStatusFromConnector, service.substr(12))};
  }
  Probe probe;
  if (lower.starts_with("unix:") || lower.starts_with("unix+tls:")) {
    const bool tls = lower.starts_with("unix+tls:");
    // Skips the prefix: 9 characters for unix+tls: and 5 for unix:, so unix:/run/app.sock leaves
    // /run/app.sock.
    probe.unix_socket = service.substr(tls ? 9 : 5);
    if (probe.unix_socket.empty()) return Unknown(msg::kServiceWithoutSocketPath);
    // The connection goes to the socket; localhost only fills the host part that a URL must have.
    probe.url = tls ? "https://localhost/" : "http://localhost/";
    probe.skip_verify = tls;
    return Run(probe, cancel);
  }
  const auto scheme_end = lower.find("://");
  if (scheme_end == std::string::npos) return Unknown(msg::kServiceUnrecognised);
  const std::string scheme = lower.substr(0, scheme_end);
  auto [host, port] = fetch::SplitHostAndPort(service);
  if (host.empty()) return Unknown(msg::kServiceUnrecognised);
  if (scheme == "http" || scheme == "https") {
    probe.url = service;
    probe.skip_verify = scheme == "https" && IsLoopback(ToLower(host));
    return Run(probe, cancel);
  }
  if (scheme == "ssh" || scheme == "tcp" || scheme == "rdp") {
    // tcp has no usual port, so it stays 0 and is reported as unknown below, while ssh without a
    // port becomes 22.
    if (port == 0) port = scheme == "ssh" ? 22 : scheme == "rdp" ? 3389 : 0;
    if (port == 0) return Unknown(msg::kServiceWithoutPort);
    // The http scheme only carries host and port to the fetch layer; with connect_only set, no
    // HTTP answer is expected.
    probe.url = "http://" + host + ":" + std::to_string(port) + "/";
    probe.connect_only = true;
    return Run(probe, cancel);
  }
  return Unknown(msg::kServiceNotChecked);
}

}  // namespace qv::insight
