/*
 * Reads a file in chunks of up to 4096 bytes until read reports the end, so the size need not be
 * known beforehand.
 */
#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      // The outcome rests on n alone, because close may change errno.
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

}  // namespace qv
