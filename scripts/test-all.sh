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

# Each suite's output goes to the terminal and to a log; the tail of every suite that failed
# is printed again at the very end, where a CI log that keeps only its last lines shows it.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=()
suite() {  # NAME DIR COMMAND...
  local name="$1" dir="$2"
  shift 2
  if ! (cd "$dir" && "$@") 2>&1 | tee "$logs/$name.log"; then failed+=("$name"); fi
}

korvanel_page_install
suite page-lint "$root/page" npm run lint
suite page-unit "$root/page" npm test
suite page-browser "$root/page" npm run test:browser
suite service "$root" node --test tests/service/
# Native suites run inside a private desktop session: Xvfb, a D-Bus session bus and an
# unlocked gnome-keyring, with a temporary HOME and XDG folders.
suite native "$root" "$root/tests/harness/session.sh" ctest --test-dir "$build_dir" --output-on-failure \
  -j "${KORVANEL_JOBS:-$(nproc)}"

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo
    echo "==== ${name} failed; its last lines:"
    tail -n 120 "$logs/$name.log"
  done
  echo
  echo "==== failed suites: ${failed[*]}"
  exit 1
fi
echo "==== all suites passed"
