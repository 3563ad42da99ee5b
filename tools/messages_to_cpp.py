#!/usr/bin/env python3
"""Build step: turns web/messages.json into the header core/messages.h.

Usage: messages_to_cpp.py <messages.json> <messages.h>

The catalogue is one flat JSON object: a snake_case key naming what a message is about,
mapped to the exact text the operator sees ("{}" where a value is formatted in). Each
key becomes one constant in namespace qv::msg: "no_api_token" -> kNoApiToken. A key that
is not snake_case, a key given twice, two keys that would make the same constant, or a
value that is not a string fails the build instead of shipping.
"""
import json
import re
import sys

KEY = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*")


def fail(source, text):
    sys.exit(f"messages_to_cpp: {source}: {text}")


class Pairs(list):
    """A JSON object's (key, value) pairs in file order."""


def load(source):
    """Returns the catalogue's (key, value) pairs in file order, refusing duplicates."""

    def pairs(items):
        seen = set()
        for key, _ in items:
            if key in seen:
                fail(source, f'key "{key}" appears twice')
            seen.add(key)
        return Pairs(items)

    with open(source, encoding="utf-8") as f:
        try:
            items = json.load(f, object_pairs_hook=pairs)
        except json.JSONDecodeError as e:
            fail(source, str(e))
    if not isinstance(items, Pairs):
        fail(source, "not a JSON object")
    return items


def constant_name(key):
    return "k" + "".join(part[:1].upper() + part[1:] for part in key.split("_"))


def cpp_literal(text):
    """A C++ string literal holding `text` as UTF-8; only \\ " and control characters
    are escaped, so the header reads like the catalogue."""
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            # Octal escapes stop after three digits, so a following digit cannot join in.
            out.append(f"\\{ord(ch):03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: messages_to_cpp.py <messages.json> <messages.h>")
    source, output = sys.argv[1], sys.argv[2]
    names = {}
    lines = []
    for key, text in load(source):
        if not KEY.fullmatch(key):
            fail(source, f'key "{key}" is not snake_case')
        if not isinstance(text, str):
            fail(source, f'the value of "{key}" is not a string')
        name = constant_name(key)
        if name in names:
            fail(source, f'keys "{names[name]}" and "{key}" both make {name}')
        names[name] = key
        lines.append(f"inline constexpr char {name}[] = {cpp_literal(text)};")
    body = "\n".join(lines)
    header = f"""// Generated at build time from web/messages.json; edit that file instead.
#pragma once

// The texts the operator sees, one constant per catalogue key. The console is served
// the same catalogue as /messages.json.
namespace qv::msg {{

{body}

}}  // namespace qv::msg
"""
    with open(output, "w", encoding="utf-8") as f:
        f.write(header)


if __name__ == "__main__":
    main()
