// The Cloudflare object decoders: any JSON value decodes or fails with an error value.
#include <cstddef>
#include <cstdint>

#include "cf/decode.h"

namespace {

// Each type is decoded both as one object and as a list, so the same input reaches both paths;
// results are dropped because an error value is a legitimate outcome.
template <class T>
void Decode(const nlohmann::json& value) {
  T out;
  (void)qv::cf::DecodeInto(value, out);
  std::vector<T> list;
  (void)qv::cf::DecodeInto(value, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // filters out.
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  using namespace qv::cf;
  Decode<Account>(value);
  Decode<TokenStatus>(value);
  Decode<ZoneAccount>(value);
  Decode<Zone>(value);
  Decode<DNSRecord>(value);
  Decode<Tunnel>(value);
  Decode<TunnelEdgeConn>(value);
  Decode<TunnelClient>(value);
  Decode<IngressRule>(value);
  Decode<TunnelConfig>(value);
  Decode<TunnelConfiguration>(value);
  return 0;
}
