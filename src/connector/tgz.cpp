/*
 * Walks the tar headers in order until one entry qualifies, then copies that entry's data to the
 * destination through a file descriptor. The reader only moves forward, so the copy has to follow
 * the matching header directly, before another header is read.
 */
#include "connector/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/messages.h"

namespace qv::connector {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The type test turns away directories and symbolic links of that name. For "pkg/cloudflared" the
// last slash is at 3, so four characters go and "cloudflared" matches; "cloudflared/README" leaves
// "README" and does not.
bool IsConnectorEntry(archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG) return false;
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return false;
  std::string_view name(raw);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.starts_with("cloudflared");
}

Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read error");
}

// Copies the current entry's data to `fd`.
Status CopyEntry(archive* a, int fd) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return Fail(ArchiveError(a));
    // Each block comes with its own offset, since a sparse entry leaves out its holes; seeking
    // there keeps later data in its place.
    if (::lseek(fd, offset, SEEK_SET) < 0) return Fail(std::strerror(errno));
    const char* p = static_cast<const char*>(block);
    // write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round writes
    // the other 25536.
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::strerror(errno));
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

Status ExtractTGZBinary(const std::string& archive_path, const std::string& dest) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Fail("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Fail(msg::kArchiveWithoutConnector);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveError(a.get()));
    if (IsConnectorEntry(entry)) break;
  }
  // O_NOFOLLOW makes the open fail when `dest` is a symbolic link, instead of truncating the
  // link's target.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return Fail(std::strerror(errno));
  Status copied = CopyEntry(a.get(), fd);
  // close can report a late write error, so it counts as a failed copy; errno is saved before
  // unlink can change it.
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (copied && close_errno != 0) copied = Fail(std::strerror(close_errno));
  if (!copied) ::unlink(dest.c_str());
  return copied;
}

}  // namespace qv::connector
