// The parts of a URL, read the way libcurl reads it when it fetches one.
#pragma once

#include <string>

namespace qv::fetch {

struct HostAndPort {
  std::string host;  // as written ("[::1]" keeps its brackets); empty: not a URL
  int port = 0;      // 0 when the URL names none
};

// Host and port of `url`, whose scheme may be one libcurl does not speak (tcp://,
// ssh://). Thread-safe.
HostAndPort SplitHostAndPort(const std::string& url);

}  // namespace qv::fetch
