// How the server serves a request, decided from its head before the body is read.
#pragma once

#include <cstddef>
#include <functional>

#include "http/message.h"

namespace qv::http {

struct RequestClass {
  size_t max_body_bytes;  // a larger body is refused with 413 before it is read whole
  bool may_block;         // true: a worker thread runs the handler; false: the I/O thread
};
// Called on an I/O thread with the request's head (no body yet); must not block.
using Classifier = std::function<RequestClass(const Request& head)>;

}  // namespace qv::http
