/*
 * Reads the end of a log file and picks out the id in its last announcement, in lower case; an
 * unreadable file, no announcement and a malformed id all give the same empty result.
 */
#include "connector/connector_id.h"

#include <fstream>

#include "core/text.h"

namespace qv::connector {

namespace {

constexpr std::string_view kAnnouncement = "Generated Connector ID: ";
constexpr std::streamoff kTailBytes = 256 * 1024;

bool IsIDChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::string ConnectorIDFromLog(std::string_view log_text) {
  const size_t at = log_text.rfind(kAnnouncement);
  if (at == std::string_view::npos) return "";
  std::string_view rest = log_text.substr(at + kAnnouncement.size());
  // The whole run of id characters is counted, so a run of 40 is refused rather than cut to 36.
  size_t n = 0;
  while (n < rest.size() && IsIDChar(rest[n])) ++n;
  // A UUID in its text form: 36 characters.
  if (n != 36) return "";
  return ToLower(rest.substr(0, n));
}

std::string LoggedConnectorID(const std::string& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return "";
  // A 300 KiB log is read from offset 44 KiB; a shorter one from its start.
  const std::streamoff from = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<size_t>(in.gcount()));
  return ConnectorIDFromLog(tail);
}

}  // namespace qv::connector
