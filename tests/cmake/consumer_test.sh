#!/usr/bin/env bash
# consumer_test.sh SOURCE_DIR WORK_DIR: builds and installs tests/consumer, a
# project that adds ptzctl with add_subdirectory() and links ptzctl::client,
# and checks that ptzctl adds nothing to it but that library: no program in
# its build, nothing of ptzctl's in its install, and its program linked the
# way it chose (dynamically), not made static by ptzctl.
set -euo pipefail
src=$1 work=$2
fail() { echo "consumer_test: $*" >&2; exit 1; }

rm -rf "$work"
cmake -S "$src/tests/consumer" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPTZCTL_SOURCE_DIR="$src" >"$work.configure.log" 2>&1 ||
  fail "configure failed: $(cat "$work.configure.log")"
cmake --build "$work/build" -j2 >"$work.build.log" 2>&1 ||
  fail "build failed: $(tail -n 30 "$work.build.log")"
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

programs=$(find "$work/build" -type f -perm -u+x -name 'ptz*' | grep -v CMakeFiles || true)
[ -z "$programs" ] || fail "programs of ptzctl's built: $programs"
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "./bin/app" ] || fail "installed more than the project's own app: $installed"
kind=$(file "$work/build/app")
grep -q "dynamically linked" <<<"$kind" || fail "app is not linked dynamically: $kind"
rm -f "$work.configure.log" "$work.build.log"
echo "consumer_test: ok"
