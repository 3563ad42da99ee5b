// Header fields: names without regard to case, several values per name, and the order in
// which an answer's fields reach the wire.
#include "http/headers.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/beast_text.h"

namespace qv::http {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Flattens the fields in iteration order, so that one comparison checks spelling, values and order
// together.
FieldList Listed(const Headers& h) {
  FieldList out;
  for (const auto& f : h) out.emplace_back(f.name, f.value);
  return out;
}

TEST(Headers, NamesMatchWithoutRegardToCase) {
  Headers h;
  h.Set("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content-Length"));
  // A missing name reads as empty text; Has is what tells it from a field with an empty value.
  EXPECT_EQ(h.Get("Content-Length"), "");
  h.Set("CONTENT-TYPE", "text/html");
  // Setting under another spelling replaces the field and takes over the new spelling; no second
  // field appears.
  EXPECT_EQ(Listed(h), (FieldList{{"CONTENT-TYPE", "text/html"}}));
}

TEST(Headers, SeveralValuesOfOneNameStayTogetherInOrder) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("Cache-Control", "no-store");
  // Added last but listed second: it joins the first cookie ahead of Cache-Control, and each value
  // keeps the spelling it was added with.
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.GetAll("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(Listed(h), (FieldList{
                           {"Set-Cookie", "a=1"},
                           {"set-cookie", "b=2"},
                           {"Cache-Control", "no-store"},
                       }));
}

// The answers went out through Beast's field list before; they must keep its order.
TEST(Headers, KeepTheOrderBeastKeeps) {
  struct Step {
    bool set;  // Set, else Add
    const char* name;
    const char* value;
  };
  // Two rules are at work: Set removes every field of that name and appends at the end, while Add
  // goes behind the last field of the same name. The first case thus ends as X-B, x-a; the third
  // as V 1, v 3, W 2, W 4; and the fourth as X, v 3.
  const std::vector<std::vector<Step>> cases = {
      {{true, "X-A", "1"}, {true, "X-B", "2"}, {true, "x-a", "3"}},
      {{false, "Set-Cookie", "a"}, {true, "X-B", "2"}, {false, "Set-Cookie", "b"}},
      {{false, "V", "1"}, {false, "W", "2"}, {false, "v", "3"}, {false, "W", "4"}},
      {{false, "V", "1"}, {false, "V", "2"}, {true, "X", "x"}, {true, "v", "3"}},
      {{true, "Cache-Control", "no-store"},
       {true, "X-Content-Type-Options", "nosniff"},
       {true, "Content-Type", "application/json"},
       {false, "Set-Cookie", "s=1"},
       {true, "cache-control", "no-cache"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Headers ours;
    boost::beast::http::fields beast;
    for (const auto& step : cases[i]) {
      if (step.set) {
        ours.Set(step.name, step.value);
        // Both lists take the same steps, and Beast's result is the expectation, so a new case
        // needs no order written by hand.
        beast.set(ToBeast(step.name), ToBeast(step.value));
      } else {
        ours.Add(step.name, step.value);
        beast.insert(ToBeast(step.name), ToBeast(step.value));
      }
    }
    FieldList want;
    for (const auto& f : beast) {
      want.emplace_back(std::string(FromBeast(f.name_string())), std::string(FromBeast(f.value())));
    }
    EXPECT_EQ(Listed(ours), want) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::http
