#!/bin/sh
# Zooms in for two seconds, then stops.
set -e
ptzctl -z 1
sleep 2
ptzctl -z 0
