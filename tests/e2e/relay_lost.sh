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
[[ -n ${QUORVO_LAN_HUB:-} && -n ${DISPLAY:-} ]] || { echo "needs lan-run and a display" >&2; exit 2; }
read -r -a hosts <<<"$QUORVO_LAN_HOSTS"
mkdir -p "$shots"
shots=$(realpath "$shots")

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip link set e1 up 2>/dev/null || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  import -window root "$shots/failure.png" 2>/dev/null || true
  for f in "$work"/*.log; do [[ -s $f ]] && { echo "== $f"; tail -n 30 "$f"; }; done >&2
  exit 1
}
within() {  # within TENTHS command...: retries the command for that long
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
shot() { sleep 0.5; import -window root "$shots/$1.png"; echo "screenshot: $shots/$1.png"; }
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
mkdir -p "$work/desk"
cp "$assets"/*.ico "$work/desk"/
echo "${hosts[0]}" >"$work/desk/server.txt"  # found at once, before its first beacon
(cd "$work/desk" && exec "$desk") >"$work/desk.log" 2>&1 &
pids+=($!)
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
