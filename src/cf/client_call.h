// The request plumbing of Client shared by its source files, where the JSON library is
// seen. Internal to cf/.
#pragma once

#include <nlohmann/json.hpp>

#include "cf/client.h"
#include "cf/decode.h"

namespace qv::cf {

// One request to `api_base` + `path` with `token`: sends `body` (if any) as JSON, checks
// the envelope and returns `result` when it is present and not null. `refused` (when
// given) is set when the service answered with a well-formed envelope saying success
// false; `http_status` (when given) receives the answer's status, 0 when none came. The
// error texts are those listed in cf/client.h.
[[nodiscard]] Result<std::optional<nlohmann::json>> SendRequest(
    std::string_view api_base, std::string_view token, std::string_view method,
    std::string_view path, const nlohmann::ordered_json* body, bool* refused,
    long* http_status = nullptr);

template <class T, class Body>
Status Client::call(std::string_view method, std::string_view path, Body body, T* out,
                    bool* refused, long* http_status) {
  auto result = SendRequest(api_base_, token_, method, path, body, refused, http_status);
  if (!result) return std::unexpected(std::move(result.error()));
  if (out == nullptr || !result->has_value()) return {};
  return DecodeInto(**result, *out);
}

// Reads pages 1, 2, ... (the path of page n is path_of_page(n)) until a page
// comes back shorter than `per_page` or `last_page` was read. A failure on any
// page discards what was gathered.
template <class T, class PathOfPage>
Result<std::vector<T>> Client::listPages(PathOfPage path_of_page, int per_page, int last_page) {
  std::vector<T> all;
  for (int page = 1; page <= last_page; ++page) {
    std::vector<T> items;
    if (auto ok = call("GET", path_of_page(page), nullptr, &items); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const bool short_page = items.size() < static_cast<std::size_t>(per_page);
    all.insert(all.end(), std::make_move_iterator(items.begin()),
               std::make_move_iterator(items.end()));
    if (short_page) break;
  }
  return all;
}

}  // namespace qv::cf
