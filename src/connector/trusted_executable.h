// Which connector executables the panel may run.
//
// The panel runs the connector as its own user (root, often), both to start it and to
// read its version whenever the tunnel status is viewed. A file that another user could
// have written would run their code with the panel's rights, so the panel runs only a
// regular file owned by its own effective user or by root that neither group nor others
// may write. Symbolic links are followed: the file that would run is the one judged.
#pragma once

#include <string>

namespace qv::connector {

// "" when the panel may run `path`; otherwise why not, as the operator reads it:
// "隧道程序不可用: <path> 属于其他用户（uid <n>），面板只运行属于自己或 root 的程序" or
// "隧道程序不可用: <path> 可被组或其他用户写入，请执行 chmod go-w <path>", or the
// system's text when it cannot be examined.
std::string UntrustedReason(const std::string& path);

}  // namespace qv::connector
