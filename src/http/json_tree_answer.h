// JSON answers from a document tree, for the endpoints that build one.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/json_fields.h"
#include "http/json_answer.h"

namespace qv::http {

// Status, "Content-Type: application/json; charset=utf-8", the value and a newline.
void WriteJSON(Response& res, unsigned status, const Json& value);
void WriteJSON(Response& res, unsigned status, const OrderedJson& value);
// An ad-hoc answer object with its keys in byte order; values keep their own order.
OrderedJson SortedObject(std::initializer_list<std::pair<std::string, OrderedJson>> members);

}  // namespace qv::http
