#!/usr/bin/env bash
# quorvo-desk started with the session, before its relay's machine: no
# server.txt, "auto" in the entry, so start-up finds nothing. Ten seconds
# later quorvo-hub --headless starts on host h1; the desk must join within a
# few seconds of the relay's first beacon, nobody pressing anything.
# Screenshots: before-relay.png, joined-by-itself.png in SHOTS.
#
#   desk_before_relay.sh HUB DESK ASSETS SHOTS
# Run it as: lan-run --hosts 1 -- x-session -- desk_before_relay.sh ...
set -euo pipefail
hub=$(realpath "$1") desk=$(realpath "$2") assets=$(realpath "$3") shots=$4
source "$(dirname "$0")/prelude.sh"

connected() { ss -Htn state established "dst ${hosts[0]}:5000" | grep -q .; }
relay_up() { ip netns exec h1 ss -Hltn 'sport = :5000' | grep -q .; }

start_desk desk 0
desk_pid=$started
window_of "$desk_pid" "Quorvo Client" >/dev/null || fail "no client window"
sleep 10
has_line "$work/desk.log" "UDP bind error" && fail "the client could not listen for beacons"
connected && fail "connected with no relay anywhere"
shot before-relay

start hub 1 "$hub" --headless
relay_at=$SECONDS
within 100 relay_up || fail "the relay did not start"
within 50 connected || fail "the client did not join within 5 s of the relay's start"
echo "joined $((SECONDS - relay_at)) s after the relay started"
shot joined-by-itself
echo "desk before relay: joined by itself"
