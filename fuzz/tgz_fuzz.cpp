// Release-archive extraction: any bytes give the connector file or an error, and a
// failure leaves no file behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "connector/tgz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv-tgz-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  const std::string archive = dir + "/asset.tgz";
  const std::string dest = dir + "/cloudflared";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto extracted = qv::connector::ExtractTGZBinary(archive, dest);
  if (!extracted && access(dest.c_str(), F_OK) == 0) __builtin_trap();
  std::remove(dest.c_str());
  return 0;
}
