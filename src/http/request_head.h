// The request as handlers see it, made from a parsed request head.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

#include "http/message.h"

namespace qv::http {

// Method, target, percent-decoded path, raw query, headers and peer of the request whose
// head is `head`; the body is added once read. An absolute-form target ("http://host/x",
// as a proxy sends it) is taken by its path; "OPTIONS *" keeps "*" as its path. nullopt
// when the target has neither form, its path does not decode, or the path escapes a "/" or
// a NUL ("%2F", "%00"): a 400 answer.
std::optional<Request> RequestFromHead(const boost::beast::http::request_header<>& head,
                                       const std::string& peer);

}  // namespace qv::http
