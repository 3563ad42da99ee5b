#include "publish/hostnames.h"

#include "core/random.h"
#include "core/text.h"

namespace qv::publish {

std::string NormaliseHostname(std::string_view hostname) { return ToLower(TrimSpace(hostname)); }

bool BelongsTo(std::string_view hostname, std::string_view domain) {
  std::string h = ToLower(hostname), d = ToLower(domain);
  return h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                    h[h.size() - d.size() - 1] == '.');
}

Result<std::string> RandomSuffix(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return ToLower(Base64UrlEncode(*bytes).substr(0, n));
}

const store::Domain* LongestBoundDomain(const std::vector<store::Domain>& domains,
                                        std::string_view hostname) {
  const store::Domain* best = nullptr;
  for (const auto& d : domains) {
    if (BelongsTo(hostname, d.name) && (best == nullptr || d.name.size() > best->name.size())) {
      best = &d;
    }
  }
  return best;
}

}  // namespace qv::publish
