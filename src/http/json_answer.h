// JSON answers and strict request bodies, the one way every endpoint speaks. Free of the
// JSON library: answers are built with core/json_object.h or come as text already
// encoded.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/json_field.h"
#include "core/json_object.h"
#include "core/messages.h"
#include "http/message.h"

namespace qv::http {

// Status, "Content-Type: application/json; charset=utf-8", the text and a newline.
void WriteJSONText(Response& res, unsigned status, std::string encoded);
inline void WriteJSON(Response& res, unsigned status, JsonObject value) {
  WriteJSONText(res, status, std::move(value).Encode());
}
// {"ok": true} with status 200, the answer of a change that has nothing more to say.
void WriteOK(Response& res);

// The answer to a body that DecodeJSON refuses, with status 400.
inline constexpr auto& kInvalidRequest = msg::kInvalidRequest;

// {"error": message} with `status`.
void WriteErr(Response& res, unsigned status, std::string_view message);

// Reads the first JSON value of the body into `fields`; keys are matched without regard
// to case, keys not declared and values of the wrong type are refused. An empty or
// non-JSON body is an error. Callers answer any error with 400 kInvalidRequest.
[[nodiscard]] Status DecodeJSON(const Request& req, std::span<const JsonField> fields);
inline Status DecodeJSON(const Request& req, std::initializer_list<JsonField> fields) {
  return DecodeJSON(req, std::span<const JsonField>(fields.begin(), fields.size()));
}

// The host part of the peer address (no port, no IPv6 brackets); the whole peer text
// when it does not split into host and port.
std::string ClientIP(const Request& req);

}  // namespace qv::http
