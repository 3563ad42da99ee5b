// Finding the connector, reading its version, and installing it from the release.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connector/manager.h"
#include "connector/tgz.h"
#include "connector/trusted_executable.h"
#include "core/json.h"
#include "core/messages.h"
#include "core/sha256.h"
#include "core/text.h"

namespace qv::connector {

namespace {

constexpr char kReleasePath[] = "/repos/cloudflare/cloudflared/releases/latest";
constexpr char kUserAgent[] = "quorvane";
// 8 MiB; the metadata body is collected in memory, unlike an asset, which goes to a file.
constexpr std::uint64_t kMaxMetadataBytes = 8 << 20;
// Downloads stop at the size the release states; this bounds one that states none.
constexpr std::uint64_t kMaxAssetBytes = std::uint64_t{512} << 20;

// stat follows symbolic links, and an execute bit for owner, group or others is enough. Whether
// the program may be used is decided separately, by UntrustedReason in Find.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p with mode 0755 for each directory it creates.
Status MakeDirs(const std::string& path) {
  // Starting at 1 skips the leading slash of an absolute path. "/a/b" creates "/a" at the second
  // slash and "/a/b" when pos reaches the end.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoText(errno));
  }
  // EEXIST is also what mkdir reports when a regular file has the name, so the final path is
  // checked to be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(path + ": not a directory");
  return {};
}

struct ReleaseAsset {
  std::string name;
  std::string url;
  std::string digest;
  std::uint64_t size = 0;  // as the release states it; 0 when it does not
};

struct Release {
  std::string tag;
  std::vector<ReleaseAsset> assets;
};

// A string member of `obj`; absent or null leaves `out` empty, another type is an error.
Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("release metadata: ") + key + " is not a string");
  out = it->get<std::string>();
  return {};
}

// Unknown members are ignored, but a known member of the wrong type fails the whole decode, even
// in an asset this machine would not pick.
Result<Release> DecodeRelease(const std::string& body) {
  // The false argument turns off exceptions: a syntax error comes back as a discarded value,
  // tested on the next line.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("release metadata: not a JSON object");
  Release release;
  if (auto s = ReadString(doc, "tag_name", release.tag); !s) return std::unexpected(s.error());
  auto assets = doc.find("assets");
  // A release without assets decodes successfully with an empty list; download then reports the
  // asset it wanted as missing.
  if (assets == doc.end() || assets->is_null()) return release;
  if (!assets->is_array()) return Fail("release metadata: assets is not a list");
  for (const auto& item : *assets) {
    if (!item.is_object()) return Fail("release metadata: an asset is not an object");
    ReleaseAsset a;
    for (auto [key, out] : {std::pair{"name", &a.name}, std::pair{"browser_download_url", &a.url},
                            std::pair{"digest", &a.digest}}) {
      if (auto s = ReadString(item, key, *out); !s) return std::unexpected(s.error());
    }
    if (auto size = item.find("size"); size != item.end() && !size->is_null()) {
      // Negative and fractional sizes are refused here, so the conversion below cannot wrap or
      // truncate.
      if (!size->is_number_unsigned()) return Fail("release metadata: size is not a number");
      a.size = size->get<std::uint64_t>();
    }
    release.assets.push_back(std::move(a));
  }
  return release;
}

// The lower-case hex of a published "sha256:<hex>" digest; "" when it is not one.
std::string PublishedSHA256(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // Lower-casing before the prefix test accepts "SHA256:AB..." and makes the result comparable
  // with the computed digest as plain text.
  const std::string text = ToLower(TrimSpace(digest));
  if (!std::string_view(text).starts_with(kPrefix)) return "";
  std::string hex = text.substr(kPrefix.size());
  // A SHA-256 digest is 32 bytes, hence exactly 64 hex digits.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return hex;
}

Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  Sha256 sha;
  char buf[64 * 1024];
  ssize_t n = 0;
  // Zero means end of file. An interrupted read is retried, while another failure leaves n
  // negative, which is how the check after the close tells it from a complete read.
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  if (n < 0) return Fail(msg::kSha256Failed);
  return sha.HexDigest();
}

