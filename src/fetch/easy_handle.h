// A libcurl easy handle and its header list, owned for one exchange. Internal to fetch/.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qv::fetch {

class EasyHandle {
 public:
  // A pooled handle (reset to libcurl's defaults but with its connection kept, and
  // joined to the process-wide share of name lookups and TLS sessions) or a new one.
  // get() is null when libcurl could not be initialised or gave no handle.
  explicit EasyHandle(bool pooled);
  // Frees the header list; a pooled handle goes back to the pool (open connection
  // and all), any other is cleaned up.
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return handle_; }

  // Appends "name: value" to the header list given to the request; false when out of
  // memory. Call SetHeaders once all are added.
  [[nodiscard]] bool AddHeader(const std::string& name, const std::string& value);
  void SetHeaders();

 private:
  const bool pooled_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace qv::fetch
