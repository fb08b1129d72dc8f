#!/usr/bin/env bash
# scripts/run.sh with a stand-in program: the web API's local stand-in (with its server
# engine) starts beside the program and stops with it, whether the program quits or the
# script is told to stop; a second run finds the stand-in's state (the same server engine);
# a program already running (started at login) keeps the stand-in until it quits; a build
# against another web API runs the program alone.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
factor="${KORVANEL_TIMEOUT_FACTOR:-1}"
runner=""
holder_pid=""
cleanup() {
  [ -z "$runner" ] || kill -KILL -- "-$runner" 2>/dev/null
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/scripts/node-env.sh"
korvanel_use_node || exit 1
[ -x /usr/bin/syncthing ] || { echo "SKIP: no syncthing"; exit 77; }

# The program: notes how it ended; it quits when $work/quit appears. While one runs, another
# start hands over to it and ends at once, as the real one does.
mkdir -p "$work/build/bundle" "$work/state"
cat >"$work/build/bundle/korvanel-sync" <<PROGRAM
#!/bin/sh
if [ -e "$work/running" ]; then echo handed-over >"$work/second"; exit 0; fi
touch "$work/running"
trap 'rm -f "$work/running"; echo signal >"$work/ended"; exit 0' TERM
while [ ! -e "$work/quit" ]; do sleep 0.1; done
rm -f "$work/running"
echo quit >"$work/ended"
PROGRAM
chmod 755 "$work/build/bundle/korvanel-sync"
# The stand-in's port, held for the whole script by sockets bound to it on 127.0.0.1 and ::1
# (the stand-in serves "localhost") that never listen. The kernel then gives the port to
# nothing else, neither to a bind to port 0 nor to an outgoing connection, while the
# stand-in, which binds it with SO_REUSEADDR as every Node.js server does, still can, in
# each of the runs below. A port found free and let go would be free only until something
# else took it. Node.js cannot bind without listening; Perl (perl-base, always installed)
# can. The holder ends with this script, however it ends.
coproc holder {
  exec setpriv --pdeathsig TERM -- perl -MSocket=:all -e '
    my @passed_over;
    for (;;) {
      socket(my $v4, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
      setsockopt($v4, SOL_SOCKET, SO_REUSEADDR, 1) or die "SO_REUSEADDR: $!\n";
      bind($v4, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die "bind: $!\n";
      my ($port) = unpack_sockaddr_in(getsockname($v4));
      # Without IPv6 loopback, "localhost" is 127.0.0.1 alone.
      my $v6;
      if (socket($v6, PF_INET6, SOCK_STREAM, 0)) {
        setsockopt($v6, SOL_SOCKET, SO_REUSEADDR, 1) or die "SO_REUSEADDR: $!\n";
        setsockopt($v6, IPPROTO_IPV6, IPV6_V6ONLY, 1) or die "IPV6_V6ONLY: $!\n";
        unless (bind($v6, pack_sockaddr_in6($port, inet_pton(AF_INET6, "::1")))) {
          $!{EADDRNOTAVAIL} or $!{EADDRINUSE} or die "bind ::1: $!\n";
          # Taken on ::1: kept on 127.0.0.1 until the end, so that it is not offered again.
          if ($!{EADDRINUSE}) { push @passed_over, $v4; next }
        }
      }
      $| = 1;
      print "$port\n";
      sleep;
    }'
}
holder_pid=$holder_PID
read -r port <&"${holder[0]}" || { echo "FAIL: no port reserved for the stand-in"; exit 1; }
echo "$port" >"$work/build/local-service-port"
kept="$work/state/korvanel-sync-local-service"

# Waits up to $1 seconds (scaled) for the command after it to succeed.
within() {
  local limit=$(($1 * factor * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
printed() { grep -q "stops everything" "$work/out"; }
gone() { ! kill -0 "$runner" 2>/dev/null; }
left_over() { pgrep -f -- "$kept" >/dev/null; }
none_left() { ! left_over; }
server_device() { grep -o '<device id="[^"]*"' "$kept/engine-home/config.xml" | head -n1; }

start() {
  rm -f "$work/quit" "$work/ended"
  BUILD_DIR="$work/build" XDG_STATE_HOME="$work/state" setsid bash "$root/scripts/run.sh" >"$work/out" 2>&1 &
  runner=$!
  within 120 printed || { fail "$1: no sign-in details printed"; cat "$work/out"; return 1; }
}

# The program quits: the stand-in and its engine stop, and the script ends.
if start "quit"; then
  grep -q "anna@example.test / korvanel-test" "$work/out" || fail "the account is not printed"
  grep -q "server folder: *$kept/server-folder" "$work/out" || fail "the server folder is not printed"
  [ -d "$kept/server-folder" ] || fail "no server folder"
  left_over || fail "no stand-in running beside the program"
  first_device="$(server_device)"
  touch "$work/quit"
  within 60 gone || fail "run.sh did not end when the program quit"
  wait "$runner"; status=$?
  [ "$status" -eq 0 ] || fail "run.sh ended with $status after the program quit"
  runner=""
  ! left_over || fail "the stand-in or its engine outlived the program: $(pgrep -af -- "$kept")"
fi

# SIGTERM to the script: the program is told to stop too; the stand-in kept its engine.
if start "terminate"; then
  [ "$(server_device)" = "$first_device" ] || fail "a second run has another server engine"
  within 10 test -e "$work/running" || fail "the program did not start"
  kill -TERM "$runner"
  within 60 gone || fail "run.sh did not end on SIGTERM"
  runner=""
  [ "$(cat "$work/ended" 2>/dev/null)" = signal ] || fail "the program was not stopped"
  within 10 none_left || fail "something outlived SIGTERM: $(pgrep -af -- "$kept")"
fi

# A program started earlier without the stand-in: this start hands over to it, and the
# stand-in serves it until it quits.
rm -f "$work/quit"
"$work/build/bundle/korvanel-sync" &
earlier=$!
if within 10 test -e "$work/running" && start "earlier program"; then
  within 10 test -e "$work/second" || fail "the second start did not hand over"
  sleep 2
  left_over || fail "the stand-in stopped while the earlier program still ran"
  kill -0 "$runner" 2>/dev/null || fail "run.sh ended while the earlier program still ran"
  touch "$work/quit"
  within 60 gone || fail "run.sh did not end when the earlier program quit"
  runner=""
  within 10 none_left || fail "the stand-in outlived the earlier program: $(pgrep -af -- "$kept")"
fi
wait "$earlier" 2>/dev/null

# A build against another web API: the program alone.
rm -f "$work/build/local-service-port" "$work/quit"
rm -rf "$kept"
touch "$work/quit"
BUILD_DIR="$work/build" XDG_STATE_HOME="$work/state" timeout 30 bash "$root/scripts/run.sh" >"$work/out" 2>&1 ||
  fail "run.sh without the stand-in failed: $(cat "$work/out")"
[ ! -e "$kept" ] || fail "a stand-in was started for another web API"

[ "$failures" -eq 0 ] && echo "run: all cases pass"
exit $((failures > 0))
