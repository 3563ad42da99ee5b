#include "connector/release_transport.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/text.h"

namespace qv::connector {

namespace {

constexpr long kTimeLimitSeconds = 180;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;  // of the current answer (each redirect starts anew)
  bool refused = false;        // the sink asked to stop
  bool too_large = false;      // the answer passed max_bytes
};

// Each answer of a chain of redirects starts with its status line.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  if (std::string_view(data, n).starts_with("HTTP/")) static_cast<Transfer*>(user)->received = 0;
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;  // anything but n makes libcurl abort the transfer
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // an error page: read and dropped
  if (!(*t->sink)(std::string_view(data, n))) {
    t->refused = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<long> CurlReleaseTransport::Get(const std::string& url, const HeaderList& headers,
                                       std::uint64_t max_bytes, const BodySink& sink) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Fail("libcurl cannot be initialised");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("libcurl cannot be initialised");
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    if (value.find_first_of("\r\n") != std::string::npos) return Fail("header holds a line break");
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return Fail("out of memory");
    (void)list.release();
    list.reset(grown);
  }
  Transfer transfer{curl.get(), &sink, max_bytes};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeLimitSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Refuses an announced length over the limit before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(AnswerTooLarge(max_bytes));
  }
  if (rc != CURLE_OK) {
    if (transfer.refused) return Fail("写入下载文件失败");
    return Fail(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  }
  return status;
}

}  // namespace qv::connector
