#!/usr/bin/env bash
# Which Node.js the page steps run with (scripts/node-env.sh), on a PATH whose first `node`
# is a stand-in that reports a chosen version and hands every other call to the real one.
# The local Node.js is fetched into the project's tools folder, as the set-up itself does,
# so that one checkout downloads it at most once.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

real_node="$(command -v node || true)"

# A directory holding a `node` that claims VERSION; prints the directory.
stand_in() {
  local dir="$work/stand-in-$1"
  mkdir -p "$dir"
  cat >"$dir/node" <<EOF
#!/bin/sh
case "\$1" in --version|-v) echo "$1"; exit 0;; esac
exec "$real_node" "\$@"
EOF
  chmod 755 "$dir/node"
  echo "$dir"
}

# 1. The version range of page/package.json ("^20.19.0 || >=22.12.0").
. "$root/scripts/node-env.sh"
while read -r version expected; do
  if korvanel_node_version_ok "$version"; then got=yes; else got=no; fi
  [ "$got" = "$expected" ] || fail "range: $version should be '$expected', was '$got'"
done <<'EOF'
v18.20.4 no
v20.18.3 no
v20.19.0 yes
v20.20.2 yes
v21.7.3 no
v22.11.0 no
v22.12.0 yes
v24.1.0 yes
v100.0.0 yes
garbage no
"" no
EOF
grep -q '"node": "^20.19.0 || >=22.12.0"' "$root/page/package.json" ||
  fail "page/package.json names another Node.js range than the one node-env.sh checks"

# Runs korvanel_use_node in a fresh shell with the stand-in first on PATH and prints which
# node and npm it left there, and their versions.
chosen() {
  PATH="$(stand_in "$1"):$PATH" bash -c '
    . "$1/scripts/node-env.sh" && korvanel_use_node || exit 1
    echo "$(command -v node) $(node --version) $(npm --version)"' _ "$root"
}

# 2. A Node.js that is too old gives way to the local one.
if [ -z "$real_node" ]; then
  echo "SKIP: no node on PATH to stand behind the stand-in"
else
  read -r path version npm_version <<<"$(chosen v18.20.4)"
  [ "$path" = "$KORVANEL_TOOLS_DIR/node/bin/node" ] || fail "old node: chose '$path', not the local Node.js"
  [ "$version" = "v$korvanel_node_version" ] || fail "old node: local Node.js reports '$version'"
  [ "$npm_version" = "$korvanel_npm_version" ] || fail "old node: local npm reports '$npm_version'"

  # 3. A new enough one is kept.
  read -r path version _ <<<"$(chosen v22.12.0)"
  [ "$path" = "$work/stand-in-v22.12.0/node" ] || fail "new node: chose '$path' instead of the one on PATH"
fi

# 4. `npm ci` runs only when the lock file changed since the last install.
page="$work/page"
mkdir -p "$page" "$work/npm-log"
printf '{"name":"p","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"p","version":"1.0.0"}}}\n' \
  >"$page/package-lock.json"
cat >"$work/npm-log/npm" <<EOF
#!/bin/sh
echo "\$*" >>"$work/npm-calls"
mkdir -p node_modules
EOF
chmod 755 "$work/npm-log/npm"
install() {
  PATH="$work/npm-log:$PATH" KORVANEL_PAGE_DIR="$page" bash -c '. "$1/scripts/node-env.sh" && korvanel_page_install' _ "$root"
}
calls() { grep -c '^ci' "$work/npm-calls" 2>/dev/null || echo 0; }
install && install
[ "$(calls)" = 1 ] || fail "install: npm ci ran $(calls) times for an unchanged lock file"
echo " " >>"$page/package-lock.json"
install
[ "$(calls)" = 2 ] || fail "install: a changed lock file did not run npm ci"
rm -rf "$page/node_modules"
install
[ "$(calls)" = 3 ] || fail "install: a removed node_modules did not run npm ci"

[ "$failures" -eq 0 ] && echo "node-env: all cases pass"
exit $((failures > 0))
