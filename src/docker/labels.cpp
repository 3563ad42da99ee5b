/*
 * Turns a container's labels into the hostname and service address to publish. WantedFrom returns
 * at once when the service label is filled; otherwise ChosenPort picks a container port and
 * ServiceFor makes an address from it, and an error from either is passed on as it is. An absent
 * label reads as empty text, so a missing hostname is no error here.
 */
#include "docker/labels.h"

#include <fmt/core.h>

#include <charconv>

#include "core/messages.h"
#include "core/text.h"

namespace qv::docker {

namespace {

std::string Label(const Container& c, const char* key) {
  auto it = c.labels.find(key);
  return it == c.labels.end() ? "" : TrimSpace(it->second);
}

// The port of quorvane.port, else of the container's only TCP port; 0 when neither.
Result<int> ChosenPort(const Container& c) {
  const std::string text = Label(c, kPortLabel);
  if (!text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // rejects "80/tcp", which would otherwise pass as 80.
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
      return Invalid(fmt::format(msg::kDockerPortInvalid, text));
    }
    return port;
  }
  int only = 0;
  for (const auto& p : c.ports) {
    if (p.type != "tcp" && !p.type.empty()) continue;
    // A port listed twice, say for two host addresses, is still one choice: 80 and 80 give 80,
    // while 80 and 443 fail as ambiguous.
    if (only != 0 && only != p.private_port) return Invalid(msg::kDockerNoPort);
    only = p.private_port;
  }
  if (only == 0) return Invalid(msg::kDockerNoPort);
  return only;
}

// Where the host reaches a port published on `host_ip`.
std::string HostSide(const std::string& host_ip) {
  // The wildcard addresses mean every interface, so loopback reaches the port.
  if (host_ip.empty() || host_ip == "0.0.0.0" || host_ip == "::") return "127.0.0.1";
  // Without brackets the colons of an IPv6 address would run into the one before the port.
  if (host_ip.find(':') != std::string::npos) return "[" + host_ip + "]";
  return host_ip;
}

Result<std::string> ServiceFor(const Container& c, int port) {
  for (const auto& p : c.ports) {
    // An entry with no host port is skipped, which leaves the container address below.
    if (p.private_port == port && p.public_port > 0 && (p.type == "tcp" || p.type.empty())) {
      return fmt::format("http://{}:{}", HostSide(p.host_ip), p.public_port);
    }
  }
  // The networks come in name order: the same container gets the same address each time.
  for (const auto& [network, address] : c.addresses) {
    if (!address.empty()) return fmt::format("http://{}:{}", address, port);
  }
  return Invalid(fmt::format(msg::kDockerNoAddress, port));
}

}  // namespace

Result<Wanted> WantedFrom(const Container& c) {
  Wanted w;
  w.hostname = Label(c, kHostnameLabel);
  w.service = Label(c, kServiceLabel);
  if (!w.service.empty()) return w;
  auto port = ChosenPort(c);
  if (!port) return std::unexpected(port.error());
  auto service = ServiceFor(c, *port);
  if (!service) return std::unexpected(service.error());
  w.service = std::move(*service);
  return w;
}

}  // namespace qv::docker
