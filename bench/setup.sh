#!/bin/sh
# Packages that only the benchmarks need: Debian's Syncthing Tray, the peer the desktop
# comparison measures against (never part of the program or its tests), and the tools
# used to look inside a run (perf, strace, valgrind for callgrind).
set -eu
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get install -y --no-install-recommends syncthingtray strace valgrind linux-perf
