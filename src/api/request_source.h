// Where a request comes from, as the guessing limits and the origin check need it.
//
// With the remote panel on, the connector forwards the internet's requests from
// 127.0.0.1: they carry the remote-panel hostname as Host and the visitor's address in
// CF-Connecting-IP, which Cloudflare itself sets. Those requests are told apart from the
// local operator's, so that nobody on the internet can lock out a login at the machine.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

struct RequestSource {
  // The visitor's address as logged and limited: CF-Connecting-IP behind the tunnel
  // ("" when it is missing or not an address), else the peer's.
  std::string address;
  bool through_tunnel = false;
  // The key of the address limit: through-tunnel keys never equal a local one.
  std::string AddressKey() const;
};

// `remote_panel_hostname` is the hostname the panel is published under ("" when off).
RequestSource SourceOf(const http::Request& req, std::string_view remote_panel_hostname);

// The remote-panel hostname while the remote panel is on, else "" (also when the settings
// cannot be read).
std::string RemotePanelHostname(store::Store& store);

// The host part of a Host header value: no port, lower case, IPv6 brackets kept.
std::string HostOnly(std::string_view host_header);

// True for 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool IsLoopback(std::string_view address);

}  // namespace qv::api
