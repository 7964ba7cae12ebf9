#!/usr/bin/env bash
# consumer_test.sh SOURCE_DIR WORK_DIR: builds and installs tests/consumer, a
# project that adds ptzctl with add_subdirectory() and links ptzctl::client,
# and checks that ptzctl adds nothing to it but that library: no program in
# its build, nothing of ptzctl's in its install, its program linked the way
# it chose (dynamically), not made static by ptzctl, and of ptzctl's headers
# only the client's public one within its reach.
set -euo pipefail
src=$1 work=$2
fail() { echo "consumer_test: $*" >&2; exit 1; }

rm -rf "$work"
cmake -S "$src/tests/consumer" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPTZCTL_SOURCE_DIR="$src" >"$work.configure.log" 2>&1 ||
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
# What the host's own source can include, compiled as app.cpp is.
app_command=$(python3 -c '
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("/app.cpp"):
        print(entry["command"])' "$work/build/compile_commands.json")
[ -n "$app_command" ] || fail "no compile command for app.cpp"
# reaches HEADER: true when a file that includes HEADER compiles as app.cpp.
reaches() {
  local probe="$work/probe.cpp"
  printf '#include "%s"\nint main() { return 0; }\n' "$1" >"$probe"
  # The command with app.cpp's source and object swapped for the probe's.
  local command
  command=$(sed -E "s# -o [^ ]+# -o $work/probe.o#; s# [^ ]+/app\.cpp# $probe#" <<<"$app_command")
  (cd "$work/build" && eval "$command") >/dev/null 2>&1
}
reaches ptz_client/client.h || fail "the public header ptz_client/client.h is out of reach"
for header in grpc_client.h ptz_client/grpc_client.h option_values.h cli/option_values.h \
  standard_streams.h driver_service.h kes_ptz_driver_entry.pb.h ptz_unit.h sim_service.h \
  sim/unit/ptz_unit.h unit/ptz_unit.h support/subprocess.h; do
  if reaches "$header"; then fail "a host can include ptzctl's internal $header"; fi
done
rm -f "$work.configure.log" "$work.build.log"
echo "consumer_test: ok"
