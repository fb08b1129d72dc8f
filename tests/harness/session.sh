#!/usr/bin/env bash
# Runs a command inside a private desktop session: a temporary HOME and XDG folders,
# Xvfb on a free display, a private D-Bus session bus and an unlocked gnome-keyring.
# Usage: tests/harness/session.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${KORVANEL_IN_SESSION:-}" ]; then
  work="$(mktemp -d /tmp/korvanel-session.XXXXXX)"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
         XDG_STATE_HOME="$work/home/.local/state" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
  # Everything runs on the private Xvfb display, never on a desktop the caller may have.
  export GDK_BACKEND=x11
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  export KORVANEL_IN_SESSION=1 KORVANEL_SESSION_DIR="$work"
  trap 'rm -rf "$work"' EXIT
  # -a picks a free display number.
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$@"
  exit $?
fi

# Inside the bus: start and unlock the keyring with a throwaway password.
pw="korvanel-test-$$"
eval "$(printf %s "$pw" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
exec "$@"
