#!/usr/bin/env python3
"""Where a process's resident memory sits, from /proc/<pid>/smaps: the resident kilobytes
of every mapping, summed per group (the binary, the C/C++ runtime, each library and the
libraries it pulls in, anonymous memory). Prints Markdown table rows.

    bench/lib/rss_groups.py <pid> <path of the binary>
"""
import collections
import re
import sys

GROUPS = [
    ("C/C++ runtime (libc, libstdc++, libm, libgcc_s, ld.so)",
     ("libc.so", "libstdc++", "libm.so", "libgcc_s", "ld-linux")),
    ("OpenSSL (libcrypto, libssl)", ("libcrypto", "libssl")),
    ("SQLite", ("libsqlite3",)),
    ("libcurl", ("libcurl",)),
    ("libarchive", ("libarchive",)),
    ("fmt, libxcrypt, libqrencode", ("libfmt", "libcrypt.so", "libqrencode")),
    ("libarchive's dependencies (libxml2, ICU, liblzma, zstd, lz4, bzip2, zlib, nettle, acl)",
     ("libxml2", "libicu", "liblzma", "libzstd", "liblz4", "libbz2", "libz.so", "libnettle",
      "libacl")),
]
OTHER_LIB = ("libcurl's dependencies (GnuTLS, p11-kit, Kerberos, LDAP, libssh2, nghttp2, "
             "libidn2, librtmp, libpsl, brotli, ...)")


def group_of(name, binary):
    if name == binary:
        return "the panel's own binary"
    if name in ("[heap]", "[anon]") or name.startswith("[stack"):
        return "heap and anonymous memory (malloc, thread stacks)"
    if name.startswith("["):
        return "kernel pages ([vdso], [vvar])"
    base = name.rsplit("/", 1)[-1]
    for label, prefixes in GROUPS:
        if base.startswith(prefixes):
            return label
    return OTHER_LIB


def main():
    pid, binary = sys.argv[1], sys.argv[2]
    sizes = collections.Counter()
    current = None
    with open("/proc/%s/smaps" % pid) as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                fields = line.split()
                current = group_of(fields[5] if len(fields) > 5 else "[anon]", binary)
            elif line.startswith("Rss:"):
                sizes[current] += int(line.split()[1])
    total = sum(sizes.values())
    for label, kib in sizes.most_common():
        print("| %s | %.1f MiB | %.0f %% |" % (label, kib / 1024, 100 * kib / total))
    print("| total | %.1f MiB | |" % (total / 1024))


main()
