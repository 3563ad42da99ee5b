#!/usr/bin/env bash
# Builds the Debian package from the build tree $1 into a scratch directory and checks its
# control data, its files and its systemd unit.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
debs=("$work"/out/quorvane_*.deb)
[ -f "${debs[0]}" ] || fail "no package was built"
deb=${debs[0]}

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: quorvane$' <<<"$info" || fail "package name: $info"
grep -q '^ Architecture: ' <<<"$info" || fail "no architecture"
grep -Eq '^ Depends: .*libsqlite3' <<<"$info" || fail "shared libraries not in Depends: $info"
grep -Eq '^ Depends: .*libqrencode' <<<"$info" || fail "QR library not in Depends: $info"
for script in postinst prerm postrm; do
  grep -q " $script" <<<"$info" || fail "no $script script"
done

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/quorvane ./usr/lib/systemd/system/quorvane.service \
  ./usr/lib/sysusers.d/quorvane.conf ./usr/share/doc/quorvane/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "missing $path"
done
grep -q -- '-rwxr-xr-x root/root .* ./usr/bin/quorvane$' <<<"$contents" || fail "binary mode/owner"

dpkg-deb -x "$deb" "$work/root"
# Read whole first: grep -q would stop reading at the match, and the binary writing the rest
# of its usage into the closed pipe would fail the pipeline.
usage=$("$work/root/usr/bin/quorvane" -h 2>&1) || fail "binary usage exit status"
grep -q -- '-reset-admin-password' <<<"$usage" || fail "binary usage"
unit="$work/root/usr/lib/systemd/system/quorvane.service"
for line in 'User=quorvane' 'StateDirectory=quorvane' 'EnvironmentFile=-/etc/quorvane/env' \
  'ExecStart=/usr/bin/quorvane -data /var/lib/quorvane' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'Restart=on-failure' \
  'KillMode=process'; do
  grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done
grep -qx 'u quorvane - "Quorvane panel" /var/lib/quorvane' \
  "$work/root/usr/lib/sysusers.d/quorvane.conf" || fail "sysusers entry"

if command -v systemd-analyze >/dev/null; then
  # verify wants the program to exist: point the unit at the extracted copy.
  sed "s|/usr/bin/quorvane|$work/root/usr/bin/quorvane|" "$unit" >"$work/quorvane.service"
  out=$(systemd-analyze verify "$work/quorvane.service" 2>&1) || fail "systemd-analyze: $out"
  if grep -i 'quorvane.service' <<<"$out"; then fail "systemd-analyze warns: $out"; fi
else
  echo "systemd-analyze not present: unit not verified" >&2
fi
echo "package ok: $(basename "$deb")"
