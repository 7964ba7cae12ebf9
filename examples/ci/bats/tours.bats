#!/usr/bin/env bats
# The tours as bats cases, each one `ptz-sim run` with its own simulator,
# network and clock, so that any number run side by side:
#
#   bats --jobs 4 --formatter junit examples/ci/bats > report.xml
#
# (--jobs needs GNU parallel.)

# tour NAME [FLAGS...]: NAME.sh against NAME.json, with the simulator's
# FLAGS; what the run said is shown when it fails.
tour() {
  local name=$1
  shift
  cd "$BATS_TEST_DIRNAME/../cases" || return 1
  run ptz-sim run --name "$name" "$@" --expect "$name.json" -- sh "$name.sh"
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "pan" { tour pan; }
@test "zoom" { tour zoom; }
@test "lamp" { tour lamp --fail 'light=14:lamp driver offline'; }
@test "restart" { tour restart --faults crash.json; }
