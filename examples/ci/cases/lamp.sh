#!/bin/sh
# Lamp on and off: the lamp's driver is offline for this case, and the
# script must carry on past it.
ptzctl -l 1
ptzctl -l 0
