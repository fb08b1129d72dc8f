#!/usr/bin/env bash
# Fresh Debian 12 machine → every test run. Exits non-zero when anything fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-test}"

"$root/scripts/deps.sh"
# Every page step below runs on a Node.js that the page accepts (see node-env.sh).
. "$root/scripts/node-env.sh"
korvanel_use_node
BUILD_DIR="$build_dir" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANEL_TEST_BUILD=ON -DKORVANEL_WERROR=ON

status=0
korvanel_page_install
(cd "$root/page" && npm run lint) || status=1
(cd "$root/page" && npm test) || status=1
(cd "$root/page" && npm run test:browser) || status=1
(cd "$root" && node --test tests/service/) || status=1

# Native suites run inside a private desktop session: Xvfb, a D-Bus session bus and an
# unlocked gnome-keyring, with a temporary HOME and XDG folders.
"$root/tests/harness/session.sh" ctest --test-dir "$build_dir" --output-on-failure -j "${KORVANEL_JOBS:-$(nproc)}" || status=1
exit $status
