// Text across the boundary with Beast, which speaks boost::string_view. Inside http/ only.
#pragma once

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace qv::http {

inline boost::beast::string_view ToBeast(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view FromBeast(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace qv::http
