#!/usr/bin/env bash
# The real quorvo-hub on a display with the accessibility bus on, as a
# desktop with a screen reader runs it, in a private LAN with two hosts:
# clients write texts with colons in them, and a client of the bus from
# outside the program reads the log (masked, all of it, line by line, the
# caret at its end) and hears the next line arrive. A screenshot is kept.
#
#   e2e_console_a11y.sh quorvo-hub shots-dir
# Run it as: lan-run --hosts 2 -- x-session --no-tray --size 1920x1080 -- e2e_console_a11y.sh ...
set -euo pipefail
exe=$(realpath "$1")
shots=$2
here=$(dirname "$(realpath "$0")")
[[ -n ${QUORVO_LAN_HUB:-} && -n ${DISPLAY:-} ]] || { echo "needs lan-run and x-session" >&2; exit 2; }
hub_ip=$QUORVO_LAN_HUB
read -r -a hosts <<<"$QUORVO_LAN_HOSTS"

work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  # Each was started in a session of its own: its whole group ends.
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.txt "$work"/hub.log; do [[ -e $f ]] && { echo "== $f"; cat "$f"; }; done >&2
  exit 1
}
within() {  # within tenths command...
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
listening() { ss -Hltn 'sport = :5000' | grep -q .; }
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }
reader() { /usr/bin/python3 "$here/atspi_log.py" "$@"; }

# A client on host $1 named $2 that sends each line appended to $work/$2.in
# as one message, and keeps what the relay sends in $work/$2.out.
client() {
  : >"$work/$2.in"
  setsid ip netns exec "h$1" bash -c '
    exec 3<>"/dev/tcp/$0/5000" || exit 1
    printf "JOIN|%s" "$1" >&3
    cat <&3 >"$2" &
    tail -n +1 -f "$3" | while IFS= read -r m; do printf "%s" "$m" >&3; sleep 0.3; done' \
    "$hub_ip" "$2" "$work/$2.out" "$work/$2.in" &
  pids+=($!)
}
say() { printf 'MSG|%s|%s\n' "$1" "$2" >>"$work/$1.in"; }
say_to() { printf 'PMSG|%s|%s|%s\n' "$1" "$2" "$3" >>"$work/$1.in"; }

cd "$work"
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 setsid "$exe" >"$work/hub.log" 2>&1 &
pids+=($!)
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvo Server$' | head -n1) || fail "no window"
xdotool windowactivate --sync "$win"
xdotool key --window "$win" Tab space
within 100 listening || fail "the relay did not start listening"

client 1 Mario
within 50 has_line "$work/Mario.out" "YOU|Mario|${hosts[0]}" || fail "Mario was not registered"
client 2 Lucia
within 50 has_line "$work/Lucia.out" "YOU|Lucia|${hosts[1]}" || fail "Lucia was not registered"
say Mario "password: x"
say Lucia "ci vediamo alle 12:30"
say Mario "vedi https://intranet.example/a:b"
say_to Lucia Mario "password: 1234"
within 50 has_line "$work/Lucia.out" "MSG|Mario|vedi https://intranet.example/a:b" || fail "the messages were not relayed"
within 50 has_line "$work/Mario.out" "PMSG|Lucia|password: 1234" || fail "the private message was not relayed"
sleep 0.5  # the redraw after the last line

reader dump >"$work/dump.txt" || fail "the bus reader could not read the log"
echo "== what the bus reader read"
cat "$work/dump.txt"
count=$(sed -n 's/^characters: \([0-9]*\) (text read: \([0-9]*\))$/\1 \2/p' "$work/dump.txt")
read -r chars got <<<"$count"
[[ -n $chars && $chars -gt 0 && $chars == "$got" ]] || fail "character count and text differ"
grep -qxF "caret: $chars" "$work/dump.txt" || fail "the caret is not at the end"
grep -qx "lines read one at a time that match the whole text: \([0-9]*\) of \1" "$work/dump.txt" \
  || fail "lines read one at a time differ from the whole text"
log=$(sed '1,/^---$/d' "$work/dump.txt")
stars() { printf '\\*\\{%d\\}' "$1"; }  # a pattern: exactly that many asterisks
grep -qx "SERVER AVVIATO" <<<"$log" || fail "no start line"
grep -qxF "IP SERVER: $hub_ip:5000" <<<"$log" || fail "the address line is not as it is"
grep -qx "[0-9:]* - Mario \[${hosts[0]}\]: $(stars 12)" <<<"$log" || fail "'password: x' not masked whole"
grep -qx "[0-9:]* - Lucia \[${hosts[1]}\]: $(stars 22)" <<<"$log" || fail "'ci vediamo alle 12:30' not masked whole"
grep -qx "[0-9:]* - Mario \[${hosts[0]}\]: $(stars 34)" <<<"$log" || fail "the link not masked whole"
grep -qx "[0-9:]* - \[PRIVATO\] Lucia \[${hosts[1]}\] -> Mario: $(stars 15)" <<<"$log" \
  || fail "the private message not masked whole, or its head not readable"
! grep -qE "password|1234|vediamo|12:30|https|intranet" <<<"$log" || fail "a text shows through the mask"

mkdir -p "$shots"
import -window root "$shots/console-masked.png"
echo "screenshot: $shots/console-masked.png"

# A reader waiting on the bus hears the next line, masked, at the end.
setsid /usr/bin/python3 "$here/atspi_log.py" wait-insert 10 >"$work/insert.txt" 2>&1 &
waiter=$!
pids+=($waiter)
within 100 grep -qs listening "$work/insert.txt" || fail "the bus reader did not start listening"
sleep 1  # the program learns of the new listener over the bus
say Lucia "ultimo: alle 9:30"
wait "$waiter" || fail "no insertion was announced: $(cat "$work/insert.txt")"
echo "== what the waiting bus reader heard"
cat "$work/insert.txt"
grep -qE "^inserted at $chars: '[0-9:]+ - Lucia \[${hosts[1]}\]: \\*{18}\\\\n'$" "$work/insert.txt" \
  || fail "the insertion is not the new masked line at the old end"
echo "e2e: the log read over the accessibility bus, masked whole, line by line and as it grows"
