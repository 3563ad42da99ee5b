#include "cf/transport.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <array>
#include <mutex>

#include "core/text.h"

namespace qv::cf {
namespace {

constexpr long kTimeoutMs = 45'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 16;

// Process-wide libcurl state. Never destroyed: easy handles may still be in
// use by detached threads while the process exits.
class Curl {
 public:
  Curl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Curl::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Curl::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The connection cache itself is not shared here: libcurl does not
    // support one shared connection cache used by concurrent threads.
    // Connections are kept instead by the pooled easy handles below.
  }

  CURLSH* share() const { return share_; }

  // Hands out an idle handle (most recently used first, so the one whose
  // connection is still warm) or a new one.
  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* handle) {
    {
      std::lock_guard lock(pool_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Curl*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Curl*>(self)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;  // guards idle_
  std::vector<CURL*> idle_;
};

Curl& Global() {
  static Curl* curl = new Curl();
  return *curl;
}

// The body read so far, and whether the answer passed kMaxAnswerBytes.
struct BodyBuffer {
  std::string* body;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto* buffer = static_cast<BodyBuffer*>(out);
  const size_t n = size * count;
  if (buffer->body->size() + n > kMaxAnswerBytes) {
    buffer->too_large = true;
    return 0;  // anything but n makes libcurl abort the transfer
  }
  buffer->body->append(data, n);
  return n;
}

bool HasLineBreak(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Frees the header list and puts the handle back into the pool.
struct Exchange {
  CURL* handle = Global().Acquire();
  curl_slist* headers = nullptr;
  ~Exchange() {
    curl_slist_free_all(headers);
    if (handle != nullptr) Global().Release(handle);
  }
};

}  // namespace

Result<HttpResponse> Perform(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return Fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  Exchange ex;
  if (ex.handle == nullptr) return Fail("curl: cannot create a handle");
  CURL* h = ex.handle;
  // Reset drops the previous call's options but keeps its open connection.
  curl_easy_reset(h);

  HttpResponse response;
  BodyBuffer buffer{&response.body};
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, Global().share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &buffer);
  // Refuses an announced length over the cap before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));

  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(ex.headers, line.c_str());
    if (next == nullptr) return Fail("curl: out of memory");
    ex.headers = next;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.headers);

  if (request.body || request.method == "POST") {
    // libcurl reads the body during perform; it stays alive in `request`.
    const char* data = request.body ? request.body->c_str() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (buffer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(
        fmt::format("{} {}: {}", request.method, request.url, AnswerTooLarge(kMaxAnswerBytes)));
  }
  if (rc != CURLE_OK) {
    std::string detail = error[0] != '\0' ? error.data() : curl_easy_strerror(rc);
    return Fail(fmt::format("{} {}: {}", request.method, request.url, detail));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qv::cf
