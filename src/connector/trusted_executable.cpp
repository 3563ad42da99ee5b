/*
 * Judges the file from a single stat result, testing type, then owner, then mode, and returns the
 * text for the first test that fails.
 */
#include "connector/trusted_executable.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/messages.h"

namespace qv::connector {

std::string UntrustedReason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format(msg::kConnectorUnusableStat, path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fmt::format(msg::kConnectorNotRegularFile, path);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format(msg::kConnectorForeignOwner, path, st.st_uid);
  }
  // Either bit is enough: 0775 and 0757 are refused, 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format(msg::kConnectorWritableByOthers, path, path);
  }
  return "";
}

}  // namespace qv::connector
