#!/usr/bin/env bash
# ci_scenario.sh PTZ_SIM PTZCTL: the README's "ptz-sim in your CI", run as a
# user's CI job would run it, with curl and jq, on the fixed ports: wait for
# ptz-sim, move, read where the unit is and what it received, make the next
# two light commands fail, reset.
set -euo pipefail
sim=$1 ptzctl=$2
api=http://localhost:48058/api
fail() { echo "ci_scenario: $*" >&2; exit 1; }
json() { curl -sS --max-time 10 -H 'Content-Type: application/json' "$@"; }

log=$(mktemp)
"$sim" --log-format json >"$log" 2>"$log.err" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -f "$log" "$log.err"' EXIT
for _ in $(seq 100); do
  curl -sf --max-time 1 "$api/health" >/dev/null && break
  kill -0 $sim_pid 2>/dev/null || fail "ptz-sim did not start: $(cat "$log.err")"
  sleep 0.1
done
curl -sf --max-time 1 "$api/health" >/dev/null || fail "no health in 10 s: $(cat "$log.err")"

# Pan for about a second: where the unit stopped matches the time between
# the two calls, at 60°/s.
"$ptzctl" -p 1
sleep 1
"$ptzctl" -p 0
pan=$(curl -sS "$api/state" | jq '.unit.pan')
calls=$(curl -sS "$api/calls")
[ "$(jq '.calls | length' <<<"$calls")" = 2 ] || fail "not two calls: $calls"
[ "$(jq -c '[.calls[] | [.method, .argument]]' <<<"$calls")" = '[["kpdPan","posi"],["kpdPan","stop"]]' ] ||
  fail "not pan posi then stop: $calls"
took=$(jq '.calls[1].t - .calls[0].t' <<<"$calls")
[ "$took" -gt 0 ] || fail "t does not increase: $calls"
jq -e --argjson pan "$pan" --argjson took "$took" -n \
  '($pan - 0.06 * $took) | fabs < 0.5' >/dev/null ||
  fail "pan $pan after $took ms is not 60°/s"
[ "$(curl -sS "$api/state" | jq '.unit.motion.pan')" = 0 ] || fail "pan still moves"

# The next two light commands fail with 14, the third goes through.
json -X PUT -d '{"code":14,"message":"lamp offline","times":2}' "$api/faults/light" >/dev/null
out=$("$ptzctl" -l 1 -l 1 -l 1)
[ "$out" = $'14: lamp offline\n14: lamp offline' ] || fail "ptzctl said: $out"
[ "$(curl -sS "$api/faults" | jq -c .)" = '{}' ] || fail "the fault outlived its two calls"
[ "$(curl -sS "$api/state" | jq .unit.light)" = true ] || fail "the light is not on"

# Reset: home, still, light off, history empty.
json -X POST -d '{}' "$api/reset" >/dev/null
state=$(curl -sS "$api/state")
jq -e '.unit | .pan == 0 and .tilt == 0 and .zoom == 1 and .light == false
       and .motion == {"pan":0,"tilt":0,"zoom":0}' <<<"$state" >/dev/null ||
  fail "not home after reset: $state"
[ "$(curl -sS "$api/calls" | jq '.calls | length')" = 0 ] || fail "history kept after reset"
"$ptzctl" -r
[ "$(curl -sS "$api/calls" | jq -r '.calls[0].method')" = kpdReset ] || fail "no call after reset"
echo "ci_scenario: ok"
