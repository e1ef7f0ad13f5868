# Shared by the end-to-end scripts that run real programs in a private LAN on
# the display of tests/tools/x-session: a work folder that goes with the
# script, bounded waits, a record of the notifications asked for, and
# quorvo-desk started on a host of the LAN.
# Source it after setting `shots` (a folder for screenshots).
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
  for ((i = 1; i <= ${#hosts[@]}; i++)); do ip link set "e$i" up 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  import -window root "$shots/failure.png" 2>/dev/null || true
  for f in "$work"/*.log "$work"/*.out; do [[ -s $f ]] && { echo "== $f"; tail -n 30 "$f"; }; done >&2
  exit 1
}
within() {  # within TENTHS command...: retries the command for that long
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
shot() { sleep 0.5; import -window root "$shots/$1.png"; echo "screenshot: $shots/$1.png"; }

# Every Notify call on the session bus (x-session's, which every host
# reaches) is recorded in $work/notify.out.
record_notifications() {
  [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || fail "no session bus: run me through x-session"
  dbus-monitor "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" >"$work/notify.out" 2>&1 &
  pids+=($!)
  within 100 test -s "$work/notify.out" || fail "the bus monitor did not start"  # it first tells its own name
}

# start NAME HOST-INDEX EXE [ARGS...]: a program in a working folder of its
# own with the icons, on host hN (0: the LAN's own address); its output in
# $work/NAME.log, its process id in $started.
start() {
  local name=$1 host=$2
  shift 2
  mkdir -p "$work/$name"
  cp "$assets"/*.ico "$work/$name"/
  if [[ $host -eq 0 ]]; then
    (cd "$work/$name" && exec "$@") >>"$work/$name.log" 2>&1 &
  else
    (cd "$work/$name" && exec ip netns exec "h$host" "$@") >>"$work/$name.log" 2>&1 &
  fi
  pids+=($!)
  started=$!
}

# start_desk NAME HOST-INDEX [SERVER]: quorvo-desk ($desk); with SERVER it
# finds the relay at once through server.txt, before its first beacon.
start_desk() {
  mkdir -p "$work/$1"
  [[ -z ${3:-} ]] || echo "$3" >"$work/$1/server.txt"
  start "$1" "$2" "$desk"
}

window_of() {  # window_of PID TITLE
  local w=""
  for _ in $(seq 100); do
    w=$(xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null | head -n1) && [[ -n $w ]] && break
    sleep 0.1
  done
  [[ -n $w ]] && echo "$w"
}
