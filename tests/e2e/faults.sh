#!/usr/bin/env bash
# Faults of a relay that runs as a service, with three real quorvo-desk
# programs that nobody touches: `quorvo-hub --headless` on host h4, a desk on
# each of h1..h3, all found through server.txt; a plain client on the LAN's
# own address sends the traffic. In sequence, on the same desks:
#   stopped: the relay frozen (SIGSTOP) for 20 s and continued: nobody is
#     dropped, and every message, the one sent while it was frozen too, reaches
#     every desk (each desk is minimized, so each message is a notification);
#   killed: the relay killed (SIGKILL) during traffic and started again: every
#     desk is back within 31 s;
#   client vanishes: the link of h1 cut during traffic: the relay lists it gone
#     (DISCONNESSO) within 60 s, and it joins again from the same address;
#   relay vanishes: the link of h4 cut and the relay ended: every desk
#     notices within 60 s and is back within 30 s of the relay's return.
#
#   faults.sh HUB DESK ASSETS SHOTS
# Run it as: lan-run --hosts 4 -- x-session --notifications -- faults.sh ...
set -euo pipefail
hub=$(realpath "$1") desk=$(realpath "$2") assets=$(realpath "$3") shots=$4
source "$(dirname "$0")/prelude.sh"
trap '' PIPE  # a write to a relay that has gone fails; it must not end the script

relay_ip=${hosts[3]}
desk_ips=("${hosts[0]}" "${hosts[1]}" "${hosts[2]}")

start_relay() {
  echo "== relay started" >>"$work/relay.log"
  start relay 4 "$hub" --headless
  relay_pid=$started
  within 200 relay_listening || fail "the relay did not start within 20 s"
}
relay_listening() { ip netns exec h4 ss -Hltn 'sport = :5000' | grep -q .; }
log_mark() { wc -l <"$work/relay.log"; }
# log_since MARK PATTERN: the relay logged a line matching PATTERN after MARK.
log_since() { tail -n +"$(($1 + 1))" "$work/relay.log" | grep -qE -- "$2"; }
joined_since() { log_since "$1" " - CONNESSO: .* \[${2//./\\.}\]$"; }
all_joined_since() {
  local ip
  for ip in "${desk_ips[@]}"; do joined_since "$1" "$ip" || return 1; done
}
# The desks' connections as the relay's host sees them (peer address:port).
desk_links() { ip netns exec h4 ss -Htn state established 'sport = :5000' | awk '{print $4}' | grep -v "^${QUORVO_LAN_HUB//./\\.}:" | sort; }
desk_connected() { ip netns exec "h$1" ss -Htn state established "dst $relay_ip:5000" | grep -q .; }
none_connected() { ! desk_connected 1 && ! desk_connected 2 && ! desk_connected 3; }

# The sender: one connection from this namespace; each message a write of its own.
sender_open() {
  : >"$work/sender.out"
  exec {to_relay}<>"/dev/tcp/$relay_ip/5000" || return 1
  printf 'JOIN|mittente' >&"$to_relay" || return 1
  cat <&"$to_relay" >>"$work/sender.out" &
  sender_reader=$!
  pids+=("$sender_reader")
  within 50 has_line "$work/sender.out" "YOU|mittente" || return 1
}
sender_close() {
  exec {to_relay}>&- || true
  kill "$sender_reader" 2>/dev/null || true
}
say() { printf 'MSG|mittente|%s' "$1" >&"$to_relay" 2>/dev/null || true; sleep 0.3; }
# Traffic in the background: a message every 0.3 s for at most 60 s.
traffic_start() {
  (for ((n = 0; n < 200; n++)); do printf 'MSG|mittente|traffico %d' "$n" >&"$to_relay" || exit 0; sleep 0.3; done) \
    2>/dev/null &
  traffic=$!
  pids+=("$traffic")
}
traffic_stop() { kill "$traffic" 2>/dev/null || true; }

