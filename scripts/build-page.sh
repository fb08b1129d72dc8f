#!/usr/bin/env bash
# Builds the page into page/dist: installs its packages when the lock file changed since the
# last install, then type-checks and bundles it. The native build runs this whenever the
# page's sources change; it also works by hand.
set -euo pipefail
. "$(dirname "$0")/node-env.sh"
korvanel_use_node
korvanel_page_install
cd "$korvanel_root/page"
npm run build --silent