// Writes a download to a file, remembering the first write failure.
class FileSink {
 public:
  // The descriptor is borrowed: fetchAsset opens and closes it, and the sink must not be used
  // after that.
  explicit FileSink(int fd) : fd_(fd) {}
  bool Write(std::string_view data) {
    // write may take part of the data, so the loop drops what was written and goes on with the
    // rest.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = ErrnoText(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace

std::vector<std::string> Manager::pathCandidates() const {
  const char* env = std::getenv("PATH");
  // A path_env that is set replaces the real PATH even when it is empty.
  const std::string path = options_.path_env ? *options_.path_env : (env ? env : "");
  std::vector<std::string> paths;
  // For "/usr/bin:bin" the first pass takes "/usr/bin" and the second drops "bin" as relative;
  // start then becomes 13, past the length of 12, and the loop ends.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would find a program by the working directory.
    if (!dir.empty() && dir.front() == '/') paths.push_back(dir + "/cloudflared");
  }
  return paths;
}

std::vector<std::string> Manager::commonCloudflaredPaths() const {
  std::vector<std::string> dirs =
      options_.system_dirs ? *options_.system_dirs
                           : std::vector<std::string>{"/usr/local/bin", "/usr/bin", "/snap/bin"};
  const char* env = std::getenv("HOME");
  const std::string home = options_.home_env ? *options_.home_env : (env ? env : "");
  // With no home directory the two entries would become "/bin" and "/.local/bin", so they are left
  // out.
  if (!home.empty()) {
    dirs.push_back(home + "/bin");
    dirs.push_back(home + "/.local/bin");
  }
  std::vector<std::string> paths;
  for (const auto& dir : dirs) paths.push_back(dir + "/cloudflared");
  return paths;
}

// The order is the precedence Find applies: the panel's own copy, then PATH, then the usual
// directories. A directory in both lists yields its program twice, which costs Find at most a
// repeated check.
std::vector<Found> Manager::candidates() const {
  std::vector<Found> found;
  if (isExecutable(localBin())) found.push_back({localBin(), "local"});
  for (const auto& list : {pathCandidates(), commonCloudflaredPaths()}) {
    for (const auto& path : list) {
      if (isExecutable(path)) found.push_back({path, "system"});
    }
  }
  return found;
}

// A refused candidate does not end the search. The first refusal is kept so that, if none passes,
// the caller hears why the preferred program was turned down instead of "not installed".
Result<Found> Manager::Find() const {
  std::string refused;
  for (const Found& candidate : candidates()) {
    std::string reason = UntrustedReason(candidate.path);
    if (reason.empty()) return candidate;
    if (refused.empty()) refused = std::move(reason);
  }
  return Fail(refused.empty() ? msg::kConnectorNotInstalled : refused);
}

// The result is cached by path and reused while size and modification time stay the same, so
// replacing the program causes a new run. An empty result means the version is unknown.
std::string Manager::Version(const std::string& path) {
  struct stat st {};
  // The trust check comes before the cache and the run: a program that Find would refuse must not
  // be executed just to learn its version.
  if (::stat(path.c_str(), &st) != 0 || !UntrustedReason(path).empty()) return "";
  const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Held while the command runs, so concurrent status reads start it once.
  std::lock_guard lock(version_mu_);
  auto it = versions_.find(path);
  if (it != versions_.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns) {
    return it->second.version;
  }
  std::string version;
  auto run = RunCaptured(*options_.launcher, path, {"version"}, options_.version_limit);
  if (run && run->exit_code == 0) {
    std::string text = TrimSpace(run->output);
    // Without a newline find returns npos, and substr then keeps the whole text.
    version = TrimSpace(text.substr(0, text.find('\n')));
  }
  // A failed run is stored as an empty version too, so the program is not started again on each
  // status read until its file changes.
  versions_[path] = {st.st_size, mtime_ns, version};
  return version;
}

// The first lookup takes no lock, so callers do not wait on a download once the program is there.
// The lookup after the locked block applies the same checks to the new file as to one found
// earlier.
Result<Found> Manager::EnsureInstalled() {
  if (auto found = Find()) return found;
  {
    std::lock_guard lock(install_mu_);
    // Another caller may have installed it while this one waited. One that is there
    // but may not be run is the operator's to mend, with the reason Find gives.
    auto found = Find();
    if (found || !candidates().empty()) return found;
    if (auto downloaded = download(); !downloaded) return std::unexpected(downloaded.error());
  }
  auto found = Find();
  if (!found) return Fail(Error::Wrap(msg::kConnectorMissingAfterInstall, found.error()));
  return found;
}

// Leaves a complete file at dest on success and removes it on failure, so the caller has nothing
// to clean up after an error.
Status Manager::fetchAsset(const std::string& url, std::uint64_t max_bytes,
                           const std::string& dest) {
  // O_TRUNC discards what an interrupted attempt left, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link. Mode 0600 keeps the file private and not executable until it has been
  // checked.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoText(errno));
  FileSink sink(fd);
  auto got = options_.transport->Get(url, {{"User-Agent", kUserAgent}}, max_bytes,
                                     [&](std::string_view data) { return sink.Write(data); });
  // The close result counts because some file systems report a failed write only then; errno is
  // saved before later calls can change it.
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  qv::Status result;
  // The write error is tested first: a failed write makes the callback return false, and the
  // transfer's own error would hide a cause such as a full disk.
  if (!sink.error().empty()) {
    result = Fail(sink.error());
  } else if (!got) {
    result = Fail(Error::Wrap(msg::kDownloadFailed, got.error()));
  } else if (*got != 200) {
    result = Fail(fmt::format(msg::kDownloadFailedHttp, *got));
  } else if (close_errno != 0) {
    result = Fail(ErrnoText(close_errno));
  }
  if (!result) ::unlink(dest.c_str());
  return result;
}

// Must run under install_mu_, as in EnsureInstalled, because the temporary names are fixed and two
// downloads would overwrite each other's files. The installed program is replaced by the last step
// alone, so an earlier failure leaves the existing one as it was.
Status Manager::download() {
  const Asset asset = AssetName(platform_);
  if (asset.name.empty()) {
    return Fail(fmt::format(msg::kAutoInstallUnsupported, platform_.os, platform_.arch));
  }
  if (auto made = MakeDirs(binDir()); !made) return made;

  std::string body;
  auto looked_up = options_.transport->Get(
      options_.release_api_base + kReleasePath,
      {{"Accept", "application/vnd.github+json"}, {"User-Agent", kUserAgent}}, kMaxMetadataBytes,
      [&](std::string_view data) {
        body.append(data);
        return true;
      });
  if (!looked_up) return Fail(Error::Wrap(msg::kReleaseLookupFailed, looked_up.error()));
  if (*looked_up != 200) return Fail(fmt::format(msg::kReleaseLookupFailedHttp, *looked_up));
  auto release = DecodeRelease(body);
  if (!release) return std::unexpected(release.error());

  const ReleaseAsset* chosen = nullptr;
  for (const auto& a : release->assets) {
    // The name must match exactly, and the first match is used.
    if (a.name == asset.name) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr || chosen->url.empty()) {
    return Fail(fmt::format(msg::kReleaseAssetMissing, asset.name, release->tag));
  }
  // Without a published digest nothing could be checked, so nothing is fetched.
  const std::string expected = PublishedSHA256(chosen->digest);
  if (expected.empty()) return Fail(msg::kDownloadDigestMissing);

  // The temporary file sits beside its target, so the rename stays within one directory and
  // replaces the program in one step.
  const std::string tmp = localBin() + ".tmp";
  // A plain binary is downloaded straight to tmp; an archive gets its own name, since tmp then
  // receives the program extracted from it.
  const std::string fetched = asset.archive ? localBin() + ".tgz.tmp" : tmp;
  // A download longer than the release says is not the asset it describes.
  const std::uint64_t max_bytes =
      chosen->size > 0 ? std::min(chosen->size, kMaxAssetBytes) : kMaxAssetBytes;
  if (auto got = fetchAsset(chosen->url, max_bytes, fetched); !got) return got;
  auto actual = FileSHA256(fetched);
  // A file that cannot be read back is treated like a wrong digest: it is removed and not
  // installed.
  if (!actual || *actual != expected) {
    ::unlink(fetched.c_str());
    return Fail(msg::kDownloadDigestMismatch);
  }
  // The archive is opened only after its digest matched.
  if (asset.archive) {
    qv::Status extracted = ExtractTGZBinary(fetched, tmp);
    ::unlink(fetched.c_str());
    if (!extracted) return extracted;
  }
  // The mode is set before the rename, so the final name does not appear without its execute bits.
  if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), localBin().c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoText(err));
  }
  return {};
}

}  // namespace qv::connector
