#!/usr/bin/env bash
# The real quorvo-hub on a display, in a private LAN with two hosts: the
# operator starts the relay from the keyboard, a scripted client on each host
# joins and writes, a screenshot is kept, and closing the window ends the
# program at once, closing the clients' connections.
#
#   e2e_console.sh quorvo-hub assets-dir shots-dir
# Run it as: lan-run --hosts 2 -- x-session --no-tray --size 1920x1080 -- e2e_console.sh ...
set -euo pipefail
exe=$(realpath "$1")
assets=$2
shots=$3
[[ -n ${QUORVO_LAN_HUB:-} && -n ${DISPLAY:-} ]] || { echo "needs lan-run and x-session" >&2; exit 2; }
hub_ip=$QUORVO_LAN_HUB
read -r -a hosts <<<"$QUORVO_LAN_HOSTS"

work=$(mktemp -d)
hub_pid=""
client_pids=()
cleanup() {
  local rc=$?
  [[ -z $hub_pid ]] || kill "$hub_pid" 2>/dev/null || true
  for p in "${client_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/hub.log; do [[ -e $f ]] && { echo "== $f"; cat "$f"; }; done >&2
  exit 1
}

# Waits up to $1 tenths of a second for the rest of the line to succeed.
within() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { ss -Hltn 'sport = :5000' | grep -q .; }
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }

# A client on host $1 named $2: joins, waits for the go file, writes $3 and
# keeps what the relay sends in $work/$2.out until the relay closes the connection.
client() {
  ip netns exec "h$1" bash -c '
    exec 3<>"/dev/tcp/$0/5000" || exit 1
    printf "JOIN|%s" "$1" >&3
    cat <&3 >"$3" &
    while [[ ! -e $4 ]]; do sleep 0.05; done
    printf "MSG|%s|%s" "$1" "$2" >&3
    wait' "$hub_ip" "$2" "$3" "$work/$2.out" "$work/go" &
  client_pids+=($!)
}
clients_ended() { for p in "${client_pids[@]}"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }

cp "$assets"/icona_server.ico "$work"/ 2>/dev/null || true
cd "$work"
"$exe" >"$work/hub.log" 2>&1 &
hub_pid=$!

win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvo Server$' | head -n1) || fail "no window"
xdotool windowactivate --sync "$win"
if [[ -e icona_server.ico ]]; then
  # Every size of the file, from the smallest up (the toolkit passes on up to 128 px).
  icons=$(xprop -id "$win" _NET_WM_ICON)
  grep -q 'Icon (16 x 16)' <<<"$icons" && grep -q 'Icon (128 x 128)' <<<"$icons" || fail "the window lacks its icon"
fi
# The first control in the focus order is the user list, the next "Avvia Server".
xdotool key --window "$win" Tab space
within 100 listening || fail "the relay did not start listening"

client 1 Mario "ciao a tutti"
within 50 has_line "$work/Mario.out" "YOU|Mario|${hosts[0]}" || fail "Mario was not registered"
client 2 Lucia "città: domani alle 9:30"
within 50 has_line "$work/Lucia.out" "YOU|Lucia|${hosts[1]}" || fail "Lucia was not registered"
touch "$work/go"
both_users="USERS|Mario,${hosts[0]};Lucia,${hosts[1]}"
for who in Mario Lucia; do
  within 50 has_line "$work/$who.out" "$both_users" || fail "$who did not get the list of both"
  within 50 has_line "$work/$who.out" "MSG|Mario|ciao a tutti" || fail "$who did not get Mario's message"
  within 50 has_line "$work/$who.out" "MSG|Lucia|città: domani alle 9:30" || fail "$who did not get Lucia's message"
done

sleep 1  # the list redrawn on the joins, and a paint
mkdir -p "$shots"
import -window root "$shots/console.png"
echo "screenshot: $shots/console.png"

# Closing the window (the window manager's close) ends the program at once.
xdotool windowactivate --sync "$win"
xdotool key alt+F4
within 30 bash -c "! kill -0 $hub_pid 2>/dev/null" || fail "the program still runs after its window was closed"
status=0
wait "$hub_pid" || status=$?
hub_pid=""
[[ $status -eq 0 ]] || fail "exit status $status"
# Each client's reader ends when the relay's side of its connection closes.
within 30 clients_ended || fail "a client's connection stayed open"
echo "e2e: window, start, two joins, messages and closing as expected"
