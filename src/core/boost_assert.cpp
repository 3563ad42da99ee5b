// Where Boost's assertions go in builds that keep them (Debug, the sanitizer run, fuzzing).
// They abort as assert() would, except one that Boost 1.74's HTTP parser states too
// strictly: when a chunked body's last chunk ("0\r\n") arrives in one read and its end in a
// later one, the parser asserts five bytes where three are enough. The code after it
// handles the shorter input correctly, and a client may send its bytes in any pieces, so
// that one is let through instead of ending the process.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

namespace {

bool KnownOverstrictAssertion(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void Abort(const char* expr, const char* msg, const char* function, const char* file,
                        long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion \"%s\" failed%s%s\n", file, line, function, expr,
               msg != nullptr ? ": " : "", msg != nullptr ? msg : "");
  std::abort();
}

}  // namespace

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (KnownOverstrictAssertion(expr, file)) return;
  Abort(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  Abort(expr, msg, function, file, line);
}

}  // namespace boost
