#!/usr/bin/env bash
# ci_scenario.sh PTZ_SIM PTZCTL VIRTUAL_TIME: the README's "Without ptz-sim
# run", run as a user's CI job would run it, with curl and jq, on the
# fixed ports and a manual clock: ptz-sim's ready line (no polling), the
# answering ptz-sim checked to be the one started, then, with virtual
# time's sleep first on PATH, move and check the exact pose and times, make
# the next two light commands fail, set up a precondition, a refusal and a
# matched fault, reset. No real sleep, no tolerance.
set -euo pipefail
sim=$1 ptzctl=$2 virtual_time=$3
api=http://localhost:48058/api
fail() { echo "ci_scenario: $*" >&2; exit 1; }
json() { curl -sS --max-time 10 -H 'Content-Type: application/json' "$@"; }

err=$(mktemp)
exec 3< <("$sim" --quiet --clock manual --exit-with-parent --ready-fd 4 4>&1 >/dev/null 2>"$err")
# Bounded: a ptz-sim that never says it is ready fails the job in 10 s.
read -r -t 10 ready <&3 || fail "ptz-sim did not start: $(cat "$err")"
sim_pid=$(jq .pid <<<"$ready")
trap 'kill $sim_pid 2>/dev/null; rm -f "$err"' EXIT
health=$(curl -sf --max-time 10 "$api/health") || fail "no health: $(cat "$err")"
[ "$(jq -c '[.pid, .instance]' <<<"$health")" = "$(jq -c '[.pid, .instance]' <<<"$ready")" ] ||
  fail "another ptz-sim answers: $health, not $ready"
PATH="$virtual_time:$(dirname "$ptzctl"):$PATH"
[ "$(type -p sleep)" = "$virtual_time/sleep" ] || fail "sleep is $(type -p sleep)"

# Pan for two seconds of simulated time: exactly +120°, at t 0 and 2000.
ptzctl -p 1; sleep 2; ptzctl -p 0
state=$(curl -sS "$api/state")
[ "$(jq '.unit.pan' <<<"$state")" = 120 ] || fail "pan not at 120: $state"
[ "$(jq '.unit.motion.pan' <<<"$state")" = 0 ] || fail "pan still moves: $state"
[ "$(jq -c '[.clock, .t]' <<<"$state")" = '["manual",2000]' ] || fail "not at t 2000: $state"
calls=$(curl -sS "$api/calls")
[ "$(jq -c '[.calls[] | [.n, .method, .argument, .t]]' <<<"$calls")" = \
  '[[1,"kpdPan","posi",0],[2,"kpdPan","stop",2000]]' ] || fail "not pan posi at 0, stop at 2000: $calls"

# A tilt left moving: waiting for it to stand still is refused at once, as
# only a step of the clock can stop it; the step runs it into its limit.
ptzctl -t 1
status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$api/state?until=still&timeout_ms=60000")
[ "$status" = 409 ] || fail "a wait for a frozen tilt answered $status"
sleep 1m
state=$(curl -sS --max-time 10 "$api/state?until=still&timeout_ms=1000")
[ "$(jq -c '[.unit.tilt, .unit.motion.tilt, .t]' <<<"$state")" = '[90,0,62000]' ] ||
  fail "tilt not stopped at its limit at t 62000: $state"

# The next two light commands fail with 14, the third goes through.
json -X PUT -d '{"code":14,"message":"lamp offline","times":2}' "$api/faults/light" >/dev/null
out=$(ptzctl -l 1 -l 1 -l 1)
[ "$out" = $'14: lamp offline\n14: lamp offline' ] || fail "ptzctl said: $out"
[ "$(curl -sS "$api/faults" | jq -c .)" = '{}' ] || fail "the fault outlived its two calls"
[ "$(curl -sS "$api/state" | jq .unit.light)" = true ] || fail "the light is not on"

# A failure path set up in one request each, with no driving to a limit:
# the unit put near its limit with the lamp on, the next pan refused (state
# false, as at a limit: ptzctl prints nothing and the pan does not move),
# and only the second lamp-on call failing.
cursor=$(curl -sS "$api/calls" | jq .next)
json -X PUT -d '{"pan":165,"light":true}' "$api/state" >/dev/null
json -X PUT -d '{"state":false,"times":1}' "$api/faults/pan" >/dev/null
[ -z "$(ptzctl -p 1)" ] || fail "ptzctl said something of a refusal"
sleep 1
state=$(curl -sS "$api/state")
[ "$(jq -c '[.unit.pan, .unit.motion.pan, .unit.light]' <<<"$state")" = '[165,0,true]' ] ||
  fail "the refused pan moved: $state"
[ "$(curl -sS "$api/calls?method=pan" | jq -c '.calls[-1] | [.argument, .ok, .state]')" = \
  '["posi",true,false]' ] || fail "the refusal is not in the history"
json -X PUT -d '{"code":14,"message":"lamp offline","argument":"on","after":1,"times":1}' \
  "$api/faults/light" >/dev/null
out=$(ptzctl -l 0 -l 1 -l 0 -l 1 -l 1)
[ "$out" = "14: lamp offline" ] || fail "not only the second lamp-on call failed: $out"

# What the unit received since the cursor, checked in one request: curl -f
# fails the step on a mismatch, and the answer names the first one.
json -f -X POST -d '{"since":'"$cursor"',"exact":true,"calls":[
    {"method":"pan","argument":"posi","ok":true,"state":false},
    {"method":"light","argument":"off","after_ms":1000},
    {"method":"light","argument":"on","ok":true},
    {"method":"light","argument":"off"},
    {"method":"light","argument":"on","code":14,"after_ms":0},
    {"method":"light","argument":"on","ok":true}]}' "$api/verify" >/dev/null ||
  fail "the calls did not verify: $(curl -sS "$api/calls?since=$cursor")"
if json -f -X POST -d '{"since":'"$cursor"',"calls":[{"method":"pan","argument":"stop"}]}' \
    "$api/verify" >/dev/null 2>&1; then
  fail "a pan stop that never came verified"
fi
mismatch=$(json -X POST -d '{"since":'"$cursor"',"calls":[{"method":"pan","argument":"stop"}]}' "$api/verify")
[ "$(jq -c '[.ok, .at, .got.argument]' <<<"$mismatch")" = '[false,0,"posi"]' ] ||
  fail "the mismatch is not named: $mismatch"

# Reset: home, still, light off, history empty; the clock goes on.
json -X POST -d '{}' "$api/reset" >/dev/null
state=$(curl -sS "$api/state")
jq -e '.unit | .pan == 0 and .tilt == 0 and .zoom == 1 and .light == false
       and .motion == {"pan":0,"tilt":0,"zoom":0}' <<<"$state" >/dev/null ||
  fail "not home after reset: $state"
[ "$(jq .t <<<"$state")" = 63000 ] || fail "reset moved the clock: $state"
[ "$(curl -sS "$api/calls" | jq '.calls | length')" = 0 ] || fail "history kept after reset"
ptzctl -r
[ "$(curl -sS "$api/calls" | jq -r '.calls[0].method')" = kpdReset ] || fail "no call after reset"
echo "ci_scenario: ok"
