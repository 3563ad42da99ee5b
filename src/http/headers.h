// The header fields of a request or an answer, without the wire code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

struct HeaderField {
  std::string name;  // as it was given or received, letter case kept
  std::string value;
};

// Names are compared without regard to ASCII letter case. A name may carry several values
// (Set-Cookie, a Cookie header sent twice); its fields stay together, in the order they
// were added, and fields of different names stay in the order their names first came.
// That is the order in which the answer's fields go out on the wire. A value type, not
// thread-safe: one request or answer belongs to one thread at a time.
class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Replaces every field named `name` with one field holding `value`, placed last.
  void Set(std::string_view name, std::string_view value);
  // Adds a field: right after the last field of the same name when there is one, else
  // last.
  void Add(std::string_view name, std::string_view value);

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // True when at least one field is named `name`.
  bool Has(std::string_view name) const;
  // Every value of `name`, in order; empty when there is none.
  std::vector<std::string_view> GetAll(std::string_view name) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace qv::http
