#include "connector/trusted_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::connector {

std::string UntrustedReason(const std::string& path) {
  const std::string prefix = "隧道程序不可用: " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return prefix + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return prefix + " 不是普通文件";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return prefix + " 属于其他用户（uid " + std::to_string(st.st_uid) +
           "），面板只运行属于自己或 root 的程序";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return prefix + " 可被组或其他用户写入，请执行 chmod go-w " + path;
  }
  return "";
}

}  // namespace qv::connector
