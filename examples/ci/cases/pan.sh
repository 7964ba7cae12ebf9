#!/bin/sh
# Pans right for a second and a half, then stops.
set -e
ptzctl -p 1
sleep 1.5
ptzctl -p 0
