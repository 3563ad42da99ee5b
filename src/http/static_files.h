// Serving the console: an in-memory file tree and the single-page fallback.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/embedded_files.h"
#include "http/handler.h"
#include "http/message.h"

namespace qv::http {

// A read-only tree of named files. Names use "/" and have no leading or trailing slash.
class FileTree {
 public:
  struct File {
    std::string_view data;
    std::string content_type;
    std::string etag;
  };
  explicit FileTree(const std::vector<EmbeddedFile>& files);

  const File* FindFile(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  bool Empty() const { return files_.empty(); }

 private:
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// True for names of the tree's shape: no leading/trailing slash, no empty, "." or ".."
// element.
bool ValidTreeName(std::string_view name);

// A static-file server over `tree`: content types by extension, single byte ranges,
// ETag revalidation, "…/index.html" redirected to its folder, folders without a
// trailing slash redirected to the slashed form, "/" served as index.html.
void ServeTreeFile(const FileTree& tree, Request& req, Response& res);

// The console handler: existing files as files, every other path index.html.
Handler SpaHandler(const FileTree& tree);

}  // namespace qv::http
