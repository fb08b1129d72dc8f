#!/usr/bin/env bash
# Puts the bundle's launcher and icons in the user's data folder ($XDG_DATA_HOME, by default
# ~/.local/share), so that the desktop lists the program with its icon and starts the
# bundle's executable, or the given program instead (setup-and-run.sh names scripts/run.sh,
# which starts the web API's local stand-in beside the bundle's executable when the build
# talks to it). Usage: scripts/install-desktop.sh BUNDLE_DIR [PROGRAM]
set -euo pipefail
bundle="$(cd "${1:?usage: install-desktop.sh BUNDLE_DIR [PROGRAM]}" && pwd)"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
[ "${data#/}" != "$data" ] || data="$HOME/.local/share"  # a relative XDG_DATA_HOME is to be ignored
id="com.korvanel.sync"
executable="$bundle/korvanel-sync"
if [ $# -gt 1 ]; then executable="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; fi

# One argument of a desktop entry's Exec key: quoted, with `"`, `` ` ``,
# `$` and `\` escaped inside the quotes; then the string-level escape doubles every
# backslash; `%` is doubled so that it is not read as a field code.
exec_argument() {
  local arg="$1"
  case "$arg" in
    *[[:cntrl:]]*)
      echo "install-desktop: the path $arg holds a control character; a launcher cannot name it" >&2
      return 1
      ;;
  esac
  arg="${arg//\\/\\\\}"
  arg="${arg//\"/\\\"}"
  arg="${arg//\`/\\\`}"
  arg="${arg//\$/\\\$}"
  arg="\"$arg\""
  arg="${arg//\\/\\\\}"
  arg="${arg//%/%%}"
  printf '%s' "$arg"
}

exec_line="Exec=$(exec_argument "$executable")"
mkdir -p "$data/applications"
tmp="$(mktemp "$data/applications/.$id.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    Exec=*) printf '%s\n' "$exec_line" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$bundle/share/applications/$id.desktop" >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$data/applications/$id.desktop"
trap - EXIT

for icon in "$bundle"/share/icons/hicolor/*/apps/"$id.png"; do
  size="$(basename "$(dirname "$(dirname "$icon")")")"
  mkdir -p "$data/icons/hicolor/$size/apps"
  install -m 644 "$icon" "$data/icons/hicolor/$size/apps/$id.png"
done
# Desktops that keep a cache of the launchers or icons notice the new ones sooner.
touch "$data/icons/hicolor"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data/applications" 2>/dev/null || true
fi
