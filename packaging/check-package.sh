#!/usr/bin/env bash
# check-package.sh DEB ARCH LINK [MAX_BYTES]: the package holds /usr/bin/ptzctl
# for ARCH, linked LINK (static or dynamic), at most MAX_BYTES large when
# given, and a man page that man renders without a warning.
set -euo pipefail
deb=$1 arch=$2 link=$3 max_bytes=${4:-}
fail() { echo "check-package: $*" >&2; exit 1; }

[ -f "$deb" ] || fail "no package at $deb"
info=$(dpkg-deb --info "$deb")
grep -q "^ Package: ptzctl$" <<<"$info" || fail "not the ptzctl package: $info"
grep -q "^ Architecture: $arch$" <<<"$info" || fail "not built for $arch: $info"
contents=$(dpkg-deb --contents "$deb")
grep -q " \./usr/bin/ptzctl$" <<<"$contents" || fail "no /usr/bin/ptzctl: $contents"
grep -q " \./usr/share/man/man1/ptzctl\.1\.gz$" <<<"$contents" || fail "no man page: $contents"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work"
file "$work/usr/bin/ptzctl" | grep -q "$([ "$arch" = arm64 ] && echo aarch64 || echo x86-64)" ||
  fail "wrong machine: $(file "$work/usr/bin/ptzctl")"
kind=$(file "$work/usr/bin/ptzctl")
if [ "$link" = static ]; then
  grep -q "statically linked" <<<"$kind" || fail "not statically linked: $kind"
else
  grep -q "dynamically linked" <<<"$kind" || fail "not dynamically linked: $kind"
fi
size=$(stat -c %s "$work/usr/bin/ptzctl")
if [ -n "$max_bytes" ] && [ "$size" -gt "$max_bytes" ]; then
  fail "ptzctl is $size bytes, over the limit of $max_bytes"
fi
warnings=$(MANWIDTH=80 man --warnings -l "$work/usr/share/man/man1/ptzctl.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
page=$(MANWIDTH=80 man -l "$work/usr/share/man/man1/ptzctl.1.gz" 2>/dev/null)
grep -q "localhost:48057" <<<"$page" || fail "man page does not render: $page"
echo "check-package: $(basename "$deb") ok ($size byte ptzctl)"
