// The session token as it travels over HTTP: read from a request's cookie or bearer header,
// written as a Set-Cookie header. The cookie's name and lifetime are the caller's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qv::http {

// The request's token: the first non-empty cookie `cookie_name` (quotes removed), else the
// first "Authorization" header's text after exactly "Bearer " (untrimmed), else "".
std::string SessionToken(const Request& req, std::string_view cookie_name);
// True when the request carries a non-empty cookie `cookie_name`: a browser sent it,
// whatever page asked it to.
bool HasCookie(const Request& req, std::string_view cookie_name);

// Adds the Set-Cookie header that hands `token` to the browser for `max_age`: HttpOnly,
// SameSite=Lax, and Secure when `secure` (the page came over HTTPS).
void SetSessionCookie(Response& res, std::string_view cookie_name, std::string_view token,
                      std::chrono::seconds max_age, bool secure);
// Adds the Set-Cookie header that makes the browser drop the cookie.
void ClearSessionCookie(Response& res, std::string_view cookie_name);

}  // namespace qv::http
