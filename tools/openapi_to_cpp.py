#!/usr/bin/env python3
"""Build step: turns docs/openapi.yaml into a C++ source holding the document as JSON.

Usage: openapi_to_cpp.py <openapi.yaml> <output.cpp>

The JSON is written the way the panel writes every answer (compact, a newline at the
end, < > & U+2028 U+2029 escaped), with an ETag made from its bytes. A document that
does not parse or is not OpenAPI 3.1 fails the build instead of shipping.
"""
import hashlib
import json
import sys

try:
    import yaml
except ImportError:
    sys.exit("openapi_to_cpp: PyYAML is missing (Debian package python3-yaml)")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: openapi_to_cpp.py <openapi.yaml> <output.cpp>")
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        try:
            doc = yaml.safe_load(f)
        except yaml.YAMLError as e:
            sys.exit(f"openapi_to_cpp: {source}: {e}")
    if not isinstance(doc, dict) or doc.get("openapi") != "3.1.0":
        sys.exit(f'openapi_to_cpp: {source}: not an OpenAPI 3.1.0 document')
    if not isinstance(doc.get("paths"), dict) or not doc["paths"]:
        sys.exit(f"openapi_to_cpp: {source}: no paths")

    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    data = (text + "\n").encode("utf-8")
    etag = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'

    rows = []
    for i in range(0, len(data), 24):
        rows.append(",".join(str(b) for b in data[i:i + 24]) + ",")
    body = "\n".join(rows)
    cpp = f"""// Generated at build time from docs/openapi.yaml.
#include "api/openapi_document.h"

namespace qv::api {{

namespace {{

const unsigned char kDocument[] = {{
{body}
0}};

}}  // namespace

std::string_view OpenApiJson() {{
  return {{reinterpret_cast<const char*>(kDocument), {len(data)}}};
}}

std::string_view OpenApiETag() {{ return {json.dumps(etag)}; }}

}}  // namespace qv::api
"""
    with open(output, "w", encoding="utf-8") as f:
        f.write(cpp)


if __name__ == "__main__":
    main()
