/*
 * Decides which address a request counts under. SourceOf takes a request as tunnelled when a
 * remote hostname is set, the peer is loopback and the Host matches, and only then reads the
 * visitor's address from the forwarded header.
 */
#include "api/request_source.h"

#include <arpa/inet.h>

#include "core/text.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

bool IsAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string RemotePanelHostname(store::Store& store) {
  auto settings = store.GetSettings();
  if (!settings || !settings->remote_panel_enabled) return "";
  return settings->remote_panel_hostname;
}

std::string RequestSource::AddressKey() const {
  // Visitors without a valid address all share the key "tunnel ".
  return through_tunnel ? "tunnel " + address : address;
}

std::string HostOnly(std::string_view host_header) {
  std::string host = ToLower(TrimSpace(host_header));
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(0, end + 1);
  }
  const size_t colon = host.find(':');
  // A single colon starts a port, so "panel:8080" becomes "panel"; a bare "::1" has several and
  // stays whole.
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  return host;
}

bool IsLoopback(std::string_view address) {
  std::string_view v4 = address;
  if (v4.starts_with("::ffff:")) v4.remove_prefix(7);
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(v4).c_str(), &addr) == 1) {
    return (ntohl(addr.s_addr) >> 24) == 127;
  }
  in6_addr addr6{};
  return inet_pton(AF_INET6, std::string(address).c_str(), &addr6) == 1 &&
         IN6_IS_ADDR_LOOPBACK(&addr6);
}

RequestSource SourceOf(const http::Request& req, std::string_view remote_panel_hostname) {
  const std::string peer = http::ClientIP(req);
  // Host is the client's own text, so it does not suffice without a loopback peer.
  const bool tunnel = !remote_panel_hostname.empty() && IsLoopback(peer) &&
                      HostOnly(req.Header("Host")) == ToLower(remote_panel_hostname);
  if (!tunnel) return {peer, false};
  std::string visitor = TrimSpace(req.Header("CF-Connecting-IP"));
  if (!IsAddress(visitor)) visitor.clear();
  return {std::move(visitor), true};
}

}  // namespace qv::api
