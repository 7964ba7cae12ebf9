#!/usr/bin/env bash
# check-sim-package.sh DEB ARCH VERSION [TRY_RUN]: the ptz-sim package holds
# /usr/bin/ptz-sim for ARCH, saying VERSION to --version; virtual time's
# sleep alone in /usr/lib/ptz-sim/virtual-time, and the time library beside
# it, found by `ptz-sim run`; a man page that man renders
# without a warning and that names VERSION; a copyright file; a changelog;
# the unit profiles and their schema, which it takes; and lintian finds no
# error and no warning.
set -euo pipefail
deb=$1 arch=$2 version=$3 try_run=${4:-1}
fail() { echo "check-sim-package: $*" >&2; exit 1; }

[ -f "$deb" ] || fail "no package at $deb"
info=$(dpkg-deb --info "$deb")
grep -q "^ Package: ptz-sim$" <<<"$info" || fail "not the ptz-sim package: $info"
grep -q "^ Architecture: $arch$" <<<"$info" || fail "not built for $arch: $info"
grep -q "^ Depends: .*libmicrohttpd" <<<"$info" || fail "no dependencies found: $info"
contents=$(dpkg-deb --contents "$deb")
for file in usr/bin/ptz-sim usr/lib/ptz-sim/virtual-time/sleep \
  usr/lib/ptz-sim/libptz-sim-time.so usr/lib/ptz-sim/libptz-sim-step.so \
  usr/share/man/man1/ptz-sim.1.gz usr/share/doc/ptz-sim/copyright \
  usr/share/doc/ptz-sim/changelog.gz usr/share/ptz-sim/units/default.json \
  usr/share/ptz-sim/units/dome-30x.json \
  usr/share/ptz-sim/units/unit-profile.schema.json; do
  grep -q " \./$file$" <<<"$contents" || fail "no /$file: $contents"
done
alone=$(grep -c " \./usr/lib/ptz-sim/virtual-time/." <<<"$contents")
[ "$alone" = 1 ] || fail "virtual-time holds more than sleep: $contents"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb --extract "$deb" "$work"
said=$("$work/usr/bin/ptz-sim" --version)
grep -qx "ptz-sim $version (gRPC [0-9.]*, protobuf [0-9.]*, libmicrohttpd [0-9.]*)" <<<"$said" ||
  fail "--version says: $said"
"$work/usr/lib/ptz-sim/virtual-time/sleep" --help | grep -q "PTZ_SIM_HTTP" ||
  fail "virtual-time/sleep does not run"
# Installed, ptz-sim run finds both under ../lib/ptz-sim: a manual-clock run
# would refuse to start without them.
# (Not for a sanitized build: its time library cannot go into sh.)
if [ "$try_run" = 1 ]; then
  ran=$("$work/usr/bin/ptz-sim" run -- sh -c 'sleep 90' 2>&1) ||
    fail "ptz-sim run as installed: $ran"
  grep -q "90.000 s simulated" <<<"$ran" || fail "ptz-sim run as installed says: $ran"
  # The shipped profiles are profiles the installed program takes.
  for unit in default dome-30x; do
    ran=$("$work/usr/bin/ptz-sim" run --unit "$work/usr/share/ptz-sim/units/$unit.json" \
      -- sh -c 'curl -sf "$PTZ_SIM_HTTP/api/health"' 2>&1) ||
      fail "ptz-sim run --unit $unit.json as installed: $ran"
    grep -q "\"name\":\"$unit\"" <<<"$ran" || fail "--unit $unit.json: $ran"
  done
fi

man_page=$work/usr/share/man/man1/ptz-sim.1.gz
warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
page=$(MANWIDTH=80 man -l "$man_page" 2>/dev/null)
for part in "ptz-sim $version" "localhost:48058" "POST /api/verify" "--clock" \
  "received, t" "EXIT STATUS" "ptz-sim run" "libptz-sim-time.so" \
  "UNIT PROFILES"; do
  grep -qF -- "$part" <<<"$page" || fail "man page does not say $part"
done

lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lint"
echo "check-sim-package: $deb is sound"
