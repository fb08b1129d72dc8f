#!/usr/bin/env bash
# Builds the page into page/dist, or into the folder given as the first argument: installs
# its packages when the lock file changed since the last install, then type-checks and
# bundles it. KORVANEL_API_BASE_URL names the web API it talks to (default: the real
# service). The native build runs this whenever the page's sources or that address change;
# it also works by hand.
set -euo pipefail
. "$(dirname "$0")/node-env.sh"
korvanel_use_node
korvanel_page_install
cd "$korvanel_root/page"
if [ $# -gt 0 ]; then
  npm run build --silent -- --outDir "$1" --emptyOutDir
else
  npm run build --silent
fi
