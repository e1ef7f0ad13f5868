#!/usr/bin/env bash
# The whole system as its users meet it: quorvo-hub on the LAN's first address,
# a quorvo-desk on each of two hosts, all on one display. The operator starts
# the relay from its window; the clients find it by its beacon and join; their
# users type public and private messages; the relay is stopped and started and
# both clients come back by themselves.
#
#   system.sh test|demo HUB DESK ASSETS SHOTS
# Run it as: lan-run --hosts 5 -- x-session --notifications -- system.sh ...
# (hosts 4 and 5 only for the test; the demo needs 3)
# demo: the same chat, then everything stays up until Ctrl-C (or, with no
# display of the user's, a screenshot is kept and it ends).
set -euo pipefail
mode=$1 hub=$(realpath "$2") desk=$(realpath "$3") assets=$(realpath "$4") shots=$5
source "$(dirname "$0")/prelude.sh"

record_notifications

activate() {  # brings the window to the front with the keyboard focus, as a click on it would
  for _ in $(seq 50); do
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 && [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && return 0
    sleep 0.1
  done
  fail "window $1 cannot be brought to the front"
}
press() { activate "$1"; shift; xdotool key "$@"; }
type_in() {  # type_in WINDOW TEXT: types into the window's focused entry and presses Enter
  activate "$1"
  xdotool type --delay 20 "$2"
  xdotool key Return
}

# raw_client HOST NAME FILE: a plain client on host hHOST that joins as NAME
# and records in FILE what the relay sends it.
raw_client() {
  ip netns exec "h$1" bash -c 'exec 3<>"/dev/tcp/$0/5000" || exit 1; printf "JOIN|%s" "$1" >&3; exec cat <&3' \
    "$QUORVO_LAN_HUB" "$2" >"$3" 2>/dev/null &
  pids+=($!)
}
# An observer on the third host that records everything the relay sends.
observe() { raw_client 3 osservatore "$work/observer.out"; }
both_online() { grep -E "^USERS\|.*,${hosts[0]}(;|$)" "$work/observer.out" | grep -qE ",${hosts[1]}(;|$)"; }

start hub 0 "$hub"
hub_pid=$started
hub_win=$(window_of "$hub_pid" "Quorvo Server") || fail "no console window"
press "$hub_win" Tab space  # "Avvia Server", second in the focus order
within 100 bash -c "ss -Hltn 'sport = :5000' | grep -q ." || fail "the relay did not start"

start_desk anna 1
anna_pid=$started
start_desk marco 2
marco_pid=$started
anna_win=$(window_of "$anna_pid" "Quorvo Client") || fail "no window for the first client"
marco_win=$(window_of "$marco_pid" "Quorvo Client") || fail "no window for the second client"
echo "windows: console $hub_win, clients $anna_win ($anna_pid) and $marco_win ($marco_pid)"
xdotool windowmove "$anna_win" 0 40 windowmove "$marco_win" 560 120 2>/dev/null || true

observe
within 150 both_online || fail "the clients did not both join"
shot joined

type_in "$anna_win" "Ciao Marco, ci sei?"
within 50 has_line "$work/observer.out" "|Ciao Marco, ci sei?" || fail "the first client's message did not go out"
type_in "$marco_win" "Eccomi! Tutto bene."
within 50 has_line "$work/observer.out" "|Eccomi! Tutto bene." || fail "the second client's message did not go out"
# Each message reached the other client while its window was not in front: a notification.
within 50 has_line "$work/notify.out" "Quorvo - Messaggio pubblico" || fail "no notification"
grep -q 'string "Quorvo Client"' "$work/notify.out" || fail "the notification lacks the application name"
# The second user picks the first in the list (own entry left out, "osservatore"
# sorts first) and writes to her alone.
activate "$marco_win"
xdotool mousemove --window "$marco_win" 40 38 click 1
xdotool mousemove --window "$marco_win" 400 522 click 1  # back into the message entry
type_in "$marco_win" "Solo per te: pranzo alle 13?"
within 50 has_line "$work/notify.out" "Quorvo - Messaggio privato" || fail "no private message reached the first client"
grep -q "Solo per te: pranzo alle 13?" "$work/observer.out" && fail "a private message reached a third user"
shot chatting

if [[ $mode == demo ]]; then
  echo "Two users are chatting. Close the windows or press Ctrl-C to end the demo."
  [[ -n ${QUORVO_DEMO_HEADLESS:-} ]] && exit 0
  wait "$hub_pid" || true
  exit 0
fi

# Two more users, one's name the start of the other's up to a " [": the second
# user picks the longer one, two rows below the first client's, and writes to
# him alone. The row's own entry names the target, not its text read back.
raw_client 4 Zeta "$work/zeta.out"
raw_client 5 "Zeta [ufficio" "$work/zeta-ufficio.out"
within 50 has_line "$work/observer.out" "Zeta [ufficio," || fail "the users with alike names did not join"
sleep 0.5  # the second client has the same list by now
activate "$marco_win"
xdotool mousemove --window "$marco_win" 40 38 click 1
press "$marco_win" Down Down
xdotool mousemove --window "$marco_win" 400 522 click 1
type_in "$marco_win" "Per Zeta in ufficio"
within 50 has_line "$work/zeta-ufficio.out" "|Per Zeta in ufficio" || fail "the private message missed the user whose name holds \" [\""
has_line "$work/zeta.out" "Per Zeta in ufficio" && fail "the private message went to the user with the shorter name"
has_line "$work/observer.out" "Per Zeta in ufficio" && fail "the private message reached a third user"

# The operator stops and starts the relay: both clients come back by themselves.
listening() { ss -Hltn 'sport = :5000' | grep -q .; }
stopped() { ! listening; }
# The keyboard focus moves on when the pressed button is disabled: reach the
# other button from wherever it went, and check the relay for the outcome.
press_button() {  # press_button CONDITION
  for keys in "shift+Tab space" "Tab space" "shift+Tab shift+Tab space" "Tab Tab space"; do
    press "$hub_win" $keys
    within 20 "$1" && return 0
  done
  return 1
}
press_button stopped || fail "the relay did not stop"
shot stopped
press_button listening || fail "the relay did not start again"
: >"$work/observer.out"
observe
within 350 both_online || fail "the clients did not come back within 35 s"
shot back
echo "e2e: joined by beacon, public messages both ways, notification, private messages (one to a name holding \" [\"), back after a restart"
