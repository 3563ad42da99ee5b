#include "http/message.h"

namespace qv::http {

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(ToBeast(name));
  if (it == headers.end()) return {};
  return FromBeast(it->value());
}

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace qv::http
