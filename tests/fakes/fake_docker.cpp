/*
 * Runs a small HTTP server on a unix socket from one background thread, which lists containers and
 * holds event streams open. Serve accepts one client at a time and passes it to Answer, which
 * either replies and closes or adds the descriptor to streams_. Start, Stop, SendRaw and
 * EndStreams write to those streams from the caller's thread, with mu_ guarding the state both
 * sides share. Down and Up only set want_up_ and wait on changed_ until the serving thread has
 * opened or closed the listener.
 */
#include "fakes/fake_docker.h"

#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::fake {

namespace {

using nlohmann::json;

// Turns "%5B" into "[" and "+" into a space. A "%" without two characters after it is copied as it
// stands.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process; the rest is then dropped.
void WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The request head, read within two seconds; empty when none came.
std::string ReadHead(int fd) {
  std::string head;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (std::chrono::steady_clock::now() > until) return "";
    pollfd p{fd, POLLIN, 0};
    // Waits in 100 ms slices so that the deadline is checked even while the client sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

bool LabelMatches(const json& labels, const std::string& filter) {
  // "app=web" needs the label app to equal "web"; "app" alone accepts any value. Only the first
  // "=" splits, so a value may contain more of them.
  const size_t eq = filter.find('=');
  const std::string key = filter.substr(0, eq);
  if (!labels.contains(key)) return false;
  return eq == std::string::npos || labels[key] == filter.substr(eq + 1);
}

}  // namespace

FakeDocker::FakeDocker(std::string socket_path) : path_(std::move(socket_path)) {
  ::unlink(path_.c_str());
  thread_ = std::thread([this] { Serve(); });
  // Blocks until the serving thread is listening, so a client can connect as soon as the
  // constructor returns.
  Up();
}

FakeDocker::~FakeDocker() {
  {
    // The lock must be released before the join: Serve takes mu_ to read stopping_, and holding it
    // here would deadlock.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  // No lock is needed once the serving thread has been joined.
  for (int fd : streams_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

bool FakeDocker::Listen() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field is copied, so the zeroed struct keeps its terminator.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path_.c_str());
  // bind refuses a path that already exists, hence the unlink just before it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  listener_ = fd;
  return true;
}

void FakeDocker::Serve() {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // A failed Listen leaves listener_ at -1, so the next round tries again.
      if (want_up_ && listener_ < 0) Listen();
      if (!want_up_ && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
        for (int s : streams_) ::close(s);
        streams_.clear();
      }
      fd = listener_;
      // Signalled every round; the predicates in Down and Up decide whether their change has
      // happened.
      changed_.notify_all();
    }
    // Sleeps outside the lock, so callers can take mu_ in the meantime.
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit bounds how long an idle server takes to notice stopping_ or want_up_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) Answer(client);
  }
}

// Owns `fd`: closes it on each path except /events, where streams_ takes it over.
void FakeDocker::Answer(int fd) {
  const std::string head = ReadHead(fd);
  // The target lies between the first two spaces. For "GET /events HTTP/1.1" they are at 3 and 11,
  // which gives 7 characters from 4: "/events". The method is not examined.
  const size_t start = head.find(' ');
  const size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
  if (head.empty() || end == std::string::npos) {
    ::close(fd);
    return;
  }
  const std::string target = head.substr(start + 1, end - start - 1);
  // Taken only after ReadHead, so a slow client cannot block the test's calls while its request
  // arrives.
  std::lock_guard lock(mu_);
  if (target.starts_with("/events")) {
    // The head is sent under the same lock that adds the stream, so no event chunk can come before
    // it.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
    streams_.push_back(fd);
    ++event_requests_;
    return;
  }
  std::string status = "200 OK", body;
  if (target.starts_with("/containers/json")) {
    body = ListAnswer(target).dump();
  } else {
    status = "404 Not Found";
    body = R"({"message":"page not found"})";
  }
  WriteAll(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: "
                           "{}\r\nConnection: close\r\n\r\n{}",
                           status, body.size(), body));
  ::close(fd);
}

