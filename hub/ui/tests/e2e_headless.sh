#!/usr/bin/env bash
# quorvo-hub --headless with no display, in a private LAN with one client
# host: its standard output is the console's masked log, a line each, and
# nothing a user sends forges a line there; SIGTERM stops the relay as "Stop
# Server" does and ends the program with status 0; a second copy on the taken
# port says why in one line on standard error and exits non-zero.
#
#   e2e_headless.sh quorvo-hub
# Run it as: lan-run --hosts 1 -- e2e_headless.sh ...
set -euo pipefail
exe=$(realpath "$1")
[[ -n ${QUORVO_LAN_HUB:-} ]] || { echo "needs lan-run" >&2; exit 2; }
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
hub_ip=$QUORVO_LAN_HUB
read -r -a hosts <<<"$QUORVO_LAN_HOSTS"
me=${hosts[0]}

work=$(mktemp -d)
hub_pid="" client_pid=""
cleanup() {
  local rc=$?
  exec 4>&- 2>/dev/null || true
  [[ -z $hub_pid ]] || kill "$hub_pid" 2>/dev/null || true
  [[ -z $client_pid ]] || kill "$client_pid" 2>/dev/null || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [[ -e $f ]] && { echo "== $f"; cat -A "$f"; }; done >&2
  exit 1
}
# Waits up to $1 tenths of a second for the rest of the line to succeed.
within() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
lines_in() { [[ $(wc -l <"$1") -ge $2 ]]; }
ended() { ! kill -0 "$1" 2>/dev/null; }

"$exe" --help >"$work/help.out" || fail "--help failed without a display"
grep -q -- --headless "$work/help.out" || fail "--help does not tell of --headless"

cd "$work"
"$exe" --headless >relay.out 2>relay.err &
hub_pid=$!
within 200 has_line relay.out "IP SERVER: $hub_ip:5000" || fail "the relay did not start"

# The client on the host: each message read from its standard input (ended
# by a NUL) goes out in one write; what the relay sends lands in client.out.
mkfifo to_client
ip netns exec h1 bash -c '
  exec 3<>"/dev/tcp/$0/5000" || exit 1
  cat <&3 >"$1" &
  # Through a file: bash writes a line at a time, cat the whole at once.
  while IFS= read -r -d "" m; do printf "%s" "$m" >"$2"; cat "$2" >&3; done
  wait' "$hub_ip" "$work/client.out" "$work/message" <to_client &
client_pid=$!
exec 4>to_client
send() { printf '%s\0' "$1" >&4; }

send "JOIN|Mario"
within 50 has_line client.out "YOU|Mario|$me" || fail "the client was not registered"
# A line feed and a line separator in a text, to start lines of their own.
send $'MSG|Mario|ciao\nSERVER FERMATO\xe2\x80\xa8SERVER AVVIATO'
within 50 has_line client.out "MSG|Mario|ciao SERVER FERMATO SERVER AVVIATO" || fail "the message was not relayed"
# A private message's target is shown in the clear: a line feed and a
# terminal's cursor-up-and-erase in it.
send $'PMSG|Mario|Lucia\nSERVER FERMATO\e[1A\e[2K|ok'
within 50 lines_in relay.out 5 || fail "the private message was not logged"

"$exe" --headless >second.out 2>second.err && fail "a second relay on the taken port exited 0"
[[ $(wc -l <second.err) -eq 1 ]] && grep -q 'TCP port 5000' second.err || fail "the second relay did not say why in one line"
[[ ! -s second.out ]] || fail "the second relay wrote to standard output"

kill -TERM "$hub_pid"
within 100 ended "$hub_pid" || fail "the relay still runs 10 s after SIGTERM"
status=0
wait "$hub_pid" || status=$?
hub_pid=""
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
# The stop closed the client's connection: its reader ended.
exec 4>&-
within 50 ended "$client_pid" || fail "the client's connection stayed open after the stop"
client_pid=""

stars() { printf '%*s' "$1" '' | tr ' ' '*'; }
cat >expected.out <<EOF
SERVER AVVIATO
IP SERVER: $hub_ip:5000
T - CONNESSO: Mario [$me]
T - Mario [$me]: $(stars 35)
T - [PRIVATO] Mario [$me] -> Lucia SERVER FERMATO [1A [2K: $(stars 3)
T - DISCONNESSO: Mario [$me]
SERVER FERMATO
EOF
sed -E 's/^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - /T - /' relay.out >shown.out
diff -u expected.out shown.out >&2 || fail "standard output differs from the lines above"
[[ ! -s relay.err ]] || fail "the relay wrote to standard error"
echo "headless: masked lines, a stop on SIGTERM with status 0, a clear refusal of a taken port"
