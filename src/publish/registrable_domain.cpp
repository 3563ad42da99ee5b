#include "publish/registrable_domain.h"

#include <fmt/core.h>
#include <libpsl.h>

#include "core/messages.h"

namespace qv::publish {

namespace {

// Loaded once and only read afterwards, which libpsl allows from any thread.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

Result<std::string> RegistrableDomain(std::string_view hostname) {
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) return Fail("public suffix list unavailable");
  const std::string name(hostname);
  // From the left, the first suffix on the list is the longest; the label before it
  // makes the registrable domain.
  size_t previous = std::string::npos;
  for (size_t start = 0;;) {
    if (psl_is_public_suffix2(list, name.c_str() + start, PSL_TYPE_ICANN) != 0) {
      if (previous == std::string::npos) {
        return Invalid(fmt::format(msg::kDomainIsPublicSuffix, name, name));
      }
      return name.substr(previous);
    }
    const size_t dot = name.find('.', start);
    if (dot == std::string::npos) break;
    previous = start;
    start = dot + 1;
  }
  return Invalid(fmt::format(msg::kDomainLookupInvalid, name));
}

}  // namespace qv::publish
