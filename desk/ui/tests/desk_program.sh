#!/usr/bin/env bash
# quorvo-desk as a user meets it, on the desktop of tests/tools/x-session:
# its window and tray icon, a second start that is warned off and ends with
# status 0, and the window's close button ending the first.
#
#   desk_program.sh QUORVO_DESK ASSETS_DIR [SHOTS_DIR]
set -euo pipefail
exe=$1
assets=$2
shots=${3:-}

work=$(mktemp -d)
trap 'kill "${first:-}" "${second:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$assets"/icona.ico "$assets"/icona_notifica.ico "$work"/
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
shot() { [[ -n $shots ]] && import -window root "$shots/$1.png" 2>/dev/null || true; }
# find_window NAME: the id of the first window whose title is exactly NAME.
find_window() { timeout 10 xdotool search --sync --name "^$1\$" | head -n1; }
# ends_within SECONDS PID: true once PID has ended, waiting at most that long.
ends_within() {
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$2" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

"$exe" >first.out 2>&1 &
first=$!
wid=$(find_window "Quorvo Client") || fail "no window"
geometry=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[[ $geometry == 865x608 ]] || fail "window is $geometry"
# Its tray icon: a window of the program embedded in trayer's panel.
for _ in $(seq 50); do
  xwininfo -root -tree | grep -A6 '"panel"' | grep -q '"quorvo-desk"' && break
  sleep 0.1
done
xwininfo -root -tree | grep -A6 '"panel"' | grep -q '"quorvo-desk"' || fail "no tray icon"
sleep 0.3
shot program-first

"$exe" >second.out 2>&1 &
second=$!
dialog=$(find_window "Quorvo") || fail "no warning for the second start"
sleep 0.3
shot program-second-warned
xdotool windowactivate --sync "$dialog" key Return
ends_within 10 "$second" || fail "the second start is still running after its warning was answered"
status=0
wait "$second" || status=$?
second=""
[[ $status -eq 0 ]] || fail "second start ended with status $status"
kill -0 "$first" 2>/dev/null || fail "the first client ended too"
xwininfo -id "$wid" >/dev/null 2>&1 || fail "the first client's window is gone"

# The window manager's close request, while disconnected: no question, the end.
xdotool windowactivate --sync "$wid" key alt+F4
ends_within 10 "$first" || fail "closing the window did not end the program"
status=0
wait "$first" || status=$?
first=""
[[ $status -eq 0 ]] || fail "the first client ended with status $status"
echo "1 passed, 0 failed"
