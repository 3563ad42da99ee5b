// The console's files, compiled into the executable from web/.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

struct EmbeddedFile {
  std::string_view name;  // slash-separated, relative to web/
  std::string_view data;
};

const std::vector<EmbeddedFile>& EmbeddedWebFiles();

}  // namespace qv
