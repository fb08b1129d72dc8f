#!/usr/bin/env bash
# Runs the program built in BUILD_DIR (default: build). When that build talks to the web
# API's local stand-in (setup-and-run.sh's default), the stand-in (tests/service) runs
# beside it with its server engine: it prints the account to sign in with and the server
# folder, and everything it started stops with the program (quit from the tray or the
# settings, Ctrl+C, SIGTERM). Arguments go to the program. The desktop launcher that
# setup-and-run.sh installs starts this script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
program="$build_dir/bundle/korvanel-sync"
[ -x "$program" ] || { echo "run: no program in $build_dir/bundle; run scripts/setup-and-run.sh first" >&2; exit 1; }

# setup-and-run.sh leaves the stand-in's port here when it built against the stand-in.
port="$(cat "$build_dir/local-service-port" 2>/dev/null || true)"
[ -n "$port" ] || exec "$program" "$@"

. "$root/scripts/node-env.sh"
korvanel_use_node
# Another run already serves the stand-in: this start only shows the running program.
if node -e 'fetch(process.argv[1], { signal: AbortSignal.timeout(5000) }).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' \
     "http://127.0.0.1:$port/__control/info"; then
  exec "$program" "$@"
fi
# The stand-in's state (sessions, devices, events), its server engine and the server folder
# are kept here between runs, so that a restart goes straight to the main screen.
state="${XDG_STATE_HOME:-$HOME/.local/state}"
[ "${state#/}" != "$state" ] || state="$HOME/.local/state"  # a relative XDG_STATE_HOME is to be ignored
state="$state/korvanel-sync-local-service"
mkdir -p "$state"
log="$state/service.log"

service=""
app=""
stop_all() {
  trap '' INT TERM HUP
  [ -z "$app" ] || kill -TERM "$app" 2>/dev/null || true
  [ -z "$service" ] || kill -TERM "$service" 2>/dev/null || true
  [ -z "$app" ] || wait "$app" 2>/dev/null || true
  [ -z "$service" ] || wait "$service" 2>/dev/null || true
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM HUP

node "$root/tests/service/cli.mjs" --engine --port "$port" --state "$state" >"$log" 2>&1 &
service=$!
for _ in $(seq 1 900); do
  grep -qx ready "$log" 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { cat "$log" >&2; echo "run: the web API stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$log" || { stop_all; cat "$log" >&2; echo "run: the web API stand-in did not become ready" >&2; exit 1; }
cat <<INFO
Korvanel Sync runs against the web API's local stand-in (http://localhost:$port/api/v2).
  sign in with:       $(sed -n 's/^email  *//p' "$log") / $(sed -n 's/^password  *//p' "$log")
  server folder:      $(sed -n 's/^folder  *//p' "$log")
                      (files dropped here reach this computer's synced folder)
  stand-in's log:     $log
Quitting the program (tray or settings), Ctrl+C or SIGTERM stops everything.
INFO

"$program" "$@" &
app=$!
status=0
wait "$app" || status=$?
app=""
# A program that was already running (started at login, without the stand-in) takes over
# this start and shows its window: the stand-in then serves it until it quits.
pattern="(^| )$(printf '%s' "$program" | sed 's/[][\.*^$+?(){}|]/\\&/g')( |\$)"
while pgrep -u "$(id -u)" -f "$pattern" >/dev/null; do sleep 1; done
stop_all
exit "$status"
