// QR codes drawn as SVG on the server, so the console shows an enrolment code without
// any script of its own or any third party seeing the secret.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::auth {

// An SVG image (black modules on white, with the standard four-module quiet zone) of the
// QR code of `text` at error-correction level M. Fails when the text does not fit a QR
// code or the encoder runs out of memory. Safe from any thread.
[[nodiscard]] Result<std::string> QrSvg(std::string_view text);

}  // namespace qv::auth
