#!/usr/bin/env bash
# Builds the page and the native program into BUILD_DIR (default: build).
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"

if [ -f "$root/page/package.json" ]; then
  (cd "$root/page" && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
fi
cmake -S "$root" -B "$build_dir" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
