#!/usr/bin/env bash
# Builds the native program, and with it the page, into BUILD_DIR (default: build).
# Extra arguments go to CMake's configure step; KORVANEL_JOBS limits the parallel jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

cmake -S "$root" -B "$build_dir" "$@" >/dev/null
cmake --build "$build_dir" -j "${KORVANEL_JOBS:-$(nproc)}"
