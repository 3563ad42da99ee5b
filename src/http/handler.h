// What serves a request: the router, the console's files, the whole API.
#pragma once

#include <functional>

#include "http/message.h"

namespace qv::http {

using Handler = std::function<void(Request&, Response&)>;

}  // namespace qv::http
