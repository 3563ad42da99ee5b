// The answer text of GET /api/mappings, kept between requests while the mappings, domains
// and protections stay as they are. With thousands of mappings writing it costs far more than
// checking whether the rows moved.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "store/store.h"

namespace qv::api {

class MappingListCache {
 public:
  struct Answer {
    std::string text;  // publish::MappingListJson, no trailing newline
    // A strong entity tag of the text: the quoted hex SHA-256 of its bytes, so equal
    // lists have equal tags across restarts; "" in the unlikely event the digest failed.
    std::string etag;
  };

  explicit MappingListCache(store::Store& store) : store_(store) {}
  MappingListCache(const MappingListCache&) = delete;
  MappingListCache& operator=(const MappingListCache&) = delete;

  // The list as of a moment after the call began: a write acknowledged before it is
  // always in it. Concurrent callers wait for one rebuild instead of each writing the
  // text. Fails with the store's error.
  [[nodiscard]] Result<std::shared_ptr<const Answer>> Get();

 private:
  store::Store& store_;
  // Guards mark_ and answer_, and is held from the check to the end of a rebuild.
  std::mutex mu_;
  std::optional<store::MappingsMark> mark_;
  std::shared_ptr<const Answer> answer_;
};

}  // namespace qv::api
