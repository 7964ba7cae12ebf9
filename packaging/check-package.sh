#!/usr/bin/env bash
# check-package.sh DEB ARCH LINK VERSION [MAX_BYTES]: the package holds
# /usr/bin/ptzctl for ARCH, linked LINK (static or dynamic), carrying
# VERSION in its identification string and at most MAX_BYTES large when
# given; a man page that man renders without a warning and that names
# VERSION; a copyright file that names every library the static file embeds
# with its licence; a changelog; and lintian finds no error and no warning
# that is not overridden with a reason.
set -euo pipefail
deb=$1 arch=$2 link=$3 version=$4 max_bytes=${5:-}
fail() { echo "check-package: $*" >&2; exit 1; }

[ -f "$deb" ] || fail "no package at $deb"
info=$(dpkg-deb --info "$deb")
grep -q "^ Package: ptzctl$" <<<"$info" || fail "not the ptzctl package: $info"
grep -q "^ Architecture: $arch$" <<<"$info" || fail "not built for $arch: $info"
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/ptzctl usr/share/man/man1/ptzctl.1.gz \
  usr/share/doc/ptzctl/copyright usr/share/doc/ptzctl/changelog.gz; do
  grep -q " \./$file$" <<<"$contents" || fail "no /$file: $contents"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work"
program=$work/usr/bin/ptzctl
kind=$(file "$program")
grep -q "$([ "$arch" = arm64 ] && echo aarch64 || echo x86-64)" <<<"$kind" ||
  fail "wrong machine: $kind"
if [ "$link" = static ]; then
  grep -q "statically linked" <<<"$kind" || fail "not statically linked: $kind"
else
  grep -q "dynamically linked" <<<"$kind" || fail "not dynamically linked: $kind"
fi
size=$(stat -c %s "$program")
if [ -n "$max_bytes" ] && [ "$size" -gt "$max_bytes" ]; then
  fail "ptzctl is $size bytes, over the limit of $max_bytes"
fi
ident=$(strings "$program" | grep -F '@(#)' || true)
grep -qx "@(#)ptzctl $version (gRPC [0-9.]*, protobuf [0-9.]*)" <<<"$ident" ||
  fail "no identification string for $version: $ident"

man_page=$work/usr/share/man/man1/ptzctl.1.gz
warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
page=$(MANWIDTH=80 man -l "$man_page" 2>/dev/null)
grep -q "localhost:48057" <<<"$page" || fail "man page does not render: $page"
grep -q "ptzctl $version" <<<"$page" || fail "man page does not name version $version"

copyright=$work/usr/share/doc/ptzctl/copyright
head -n 1 "$copyright" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$" ||
  fail "copyright is not machine-readable"
for library in grpc upb address_sorting protobuf abseil c-ares re2 zlib glibc gcc; do
  licence=$(sed -n "/^Files: embedded\/$library\/\*/,/^$/s/^License: //p" "$copyright")
  [ -n "$licence" ] || fail "copyright does not name $library with its licence"
  grep -q "^License: $licence$" <(sed -n '/^License: /{N;/\n ./P}' "$copyright" | head -n 100) ||
    fail "copyright has no text for $library's licence $licence"
done

# lintian fails on an error or a warning; overridden tags are neither.
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lint"

echo "check-package: $(basename "$deb") ok ($size byte $link ptzctl)"
