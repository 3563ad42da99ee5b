#include "insight/service_check.h"

#include <cerrno>

#include "core/text.h"
#include "fetch/fetch.h"
#include "fetch/url.h"

namespace qv::insight {

namespace {

// Where and how to knock: a URL to ask, plus what to do there.
struct Probe {
  std::string url;
  std::string unix_socket;  // set for unix: services
  bool connect_only = false;
  bool skip_verify = false;
};

bool IsLoopback(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

ServiceResult Unknown(std::string detail) { return {ServiceState::kUnknown, std::nullopt, detail}; }

std::string FailureText(const fetch::Reply& reply) {
  switch (reply.failure) {
    case fetch::Failure::kCannotConnect:
      if (reply.os_errno == ECONNREFUSED) return "连接被拒绝";
      if (reply.os_errno == ENOENT) return "套接字文件不存在";
      if (reply.os_errno == EACCES || reply.os_errno == EPERM) return "无权访问";
      if (reply.os_errno == ENETUNREACH || reply.os_errno == EHOSTUNREACH) return "网络不可达";
      return "无法连接";
    case fetch::Failure::kTimedOut:
      return "超时";
    case fetch::Failure::kCannotResolve:
      return "无法解析主机名";
    case fetch::Failure::kCertificate:
      return "证书校验失败";
    case fetch::Failure::kTlsHandshake:
      return "TLS 握手失败";
    case fetch::Failure::kNoAnswer:
      return "服务未返回应答";
    case fetch::Failure::kNotHttp:
      return "应答不是 HTTP";
    case fetch::Failure::kConnectionBroken:
      return "连接被中断";
    case fetch::Failure::kCancelled:
      return "已取消";
    default:
      return "检查失败: " + reply.code_text;
  }
}

ServiceResult Run(const Probe& probe, const std::atomic<bool>* cancel) {
  fetch::Options options;
  options.timeout = kCheckTimeout;
  options.connect_timeout = kCheckTimeout;
  // Local services are reached directly, never through the proxy of the environment.
  options.environment_proxy = false;
  options.reuse = fetch::Reuse::kNever;
  options.verify_tls = !probe.skip_verify;
  options.unix_socket = probe.unix_socket;
  options.connect_only = probe.connect_only;
  options.cancel = cancel;
  const fetch::Reply reply = fetch::Perform({"HEAD", probe.url, {}, std::nullopt}, options);
  if (reply.failure == fetch::Failure::kNoHandle) return Unknown("检查组件初始化失败");
  const int elapsed = static_cast<int>(reply.elapsed.count());
  if (!reply.ok()) return {ServiceState::kDown, elapsed, FailureText(reply)};
  if (probe.connect_only) return {ServiceState::kUp, elapsed, "可以连接"};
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
  const std::string lower = ToLower(service);
  if (lower.starts_with("http_status:")) {
    return {ServiceState::kUp, 0, "由连接器直接返回状态码 " + service.substr(12)};
  }
  Probe probe;
  if (lower.starts_with("unix:") || lower.starts_with("unix+tls:")) {
    const bool tls = lower.starts_with("unix+tls:");
    probe.unix_socket = service.substr(tls ? 9 : 5);
    if (probe.unix_socket.empty()) return Unknown("服务地址缺少套接字路径");
    probe.url = tls ? "https://localhost/" : "http://localhost/";
    probe.skip_verify = tls;
    return Run(probe, cancel);
  }
  const auto scheme_end = lower.find("://");
  if (scheme_end == std::string::npos) return Unknown("无法识别的服务地址");
  const std::string scheme = lower.substr(0, scheme_end);
  auto [host, port] = fetch::SplitHostAndPort(service);
  if (host.empty()) return Unknown("无法识别的服务地址");
  if (scheme == "http" || scheme == "https") {
    probe.url = service;
    probe.skip_verify = scheme == "https" && IsLoopback(ToLower(host));
    return Run(probe, cancel);
  }
  if (scheme == "ssh" || scheme == "tcp" || scheme == "rdp") {
    if (port == 0) port = scheme == "ssh" ? 22 : scheme == "rdp" ? 3389 : 0;
    if (port == 0) return Unknown("服务地址缺少端口");
    probe.url = "http://" + host + ":" + std::to_string(port) + "/";
    probe.connect_only = true;
    return Run(probe, cancel);
  }
  return Unknown("不检查此类服务");
}

}  // namespace qv::insight
