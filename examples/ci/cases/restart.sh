#!/bin/sh
# Six pans a second apart, then a zoom: the driver crashes on the fifth
# (crash.json) and is back two seconds later, homed.
for i in 1 2 3 4 5 6; do ptzctl -p 1; sleep 1; done
ptzctl -z 1
