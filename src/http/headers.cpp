/*
 * Stores header fields in one vector searched linearly; the getters return views into it, which a
 * later Set or Add can invalidate.
 */
#include "http/headers.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"

namespace qv::http {

// Erasing comes before copying, so `name` and `value` must not be views into this object's own
// fields.
void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFold(f.name, name); });
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Add(std::string_view name, std::string_view value) {
  auto same = [&](const HeaderField& f) { return EqualFold(f.name, name); };
  // Searching backwards finds the end of a name's run: adding Set-Cookie to [Set-Cookie, Date]
  // inserts at index 1. Without a match base() would be begin(), hence the separate end() case.
  auto last = std::find_if(fields_.rbegin(), fields_.rend(), same);
  // base() of a reverse iterator is the position just after the field it designates.
  auto at = last == fields_.rend() ? fields_.end() : last.base();
  fields_.insert(at, {std::string(name), std::string(value)});
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_,
                             [&](const HeaderField& f) { return EqualFold(f.name, name); });
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) values.push_back(f.value);
  }
  return values;
}

}  // namespace qv::http
