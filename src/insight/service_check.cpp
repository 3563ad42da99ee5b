#include "insight/service_check.h"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "core/text.h"

namespace qv::insight {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Where and how to knock: a URL curl can use, plus what to do there.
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

// Host and port of `url` (a scheme curl may not know, like tcp://). Empty host on
// failure; port 0 when the URL names none.
std::pair<std::string, int> HostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {"", 0};
  }
  std::string host;
  int port = 0;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
    std::string_view text(part);
    std::from_chars(text.data(), text.data() + text.size(), port);
    curl_free(part);
  }
  return {host, port};
}

ServiceResult Unknown(std::string detail) { return {ServiceState::kUnknown, std::nullopt, detail}; }

std::string FailureText(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "连接被拒绝";
      if (os_errno == ENOENT) return "套接字文件不存在";
      if (os_errno == EACCES || os_errno == EPERM) return "无权访问";
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return "网络不可达";
      return "无法连接";
    case CURLE_OPERATION_TIMEDOUT:
      return "超时";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析主机名";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "证书校验失败";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS 握手失败";
    case CURLE_GOT_NOTHING:
      return "服务未返回应答";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "应答不是 HTTP";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "连接被中断";
    case CURLE_ABORTED_BY_CALLBACK:
      return "已取消";
    default:
      return std::string("检查失败: ") + curl_easy_strerror(code);
  }
}

int Cancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<const std::atomic<bool>*>(cancel);
  return flag != nullptr && flag->load() ? 1 : 0;
}

ServiceResult Run(const Probe& probe, const std::atomic<bool>* cancel) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Unknown("检查组件初始化失败");
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return Unknown("检查组件初始化失败");
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, probe.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kCheckTimeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kCheckTimeout.count()));
  // Local services are reached directly, never through the proxy of the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Cancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  if (probe.connect_only) curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  if (!probe.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, probe.unix_socket.c_str());
  }
  if (probe.skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(h);
  const int elapsed = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return {ServiceState::kDown, elapsed, FailureText(code, os_errno)};
  }
  if (probe.connect_only) return {ServiceState::kUp, elapsed, "可以连接"};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {ServiceState::kUp, elapsed, "HTTP " + std::to_string(status)};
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
  auto [host, port] = HostAndPort(service);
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