json FakeDocker::ListAnswer(const std::string& target) const {
  json filters = json::object();
  if (size_t at = target.find("filters="); at != std::string::npos) {
    std::string text = target.substr(at + 8);
    // Cut at "&" before decoding, because an encoded "%26" belongs to the value.
    text = text.substr(0, text.find('&'));
    // Parsed without exceptions; text that is not a JSON object counts as no filters.
    filters = json::parse(PercentDecode(text), nullptr, false);
    if (!filters.is_object()) filters = json::object();
  }
  json out = json::array();
  for (const auto& c : running_) {
    bool keep = true;
    // Every label filter must match, whereas one matching id is enough. The "status" filter needs
    // no test, since each listed container is running.
    for (const auto& label : filters.value("label", json::array())) {
      keep = keep && LabelMatches(c["Labels"], label.get<std::string>());
    }
    if (filters.contains("id")) {
      bool any = false;
      for (const auto& id : filters["id"]) {
        // Ids match by prefix, so "c1" also finds "c12".
        any = any || c["Id"].get<std::string>().starts_with(id.get<std::string>());
      }
      keep = keep && any;
    }
    if (keep) out.push_back(c);
  }
  return out;
}

void FakeDocker::Start(const std::string& id, const std::string& name,
                       const std::map<std::string, std::string>& labels, int private_port,
                       int public_port) {
  std::lock_guard lock(mu_);
  json ports = json::array();
  if (private_port != 0) {
    json port = {{"PrivatePort", private_port}, {"Type", "tcp"}};
    if (public_port != 0) {
      port["PublicPort"] = public_port;
      port["IP"] = "0.0.0.0";
    }
    ports.push_back(port);
  }
  const std::string address = fmt::format("172.17.0.{}", next_address_++);
  json c = {{"Id", id},
            {"Names", {"/" + name}},
            {"Image", "example/web:latest"},
            {"State", "running"},
            {"Labels", labels},
            {"Ports", ports},
            {"NetworkSettings", {{"Networks", {{"bridge", {{"IPAddress", address}}}}}}}};
  // Listed before the event goes out, so a client that reacts to "start" by listing finds the
  // container.
  running_.push_back(c);
  SendEvent("start", c);
}

void FakeDocker::Stop(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if ((*it)["Id"] != id) continue;
    // Copied because the erase destroys the element and both events still need its labels. An
    // unknown id sends nothing.
    json c = *it;
    running_.erase(it);
    SendEvent("die", c);
    SendEvent("stop", c);
    return;
  }
}

void FakeDocker::SendEvent(const std::string& action, const json& c) {
  // The labels come first, so a label called "name" or "image" is overwritten. The name loses its
  // leading slash: "/web" becomes "web".
  json attributes = c["Labels"];
  attributes["name"] = c["Names"][0].get<std::string>().substr(1);
  attributes["image"] = c["Image"];
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  json event = {{"Type", "container"},
                {"Action", action},
                {"status", action},
                {"id", c["Id"]},
                {"from", c["Image"]},
                {"Actor", {{"ID", c["Id"]}, {"Attributes", attributes}}},
                {"scope", "local"},
                {"time", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
                {"timeNano", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}};
  WriteChunk(event.dump() + "\n");
}

void FakeDocker::WriteChunk(const std::string& bytes) {
  // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
  for (int fd : streams_) WriteAll(fd, chunk);
}

void FakeDocker::SendRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  WriteChunk(bytes);
}

void FakeDocker::EndStreams() {
  std::lock_guard lock(mu_);
  for (int fd : streams_) {
    // The zero-length chunk marks a complete body; Down closes the streams without it, which a
    // client sees as a broken connection.
    WriteAll(fd, "0\r\n\r\n");
    ::close(fd);
  }
  streams_.clear();
}

void FakeDocker::Down() {
  std::unique_lock lock(mu_);
  want_up_ = false;
  // The serving thread does the closing; waiting releases mu_ so that it can.
  changed_.wait(lock, [this] { return listener_ < 0; });
}

void FakeDocker::Up() {
  std::unique_lock lock(mu_);
  want_up_ = true;
  changed_.wait(lock, [this] { return listener_ >= 0; });
}

int FakeDocker::OpenStreams() {
  std::lock_guard lock(mu_);
  // A stream the panel closed reads as its end.
  std::erase_if(streams_, [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    // Nothing to report means the peer is still connected.
    if (::poll(&p, 1, 0) <= 0) return false;
    // Peeking leaves any pending bytes in place. Only a hang-up or a read of 0 bytes counts as
    // closed.
    if ((p.revents & POLLHUP) == 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
      return false;
    }
    ::close(fd);
    return true;
  });
  return static_cast<int>(streams_.size());
}

int FakeDocker::EventRequests() const {
  std::lock_guard lock(mu_);
  return event_requests_;
}

}  // namespace qv::fake
