#!/usr/bin/env bash
# The launcher and icons: the bundle's launcher passes desktop-file-validate, and
# scripts/install-desktop.sh puts a launcher that starts the bundle's executable (checked
# by GLib's own launcher, `gio launch`) and the icons in each size into XDG_DATA_HOME,
# from bundle folders whose names need quoting. Usage: desktop_entry_test.sh BUNDLE_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bundle="${1:-$root/build/bundle}"
id="com.korvanel.sync"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ ! -f "$bundle/share/applications/$id.desktop" ]; then
  echo "SKIP: no launcher in $bundle/share (the desktop program is not built)"
  exit 77
fi
command -v desktop-file-validate >/dev/null || { echo "FAIL: desktop-file-validate is missing (scripts/deps.sh)"; exit 1; }

validate() {
  local out
  out="$(desktop-file-validate "$1" 2>&1)" || fail "desktop-file-validate $1: $out"
  [ -z "$out" ] || fail "desktop-file-validate $1 warns: $out"
}

validate "$bundle/share/applications/$id.desktop"

# The PNG header's width and height ("32x32").
png_size() {
  local hex
  hex="$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')"
  echo "$((16#${hex:0:8}))x$((16#${hex:8:8}))"
}

# A copy of the bundle's share folder under NAME, with a stand-in executable that writes
# its own path and arguments to $work/launched.
fake_bundle() {
  local dir="$work/bundles/$1"
  mkdir -p "$dir"
  cp -r "$bundle/share" "$dir/"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"%s/launched"\n' "$work" >"$dir/korvanel-sync"
  chmod 755 "$dir/korvanel-sync"
  echo "$dir"
}

launched_path() {
  rm -f "$work/launched"
  XDG_DATA_HOME="$1" gio launch "$1/applications/$id.desktop" >/dev/null 2>&1 || return 1
  for _ in $(seq 50); do
    [ -s "$work/launched" ] && { head -n1 "$work/launched"; return 0; }
    sleep 0.1
  done
  return 1
}

# Folder names that need the Exec quoting: blanks, quotes, a dollar, a backtick, a backslash.
while IFS= read -r name; do
  dir="$(fake_bundle "$name")"
  data="$work/data-$RANDOM"
  XDG_DATA_HOME="$data" bash "$root/scripts/install-desktop.sh" "$dir" || { fail "install from '$name'"; continue; }
  # Twice, as every set-up run does: the second run replaces the first.
  XDG_DATA_HOME="$data" bash "$root/scripts/install-desktop.sh" "$dir" || fail "second install from '$name'"
  entry="$data/applications/$id.desktop"
  validate "$entry"
  [ "$(find "$data/applications" -name "*$id*" | wc -l)" = 1 ] || fail "'$name': more than one launcher left behind"
  if command -v gio >/dev/null; then
    got="$(launched_path "$data")" || fail "'$name': gio launch did not start the bundle's executable"
    [ -z "${got:-}" ] || [ "$got" = "$dir/korvanel-sync" ] || fail "'$name': launched '$got' instead of '$dir/korvanel-sync'"
  fi
  for size in 32x32 128x128 256x256; do
    icon="$data/icons/hicolor/$size/apps/$id.png"
    if [ -f "$icon" ]; then
      [ "$(png_size "$icon")" = "$size" ] || fail "'$name': the $size icon is $(png_size "$icon")"
    else
      fail "'$name': no $size icon installed"
    fi
  done
done <<'EOF'
plain
with blanks
quotes "double" and 'single'
dollar $HOME and `backtick`
back\slash
EOF

# A percent sign is doubled, so that it is not read as a field code.
dir="$(fake_bundle "fifty%")"
XDG_DATA_HOME="$work/data-percent" bash "$root/scripts/install-desktop.sh" "$dir" || fail "install from 'fifty%'"
grep -qF 'fifty%%/korvanel-sync"' "$work/data-percent/applications/$id.desktop" || fail "a percent sign was not doubled"

# A launcher may start another program than the bundle's executable (the set-up names the
# script that runs the web API's local stand-in beside it).
dir="$(fake_bundle "with runner")"
mkdir -p "$work/runner dir"
printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"%s/launched"\n' "$work" >"$work/runner dir/run.sh"
chmod 755 "$work/runner dir/run.sh"
XDG_DATA_HOME="$work/data-runner" bash "$root/scripts/install-desktop.sh" "$dir" "$work/runner dir/run.sh" ||
  fail "install with a program of its own"
validate "$work/data-runner/applications/$id.desktop"
if command -v gio >/dev/null; then
  got="$(launched_path "$work/data-runner")" || fail "gio launch did not start the given program"
  [ -z "${got:-}" ] || [ "$got" = "$work/runner dir/run.sh" ] || fail "launched '$got' instead of the given program"
fi

# A path that no launcher can hold is refused, not written half-way.
dir="$(fake_bundle "$(printf 'line\nbreak')")"
if XDG_DATA_HOME="$work/data-newline" bash "$root/scripts/install-desktop.sh" "$dir" 2>/dev/null; then
  fail "a folder name with a line break was accepted"
fi
[ ! -e "$work/data-newline/applications/$id.desktop" ] || fail "a refused install left a launcher"

[ "$failures" -eq 0 ] && echo "desktop entry: all cases pass"
exit $((failures > 0))
