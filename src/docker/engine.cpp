/*
 * Asks the Docker daemon over its unix socket for containers and events, and decodes the JSON
 * answers into plain structs. The list calls are single requests with a deadline, filtered by the
 * daemon through a JSON query parameter. The event stream keeps one connection open: bytes read
 * from the socket go through the HTTP parser into a text buffer, from which Next cuts one line per
 * event. Both buffers outlive a call, so an event split across reads is completed later. Failures
 * come back as results, and a stream that has failed must be replaced.
 */
#include "docker/engine.h"

#include <fmt/core.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/json.h"

namespace qv::docker {

namespace http = boost::beast::http;

namespace {

constexpr std::chrono::milliseconds kListDeadline{15000};
// A line this long without its end is not an event.
constexpr size_t kMaxEventLine = 1024 * 1024;

// Encodes the filter JSON for the query, where its braces and quotes may not stand: `{"` becomes
// `%7B%22`. The unsigned type matters, as std::isalnum is undefined for negative values.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// `path` must not have a query of its own, since the "?" is added here.
std::string WithFilters(std::string_view path, const Json& filters) {
  return fmt::format("{}?filters={}", path, PercentEncode(EncodeJson(filters)));
}

// A missing key and a value of another type both give "", so decoding goes on and the caller
// decides which fields it cannot do without.
std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int Number(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Entries whose value is not a string are left out; the rest of the map is kept.
std::map<std::string, std::string> StringMap(const Json& object, const char* key) {
  std::map<std::string, std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// Expects an object with a non-empty Id, which ParseContainers has checked. The other parts are
// optional and stay empty or 0 when absent or of the wrong type.
Container ContainerFrom(const Json& item) {
  Container c;
  c.id = Text(item, "Id");
  if (auto names = item.find("Names"); names != item.end() && names->is_array() &&
                                       !names->empty() && names->front().is_string()) {
    c.name = names->front().get<std::string>();
    if (c.name.starts_with('/')) c.name.erase(0, 1);
  }
  c.labels = StringMap(item, "Labels");
  if (auto ports = item.find("Ports"); ports != item.end() && ports->is_array()) {
    for (const auto& p : *ports) {
      if (!p.is_object()) continue;
      c.ports.push_back({Number(p, "PrivatePort"), Number(p, "PublicPort"), Text(p, "IP"),
                         Text(p, "Type")});
    }
  }
  auto settings = item.find("NetworkSettings");
  if (settings != item.end() && settings->is_object()) {
    auto networks = settings->find("Networks");
    if (networks != settings->end() && networks->is_object()) {
      for (const auto& [name, net] : networks->items()) {
        // A network without an address is skipped, so each entry in `addresses` has text to build
        // a service address from.
        if (net.is_object() && !Text(net, "IPAddress").empty()) {
          c.addresses[name] = Text(net, "IPAddress");
        }
      }
    }
  }
  return c;
}

// Each filter key holds a list, and a container has to match every key:
// {"label":["x"],"status":["running"]} selects running containers that carry label x.
Json RunningWithLabel(std::string_view label) {
  return Json{{"status", {"running"}}, {"label", {std::string(label)}}};
}

}  // namespace

Result<std::vector<Container>> ParseContainers(std::string_view body) {
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an ordinary failure.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail("container list: not a JSON array");
  std::vector<Container> out;
  for (const auto& item : j) {
    // One bad entry fails the whole list. Discovery treats a container absent from the list as
    // stopped, so a shortened list could withdraw the mapping of one that is running.
    if (!item.is_object() || Text(item, "Id").empty()) {
      return Fail("container list: an entry without an Id");
    }
    out.push_back(ContainerFrom(item));
  }
  return out;
}

Result<ContainerEvent> ParseEvent(std::string_view line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("event stream: not a JSON object");
  ContainerEvent e;
  // Older daemons name the action "status" and the container "id".
  e.action = Text(j, "Action");
  if (e.action.empty()) e.action = Text(j, "status");
  // The actor's attributes hold the labels and also the container's name. An event without an
  // actor still passes if the older fields give its action and id, but then has no name or labels.
  auto actor = j.find("Actor");
  if (actor != j.end() && actor->is_object()) {
    e.id = Text(*actor, "ID");
    e.attributes = StringMap(*actor, "Attributes");
  }
  if (e.id.empty()) e.id = Text(j, "id");
  if (e.action.empty() || e.id.empty()) return Fail("event stream: an event without action or id");
  if (auto name = e.attributes.find("name"); name != e.attributes.end()) e.name = name->second;
  return e;
}

Result<std::vector<Container>> ListContainers(const std::string& socket_path,
                                              std::string_view label) {
  auto body = GetBody(socket_path, WithFilters("/containers/json", RunningWithLabel(label)),
                      kListDeadline);
  if (!body) return std::unexpected(body.error());
  return ParseContainers(*body);
}

// Goes through the list endpoint so that the answer has the same shape, and the same decoder, as
// ListContainers. A container that has stopped or lacks the label gives kNotFound, which callers
// can tell from a failed request.
Result<Container> FindContainer(const std::string& socket_path, const std::string& id,
                                std::string_view label) {
  Json filters = RunningWithLabel(label);
  filters["id"] = {id};
  auto body = GetBody(socket_path, WithFilters("/containers/json", filters), kListDeadline);
  if (!body) return std::unexpected(body.error());
  auto list = ParseContainers(*body);
  if (!list) return std::unexpected(list.error());
  for (auto& c : *list) {
    // Only an exact id counts, whatever else the filter let through. The move is needed because
    // `c` is a reference into the list and would be copied otherwise.
    if (c.id == id) return std::move(c);
  }
  return Fail(Error::NotFound());
}

// What one connection carries from call to call. Bytes pass from `received` through the parser to
// `lines`, and each buffer may end in the middle of a unit.
struct EventStream::State {
  explicit State(UnixConnection c) : conn(std::move(c)) {
    parser.body_limit(boost::none);  // the stream has no end
    // Without this, Beast stops a put at the end of the head, even when body bytes are already in
    // the buffer.
    parser.eager(true);
  }
  UnixConnection conn;
  http::response_parser<http::string_body> parser;
  std::string received;  // read, not yet parsed
  std::string lines;     // body text, not yet split into events
};

EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header, because destroying a unique_ptr needs the complete
// State.
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

Result<EventStream> EventStream::Open(const std::string& socket_path,
                                      std::chrono::milliseconds deadline) {
  auto conn = UnixConnection::Open(socket_path);
  if (!conn) return std::unexpected(conn.error());
  // The daemon sends just the three actions that Discovery acts on.
  const Json filters = {{"type", {"container"}}, {"event", {"start", "die", "stop"}}};
  if (auto sent = conn->SendGet(WithFilters("/events", filters)); !sent) {
    return std::unexpected(sent.error());
  }
  EventStream stream(std::make_unique<State>(std::move(*conn)));
  // The time starts once the request is sent, and each read gets what is left of it. An idle read
  // feeds nothing and loops, so several short waits together cannot exceed the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!stream.state_->parser.is_header_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("event stream: no answer");
    auto read = stream.state_->conn.ReadSome(stream.state_->received, left);
    if (!read) return std::unexpected(read.error());
    if (*read == UnixConnection::Read::kClosed) return Fail("event stream: closed at once");
    if (auto fed = stream.Feed(); !fed) return std::unexpected(fed.error());
  }
  const auto& head = stream.state_->parser.get();
  if (head.result_int() != 200) return Fail(fmt::format("event stream: HTTP {}", head.result_int()));
  return stream;
}

// Moves bytes from `received` through the parser into `lines`. Open calls it for the head and Next
// for the body; body bytes that came along with the head are kept for the first Next.
Status EventStream::Feed() {
  State& s = *state_;
  while (!s.received.empty() && !s.parser.is_done()) {
    boost::system::error_code ec;
    size_t used = s.parser.put(boost::asio::buffer(s.received), ec);
    s.received.erase(0, used);
    // The parser needs more bytes to go on. What it did not use stays in `received`, and the next
    // read adds to it.
    if (ec == http::error::need_more) break;
    if (ec) return Fail(fmt::format("event stream: {}", ec.message()));
    // No progress and no error: leaving the loop keeps it from spinning on the same bytes.
    if (used == 0) break;
  }
  if (s.parser.is_header_done()) {
    // The parser appends body bytes; moving them out keeps it from growing forever.
    s.lines += s.parser.get().body();
    s.parser.get().body().clear();
  }
  // An event stream has no natural end, so a completed answer counts as a failure and makes the
  // owner reconnect.
  if (s.parser.is_done()) return Fail("event stream: ended by the daemon");
  return {};
}

// Serves complete lines already buffered before it reads the socket. If one read brings three
// events, three calls return them in order, even with a wait of zero.
Result<std::optional<ContainerEvent>> EventStream::Next(std::chrono::milliseconds wait) {
  State& s = *state_;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    size_t end = s.lines.find('\n');
    while (end != std::string::npos) {
      std::string line = s.lines.substr(0, end);
      // Removes the newline too, and does so before decoding, so a line is handed out once at
      // most.
      s.lines.erase(0, end + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        end = s.lines.find('\n');
        continue;
      }
      auto event = ParseEvent(line);
      if (!event) return std::unexpected(event.error());
      return std::optional<ContainerEvent>(std::move(*event));
    }
    // Complete lines have been taken out above, so this measures the unfinished tail alone: above
    // 1048576 bytes without a newline the stream is given up, which bounds the memory it can hold.
    if (s.lines.size() > kMaxEventLine) return Fail("event stream: a line too long");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Time is up without a full line. A partial one stays in `lines` and is continued by the next
    // call.
    if (left.count() <= 0) return std::optional<ContainerEvent>();
    auto read = s.conn.ReadSome(s.received, left);
    if (!read) return std::unexpected(read.error());
    if (*read == UnixConnection::Read::kClosed) return Fail("event stream: closed by the daemon");
    if (*read == UnixConnection::Read::kIdle) return std::optional<ContainerEvent>();
    if (auto fed = Feed(); !fed) return std::unexpected(fed.error());
  }
}

}  // namespace qv::docker
