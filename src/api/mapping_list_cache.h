// The answer text of GET /api/mappings, kept between requests while the mappings stay
// as they are. It depends on the mapping rows only, and with thousands of mappings
// writing it costs far more than checking whether the rows moved.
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
  explicit MappingListCache(store::Store& store) : store_(store) {}
  MappingListCache(const MappingListCache&) = delete;
  MappingListCache& operator=(const MappingListCache&) = delete;

  // The JSON array of every mapping (no trailing newline), as of a moment after the call
  // began: a write acknowledged before it is always in it. Concurrent callers wait for
  // one rebuild instead of each writing the text. Fails with the store's error.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> Get();

 private:
  store::Store& store_;
  // Guards mark_ and text_, and is held from the check to the end of a rebuild.
  std::mutex mu_;
  std::optional<store::MappingsMark> mark_;
  std::shared_ptr<const std::string> text_;
};

}  // namespace qv::api
