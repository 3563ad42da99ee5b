/*
 * Finds a route value by exact, case-sensitive name, viewing the request's own storage.
 */
#include "http/message.h"

namespace qv::http {

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace qv::http
