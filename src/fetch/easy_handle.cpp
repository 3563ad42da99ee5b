#include "fetch/easy_handle.h"

#include <array>
#include <mutex>
#include <vector>

namespace qv::fetch {
namespace {

constexpr std::size_t kMaxIdleHandles = 16;

// Process-wide libcurl state. Never destroyed: easy handles may still be in use by
// detached threads while the process exits.
class Global {
 public:
  Global() : initialised_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
    if (!initialised_) return;
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Global::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Global::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The connection cache itself is not shared: libcurl does not support one shared
    // connection cache used by concurrent threads. Connections are kept instead by
    // the pooled easy handles.
  }

  bool initialised() const { return initialised_; }
  CURLSH* share() const { return share_; }

  // An idle handle (most recently used first, so the one whose connection is still
  // warm) or a new one.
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
    static_cast<Global*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Global*>(self)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  const bool initialised_;
  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;  // guards idle_
  std::vector<CURL*> idle_;
};

Global& State() {
  static Global* global = new Global();
  return *global;
}

}  // namespace

EasyHandle::EasyHandle(bool pooled) : pooled_(pooled) {
  Global& global = State();
  if (!global.initialised()) return;
  handle_ = pooled_ ? global.Acquire() : curl_easy_init();
  if (handle_ == nullptr || !pooled_) return;
  // Reset drops the previous exchange's options but keeps its open connection.
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_SHARE, global.share());
}

EasyHandle::~EasyHandle() {
  curl_slist_free_all(headers_);
  if (handle_ == nullptr) return;
  if (pooled_) {
    State().Release(handle_);
  } else {
    curl_easy_cleanup(handle_);
  }
}

bool EasyHandle::AddHeader(const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  curl_slist* grown = curl_slist_append(headers_, line.c_str());
  if (grown == nullptr) return false;
  headers_ = grown;
  return true;
}

void EasyHandle::SetHeaders() { curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_); }

}  // namespace qv::fetch
