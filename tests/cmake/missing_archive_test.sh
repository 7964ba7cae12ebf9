#!/usr/bin/env bash
# missing_archive_test.sh SOURCE_DIR WORK_DIR: configures ptzctl where one of
# the static archives it needs is missing (a pkg-config that names one more
# than exists) and checks that configure says so in one line and plans a
# dynamic ptzctl, rather than leaving a late link error.
set -euo pipefail
src=$1 work=$2
fail() { echo "missing_archive_test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
real=$(command -v pkg-config)
cat >"$work/pkg-config" <<SCRIPT
#!/bin/sh
# The real pkg-config, but static link flags name an archive nobody has.
case " \$* " in
  *" --static "*) out=\$("$real" "\$@") || exit \$?; echo "\$out -lptzctl_no_such" ;;
  *) exec "$real" "\$@" ;;
esac
SCRIPT
chmod +x "$work/pkg-config"

out=$(cmake -S "$src" -B "$work/build" -G Ninja -DPTZCTL_BUILD_TESTS=OFF \
  -DPTZCTL_BUILD_SIM=OFF -DPKG_CONFIG_EXECUTABLE="$work/pkg-config" 2>&1) ||
  fail "configure failed: $out"
said=$(grep -c "ptzctl links dynamically" <<<"$out" || true)
[ "$said" = 1 ] || fail "expected one line about linking dynamically: $out"
grep -qx -- "-- ptzctl links dynamically: libptzctl_no_such.a is missing" <<<"$out" ||
  fail "the line does not name the archive: $out"
# ptzctl's link is planned without -static and against the shared gRPC.
link=$(grep -A3 "^build cli/ptzctl:" "$work/build/build.ninja")
! grep -q -- "-static" <<<"$link" || fail "ptzctl still links with -static: $link"
grep -q "libgrpc++.so" <<<"$link" || fail "ptzctl does not link the shared gRPC: $link"
echo "missing_archive_test: ok"
