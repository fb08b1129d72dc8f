#!/usr/bin/env bash
# Fresh Debian 12 machine → installed, built and running. The program is also put in the
# desktop's application list (a launcher and icons in the user's data folder).
#
# By default the program talks to the web API's local stand-in (tests/service, with a real
# server engine on loopback), which scripts/run.sh starts beside it. With
# KORVANEL_API_BASE_URL=https://…/api/v2 the page is built against that web API instead and
# no stand-in runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build"
# The stand-in's fixed port (the page's address is fixed when it is built); the end-to-end
# tests use another one, so that both can run at once.
local_port="${KORVANEL_LOCAL_API_PORT:-47390}"
api="${KORVANEL_API_BASE_URL:-http://localhost:$local_port/api/v2}"

"$root/scripts/deps.sh"
# The stand-in and the page both need a Node.js that the page accepts (see node-env.sh).
. "$root/scripts/node-env.sh"
korvanel_use_node
# Against the local stand-in there is no update feed either: the program then never looks
# for updates (it would ask the maker's download server). Against a real web API the build
# keeps the configured feed.
if [ -n "${KORVANEL_API_BASE_URL:-}" ]; then feed=(-UKORVANEL_UPDATE_ENDPOINT); else feed=(-DKORVANEL_UPDATE_ENDPOINT=); fi
BUILD_DIR="$build_dir" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DKORVANEL_TEST_BUILD=OFF \
  -DKORVANEL_BUILD_TESTS=OFF -DKORVANEL_BUILD_BENCHMARKS=OFF "-DKORVANEL_API_BASE_URL=$api" "${feed[@]}"
if [ -n "${KORVANEL_API_BASE_URL:-}" ]; then
  rm -f "$build_dir/local-service-port"
else
  echo "$local_port" >"$build_dir/local-service-port"
fi
"$root/scripts/install-desktop.sh" "$root/build/bundle" "$root/scripts/run.sh"
exec "$root/scripts/run.sh" "$@"
