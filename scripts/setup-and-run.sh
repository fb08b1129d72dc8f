#!/usr/bin/env bash
# Fresh Debian 12 machine → installed, built and running. The program is also put in the
# desktop's application list (a launcher and icons in the user's data folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
BUILD_DIR="$root/build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DKORVANEL_TEST_BUILD=OFF \
  -DKORVANEL_BUILD_TESTS=OFF -DKORVANEL_BUILD_BENCHMARKS=OFF
"$root/scripts/install-desktop.sh" "$root/build/bundle"
exec "$root/build/bundle/korvanel-sync" "$@"
