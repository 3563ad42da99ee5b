// The platform the panel was built for, and the connector release asset that fits it.
#pragma once

#include <string>

namespace qv::connector {

struct Platform {
  std::string os;    // "linux", ...
  std::string arch;  // "amd64", "arm64", "arm", "386", ...
};

// The operating system and processor architecture of this build, named the usual
// lower-case way.
Platform BuildPlatform();

struct Asset {
  std::string name;      // "" when the platform has no published connector
  bool archive = false;  // a gzip-compressed tar holding the executable
};

// The release asset for `platform`: "cloudflared-linux-amd64", "-arm64" and "-arm" are
// the executable itself; "cloudflared-darwin-amd64.tgz" and "-arm64.tgz" are archives.
Asset AssetName(const Platform& platform);

}  // namespace qv::connector
