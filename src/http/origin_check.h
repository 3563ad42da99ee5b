// Whether a request that changes something was sent by the console's own pages.
//
// A browser attaches the session cookie to requests that any page of the same site makes
// (another port of this host, a sibling hostname of a published zone), and a JSON body
// sent as text/plain needs no permission to cross origins. So a changing request is
// judged by what the browser says of its sender: Sec-Fetch-Site when it sends one, else
// Origin, else Referer. A request with none of them comes from a script, not a page.
#pragma once

#include <string_view>

#include "http/message.h"

namespace qv::http {

// True for every method but GET, HEAD and OPTIONS.
bool ChangesSomething(const Request& req);

// False when the browser's headers name a sender other than the console: Sec-Fetch-Site
// other than "same-origin", or an Origin (or, lacking it, Referer) whose scheme, host and
// port differ from `scheme`://Host and from `also_own` (an origin such as
// "https://panel.example.com", or ""). True when the request carries none of them.
bool FromOwnOrigin(const Request& req, std::string_view scheme, std::string_view also_own);

}  // namespace qv::http
