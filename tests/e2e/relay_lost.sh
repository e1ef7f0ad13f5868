#!/usr/bin/env bash
# quorvo-desk whose relay's machine drops off the network without a word and
# comes back: the relay core runs on host h1, the client on the LAN's own
# address finds it through server.txt. The link of h1 is cut at the bridge and the
# relay ended (a machine switched off); the client must notice on its own
# (keep-alive, within 60 s), and be back within 30 s of the relay's return.
# Screenshots: connected.png, relay-lost.png, relay-back.png in SHOTS.
#
#   relay_lost.sh DESK RELAY_DRIVER ASSETS SHOTS
# Run it as: lan-run --hosts 1 -- x-session -- relay_lost.sh ...
set -euo pipefail
desk=$(realpath "$1") relay=$(realpath "$2") assets=$(realpath "$3") shots=$4
source "$(dirname "$0")/prelude.sh"

connected() { ss -Htn state established "dst ${hosts[0]}:5000" | grep -q .; }
not_connected() { ! connected; }

start_relay() {
  mkdir -p "$work/relay"
  (cd "$work/relay" && exec ip netns exec h1 "$relay") >>"$work/relay.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
}

relay_up() { ip netns exec h1 ss -Hltn 'sport = :5000' | grep -q .; }
start_relay
within 100 relay_up || fail "the relay did not start"
start_desk desk 0 "${hosts[0]}"
within 150 connected || fail "the client did not find and join the relay"
shot connected

# Switched off: the link goes first, so not even a reset reaches the client.
ip link set e1 down
lost_at=$SECONDS
kill "$relay_pid"
within 650 not_connected || fail "the client did not notice the dead relay within 65 s"
echo "relay loss noticed after $((SECONDS - lost_at)) s"
sleep 3  # the first retry fails meanwhile (no route to the relay's host)
shot relay-lost

start_relay
within 100 relay_up || fail "the relay did not start again"
ip link set e1 up
back_at=$SECONDS
within 350 connected || fail "the client was not back within 35 s of the relay's return"
echo "back $((SECONDS - back_at)) s after the relay's return"
shot relay-back
echo "relay lost: noticed, retried, back"
