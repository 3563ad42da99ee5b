// Ids that the console sends and the panel puts into Cloudflare request paths.
#pragma once

#include <string_view>

namespace qv::api {

// True for 1 to 64 ASCII letters, digits, "-" or "_": the shape of every zone and
// tunnel id. Anything else could change the path or query of the Cloudflare request
// it is placed in, so callers refuse it.
bool IsCloudID(std::string_view id);

}  // namespace qv::api
