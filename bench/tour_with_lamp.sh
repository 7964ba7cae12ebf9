#!/usr/bin/env bash
# The ten-minute patrol with a lamp blinking beside it in a background job:
# on for a second at 30 s into each two-minute round.
set -eu
(for round in 1 2 3 4 5; do
  sleep 30; ptzctl -l 1; sleep 1; ptzctl -l 0; sleep 89
done) &
bash "$(dirname "$0")/patrol.sh"
wait
