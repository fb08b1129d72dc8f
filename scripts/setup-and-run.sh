#!/usr/bin/env bash
# Fresh Debian 12 machine → installed, built and running.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
BUILD_DIR="$root/build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DKORVANEL_TEST_BUILD=OFF -DKORVANEL_BUILD_TESTS=OFF
exec "$root/build/bundle/korvanel-sync" "$@"