# Desks notified of TEXT, each by the bus name it sent its Notify from.
notified() {
  awk -v text="$1" '/^method call/ { for (i = 1; i <= NF; i++) if ($i ~ /^sender=/) who = $i }
                    index($0, text) { seen[who] = 1 } END { print length(seen) }' "$work/notify.out"
}
every_desk_notified() { [[ $(notified "$1") -eq 3 ]]; }
arrives_everywhere() {  # arrives_everywhere TEXT: the sender's own copy and a notification on every desk
  within 100 has_line "$work/sender.out" "MSG|mittente|$1" || fail "the relay did not relay '$1'"
  within 100 every_desk_notified "$1" || fail "'$1' reached $(notified "$1") of 3 desks"
}

record_notifications
start_relay
desk_pids=()
for i in 1 2 3; do
  start_desk "desk$i" "$i" "$relay_ip"
  desk_pids+=("$started")
done
within 300 all_joined_since 0 || fail "the desks did not all join within 30 s"
for p in "${desk_pids[@]}"; do
  w=$(window_of "$p" "Quorvo Client") || fail "no window for desk $p"
  xdotool windowminimize "$w"
done
sender_open || fail "the sender cannot join"
shot faults-joined

# --- The relay frozen for 20 s ------------------------------------------------
say "prima della pausa"
arrives_everywhere "prima della pausa"
links_before=$(desk_links)
[[ $(grep -c . <<<"$links_before") -eq 3 ]] || fail "the relay's host sees '$links_before', not three desks"
mark=$(log_mark)
kill -STOP "$relay_pid"
sleep 5
say "durante la pausa"
sleep 15
kill -CONT "$relay_pid"
arrives_everywhere "durante la pausa"
say "dopo la pausa"
arrives_everywhere "dopo la pausa"
log_since "$mark" " - DISCONNESSO: " && fail "a client was dropped while the relay was frozen"
[[ $(desk_links) == "$links_before" ]] || fail "the desks' connections changed: '$links_before' became '$(desk_links)'"
echo "stopped: frozen for 20 s, nobody dropped, every message everywhere"

# --- The relay killed during traffic and started again --------------------------
traffic_start
sleep 2
kill -KILL "$relay_pid"
traffic_stop
sender_close
mark=$(log_mark)
start_relay
back_from=$SECONDS
within 310 all_joined_since "$mark" || fail "not every desk was back within 31 s of the restart"
echo "killed: every desk back $((SECONDS - back_from)) s after the restart"
sender_open || fail "the sender cannot join the restarted relay"
say "dopo il riavvio"
arrives_everywhere "dopo il riavvio"

# --- A client's machine vanishes ------------------------------------------------
mark=$(log_mark)
traffic_start
ip link set e1 down
cut_at=$SECONDS
sleep 3
traffic_stop
within 600 log_since "$mark" " - DISCONNESSO: .* \[${desk_ips[0]//./\\.}\]$" ||
  fail "the relay did not list the vanished client gone within 60 s"
echo "client vanishes: listed gone after $((SECONDS - cut_at)) s"
mark=$(log_mark)
ip link set e1 up
up_at=$SECONDS
# Its keep-alive has found the relay lost by now or will within 40 s; then one reconnect cycle.
within 750 joined_since "$mark" "${desk_ips[0]}" || fail "the vanished client did not join again within 75 s"
echo "client vanishes: joined again from ${desk_ips[0]} $((SECONDS - up_at)) s after its return"

# --- The relay's machine vanishes ---------------------------------------------
sender_close
ip link set e4 down
lost_at=$SECONDS
kill -KILL "$relay_pid"
within 600 none_connected || fail "not every desk noticed the lost relay within 60 s"
echo "relay vanishes: every desk noticed after $((SECONDS - lost_at)) s"
sleep 3  # a retry fails meanwhile: the relay's host is gone
mark=$(log_mark)
start_relay
ip link set e4 up
back_from=$SECONDS
within 300 all_joined_since "$mark" || fail "not every desk was back within 30 s of the relay's return"
echo "relay vanishes: every desk back $((SECONDS - back_from)) s after the relay's return"
shot faults-back
