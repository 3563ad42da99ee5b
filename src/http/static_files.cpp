/*
 * Serves a tree of embedded files from memory. Building the tree works out each file's content
 * type and tag once and derives the directories from the file names, so a request only looks
 * things up. Serving first settles the address by redirects, then finds the file, and then lets
 * the tag and the requested range decide how much of it is sent. The single-page handler sits in
 * front and turns paths the tree does not know into "/", so that the start page answers them.
 */
#include "http/static_files.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>

#include "http/path.h"
#include "http/router.h"

namespace qv::http {

namespace {

// Goes by the end of the name, case-sensitively. ".woff2" does not end in ".woff", so the order of
// those two entries does not matter.
std::string ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`. Returns false when the
// header is absent or not a single range; sets `unsatisfiable` when it cannot be met.
bool ParseRange(std::string_view header, size_t size, size_t& start, size_t& end,
                bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.substr(0, 6) != "bytes=") return false;
  std::string_view ranges = header.substr(6);
  if (ranges.find(',') != std::string_view::npos) return false;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return false;
  // The whole text must be digits: an empty string, a sign, trailing characters or an overflow all
  // fail, and the caller then treats the header as no range.
  auto number = [](std::string_view s, size_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  std::string_view first = ranges.substr(0, dash), last = ranges.substr(dash + 1);
  if (first.empty()) {
    size_t n;
    if (!number(last, n)) return false;
    if (n == 0 || size == 0) return unsatisfiable = true;
    // The last `n` bytes: "-200" of 1000 gives 800 to 999. Asking for more than the file holds
    // starts at 0, where the subtraction would wrap.
    start = n >= size ? 0 : size - n;
    end = size - 1;
    return true;
  }
  if (!number(first, start)) return false;
  if (start >= size) return unsatisfiable = true;
  // `end` is inclusive. `start < size` holds here, so `size` is at least 1 and the subtraction
  // cannot wrap.
  end = size - 1;
  if (!last.empty()) {
    size_t e;
    if (!number(last, e) || e < start) return false;
    // An end past the file is cut to its last byte: "900-5000" of 1000 gives 900 to 999.
    end = std::min(e, size - 1);
  }
  return true;
}

// 64-bit FNV-1a of the file, as 16 hex digits. The tag only has to change with the
// content; a digest from OpenSSL would load and set up its provider machinery at every
// start, megabytes of library pages, before anyone asked for a file.
std::string ContentTag(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, because a negative char would be sign-extended and flip the upper bits of the hash
  // as well.
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // The quotes belong to the tag: HTTP writes entity tags quoted, and If-None-Match is compared
  // with this text as it stands.
  return fmt::format("\"{:016x}\"", hash);
}

}  // namespace

FileTree::FileTree(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) {
    std::string name(f.name);
    // A name listed twice keeps the later file.
    files_[name] = File{f.data, ContentTypeFor(name), ContentTag(f.data)};
    // Each slash ends a parent directory: "assets/fonts/a.woff" adds "assets" and "assets/fonts".
    // A name without a slash adds none.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      dirs_.insert(name.substr(0, slash));
    }
  }
}

const FileTree::File* FileTree::FindFile(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

// The empty name is the root, which `dirs_` never receives from a file at the top level.
bool FileTree::IsDir(std::string_view name) const { return name.empty() || dirs_.count(name) > 0; }

// Accepts "." or slash-separated parts that are neither empty nor dots: "a/b" passes, while "/a",
// "a/", "a//b" and "../a" fail.
bool ValidTreeName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    std::string_view part = name.substr(i, j == std::string_view::npos ? j : j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

void ServeTreeFile(const FileTree& tree, Request& req, Response& res) {
  const std::string& url = req.path;
  auto redirect = [&](std::string location) {
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.status = 301;
    res.Set("Location", location);
  };
  if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
    // Cuts the 10 characters of "index.html" and keeps the slash: "/docs/index.html" becomes
    // "/docs/", so the page has one address.
    redirect(EscapePath(url.substr(0, url.size() - 10)));
    return;
  }
  std::string name = CleanPath(url);
  name = name == "/" ? "" : name.substr(1);
  if (tree.IsDir(name)) {
    // Without the final slash a browser would resolve the page's relative links against the parent
    // directory.
    if (url.empty() || url.back() != '/') {
      redirect(EscapePath(url + "/"));
      return;
    }
    // A directory that has no index page ends in the 404 below; its files are not listed.
    name = name.empty() ? "index.html" : name + "/index.html";
  }
  const FileTree::File* file = tree.FindFile(name);
  if (file == nullptr) {
    res.status = 404;
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    return;
  }
  res.Set("Content-Type", file->content_type);
  res.Set("Accept-Ranges", "bytes");
  res.Set("ETag", file->etag);
  // Checked before the range, so a client that holds the current content gets no body, whatever
  // part it asks for.
  if (req.Header("If-None-Match") == file->etag) {
    res.status = 304;
    return;
  }
  size_t start = 0, end = 0;
  bool unsatisfiable = false;
  std::string_view range = req.Header("Range");
  if (!range.empty() && ParseRange(range, file->data.size(), start, end, unsatisfiable)) {
    res.status = 206;
    res.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, file->data.size()));
    // Both ends are inclusive, hence the 1: bytes 0 to 99 are 100 bytes.
    res.body.assign(file->data.substr(start, end - start + 1));
    return;
  }
  if (unsatisfiable) {
    res.status = 416;
    res.Set("Content-Range", fmt::format("bytes */{}", file->data.size()));
    return;
  }
  res.status = 200;
  res.body.assign(file->data);
}

Handler SpaHandler(const FileTree& tree) {
  // Holds the tree by reference, so the tree must outlive the handler.
  return [&tree](Request& req, Response& res) {
    std::string name = req.path.empty() ? "" : req.path.substr(1);
    if (name.empty()) name = "index.html";
    bool found = ValidTreeName(name) && (tree.FindFile(name) != nullptr || tree.IsDir(name));
    // Rewritten rather than redirected, so the browser keeps its address, say "/settings", for the
    // page's scripts to read. Whatever reads `req.path` afterwards sees "/".
    if (!found) req.path = "/";
    ServeTreeFile(tree, req, res);
  };
}

}  // namespace qv::http
