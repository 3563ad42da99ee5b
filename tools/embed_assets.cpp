// Build step: writes a C++ source that holds the console files as byte arrays.
// Usage: embed_assets <root> <output.cpp> <file>...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_assets root output files...\n");
    return 2;
  }
  std::string root = argv[1];
  // The slash makes the prefix test stop at a directory boundary: "web" becomes "web/", which
  // matches "web/app.js" but not "website/app.js", and the table then stores "app.js".
  if (!root.empty() && root.back() != '/') root += '/';
  std::ostringstream out;
  out << "// Generated at build time from web/.\n#include \"http/embedded_files.h\"\n"
         "namespace qv {\nnamespace {\n";
  std::ostringstream table;
  for (int i = 3; i < argc; ++i) {
    std::string path = argv[i];
    if (path.rfind(root, 0) != 0) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "const unsigned char f" << i << "[] = {";
    for (size_t k = 0; k < data.size(); ++k) {
      if (k % 24 == 0) out << "\n";
      // Going through unsigned char keeps high bytes in range: 0xFF prints as 255 even where char
      // is signed.
      out << unsigned(static_cast<unsigned char>(data[k])) << ",";
    }
    // The extra 0 keeps the array valid for an empty file; the table records data.size(), which
    // leaves it out.
    out << "0};\n";
    table << "  {\"" << path.substr(root.size()) << "\", {reinterpret_cast<const char*>(f" << i
          << "), " << data.size() << "}},\n";
  }
  out << "}  // namespace\n\nconst std::vector<EmbeddedFile>& EmbeddedWebFiles() {\n"
         "  static const std::vector<EmbeddedFile> files = {\n"
      << table.str() << "  };\n  return files;\n}\n}  // namespace qv\n";
  // Opened only after all inputs were read, so an unreadable input leaves an earlier output
  // untouched.
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
