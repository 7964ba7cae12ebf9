#!/usr/bin/env bash
# A patrol of ten minutes: five rounds of a swing out (pan and tilt up for
# 2 s), a minute's look, a swing back (1.5 s), a minute's look. From home it
# ends at pan +80°, tilt +45°: from the third round on, both axes run into
# their upper limits on the way out.
set -eu
for round in 1 2 3 4 5; do
  ptzctl -p 1 -t 1; sleep 2; ptzctl -p 0 -t 0; sleep 58
  ptzctl -p -1 -t -1; sleep 1.5; ptzctl -p 0 -t 0; sleep 58.5
done
