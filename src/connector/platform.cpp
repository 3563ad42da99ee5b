/*
 * Reads the platform from the compiler's predefined macros, so it is fixed at build time, and maps
 * an os and arch pair to a release file name.
 */
#include "connector/platform.h"

namespace qv::connector {

Platform BuildPlatform() {
  Platform p;
#if defined(__linux__)
  p.os = "linux";
#elif defined(__APPLE__)
  p.os = "darwin";
#else
  p.os = "unknown";
#endif
#if defined(__x86_64__)
  p.arch = "amd64";
#elif defined(__aarch64__)
  p.arch = "arm64";
#elif defined(__arm__)
  p.arch = "arm";
#elif defined(__i386__)
  p.arch = "386";
#else
  p.arch = "unknown";
#endif
  return p;
}

Asset AssetName(const Platform& platform) {
  if (platform.os == "linux") {
    if (platform.arch == "amd64" || platform.arch == "arm64" || platform.arch == "arm") {
      return {"cloudflared-linux-" + platform.arch, false};
    }
  }
  if (platform.os == "darwin" && (platform.arch == "amd64" || platform.arch == "arm64")) {
    return {"cloudflared-darwin-" + platform.arch + ".tgz", true};
  }
  // Reached by "linux" with "386" and by either "unknown" too: an empty name means no asset fits.
  return {};
}

}  // namespace qv::connector
