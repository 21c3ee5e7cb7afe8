#!/usr/bin/env bash
# The automatic update end to end: a node takes a newer, founder-signed version from its seed,
# checks it, installs it and is restarted into it by its service manager.
#
# Everything runs inside one network namespace made here: the node (API on 127.0.0.1:18080),
# a fake seed on 127.0.0.2:8080 (fake_seed.py, answering version, latest proposal and program
# file) and a supervisor that restarts the node whenever it ends, as systemd's Restart=always
# does, with INVOCATION_ID set and the unit file in ZOVUDUV_SYSTEMD_UNIT_DIR. The founder key is
# a test key (ZOVUDUV_FOUNDER_PUBKEY). The newer version is the same program linked with the
# version 0.30.23.
#
# Cases:
#   tampered  the served bytes are not the signed ones: "Hash-Mismatch von ...", nothing staged,
#             the node keeps running the old program
#   good      on a fresh data folder, the periodic pass takes the proposal, the cascade
#             installs it and ends the process with 42; restarted, the node runs 0.30.23, the old
#             program is `.backup`, and the crash-loop record holds no entry for that start
#   replay    the seed then offers the old 0.30.22 proposal, a 0.30.23 one and a 0.30.24 one
#             signed with another key: the node stays as it is
#
# Needs root (CAP_NET_ADMIN), iproute2, curl, jq and python3; without them it prints "SKIP: ..."
# and exits 77. Real time: waits poll for log lines and answers up to generous limits.
#
# usage: auto_update.sh <zovuduv> <zovuduv linked as 0.30.23> <sign_proposal>
set -u -o pipefail

old_bin=$(readlink -f "${1:?usage: auto_update.sh <zovuduv> <next version> <sign_proposal>}")
next_bin=$(readlink -f "${2:?usage}")
signer=$(readlink -f "${3:?usage}")
here=$(dirname "$(readlink -f "$0")")
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns="zvau$run_id"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
founder_seed=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20
other_seed=2f2e2d2c2b2a292827262524232221201f1e1d1c1b1a19181716151413121110
api="http://127.0.0.1:18080"
tmp=""
seed_pid=""
super_pid=""

t0=$(date +%s)
now() { date +%s; }
say() { printf '[%4d s] %s\n' "$(($(now) - t0))" "$*"; }

# --- clean-up -----------------------------------------------------------------------------

stop_supervisor() {
  [ -n "$super_pid" ] || return 0
  touch "$tmp/stop"
  local p
  p=$(cat "$tmp/node.pid" 2>/dev/null)
  [ -n "$p" ] && kill -TERM "$p" 2>/dev/null
  for _ in $(seq 1 300); do
    kill -0 "$super_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$super_pid" 2>/dev/null
  [ -n "$p" ] && kill -KILL "$p" 2>/dev/null
  wait "$super_pid" 2>/dev/null
  super_pid=""
  rm -f "$tmp/stop"
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_supervisor
  if [ -n "$seed_pid" ]; then
    kill -TERM "$seed_pid" 2>/dev/null
    wait "$seed_pid" 2>/dev/null
  fi
  ip netns del "$ns" 2>/dev/null
  local left=""
  ip netns list 2>/dev/null | grep -q "^$ns\b" && left+=" namespace"
  if [ -n "$tmp" ]; then
    rm -rf "$tmp"
    [ -e "$tmp" ] && left+=" temp-folder"
  fi
  if [ -n "$left" ]; then
    echo "FAIL: left behind:$left"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted in case $case_name"; exit 130' INT TERM

case_name="setup"
fail() {
  echo "FAIL in case $case_name: $*"
  echo "--- exits: $(tr '\n' ' ' <"$tmp/exits" 2>/dev/null)"
  echo "--- last lines of the node's log"
  tail -n 60 "$data/logs/zovuduv.log" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g'
  echo "--- seed requests"
  tail -n 20 "$tmp/seed/requests.log" 2>/dev/null
  exit 1
}

# Runs the command every second until it succeeds; fails after `limit` seconds.
within() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(($(now) + limit))
  while :; do
    "$@" && return 0
    [ "$(now)" -ge "$deadline" ] && fail "$what: not within $limit s"
    sleep 1
  done
}

# --- the node under its supervisor ----------------------------------------------------------

in_ns() { ip netns exec "$ns" "$@"; }
call() { in_ns curl -sS -m 20 -H "X-API-Key: $api_key" "$@"; }
version_of_node() { call "$api/api/version" 2>/dev/null | jq -r '.version' 2>/dev/null; }
node_reports() { [ "$(version_of_node)" = "$1" ]; }

log_size() { stat -c %s "$data/logs/zovuduv.log" 2>/dev/null || echo 0; }
# The node's log from byte `from` on, colours stripped.
log_from() { tail -c +"$(($1 + 1))" "$data/logs/zovuduv.log" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g'; }
logged_since() { log_from "$1" | grep -qF -- "$2"; }

# Restarts the program whenever it ends, until $tmp/stop exists; each exit code is appended
# to $tmp/exits and each start's time to $tmp/starts.
supervise() {
  while [ ! -e "$tmp/stop" ]; do
    date +%s >>"$tmp/starts"
    ip netns exec "$ns" env INVOCATION_ID="$run_id$(date +%s%N)" \
      ZOVUDUV_SYSTEMD_UNIT_DIR="$tmp/units" ZOVUDUV_FOUNDER_PUBKEY="$founder_key" \
      ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS=127.0.0.2 ZOVUDUV_API_KEY="$api_key" \
      ZOVUDUV_WALLET_PASSWORD="Update-Test-$run_id" \
      "$program" -data "$data" -port 18080 -no-browser >>"$tmp/node.out" 2>&1 </dev/null &
    echo $! >"$tmp/node.pid"
    wait $!
    echo $? >>"$tmp/exits"
    [ -e "$tmp/stop" ] || sleep 1  # RestartSec
  done
}

start_supervisor() {
  supervise &
  super_pid=$!
}

exits() { tr '\n' ' ' <"$tmp/exits" 2>/dev/null | sed 's/ $//'; }

# The seed offers the proposal in file $1 of $tmp and serves the program file $2.
seed_offers() {
  jq -c '{has_proposal: true, proposal: .}' "$tmp/$1" >"$tmp/seed/latest.tmp" &&
    mv "$tmp/seed/latest.tmp" "$tmp/seed/latest-proposal.json" || fail "cannot write the offer"
  echo "$2" >"$tmp/seed/path.tmp" && mv "$tmp/seed/path.tmp" "$tmp/seed/program-path" ||
    fail "cannot write the served file's path"
}

create_validator() {
  local out
  out=$(call -X POST -H 'Content-Type: application/json' --data '{}' "$api/api/nodes/create")
  jq -e '.success == true' <<<"$out" >/dev/null 2>&1
}
# How often the seed was asked for `what` (a path).
asked() { grep -c -- "$1" "$tmp/seed/requests.log" 2>/dev/null || echo 0; }
asked_more() { [ "$(asked "$1")" -gt "$2" ]; }

nothing_staged() {
  [ -z "$(find "$data/updates" -maxdepth 1 -type f 2>/dev/null)" ]
}

# --- preconditions and setup --------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || { echo "SKIP: network namespaces not available: not root"; exit 77; }
for tool in ip curl jq python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
tmp=$(mktemp -d /tmp/zovuduv-update.XXXXXX)
data="$tmp/tampered-data"
program="$tmp/bin/zovuduv"
mkdir -p "$tmp/bin" "$tmp/units" "$tmp/seed" && : >"$tmp/exits"
ip netns add "$ns" 2>/dev/null || { echo "SKIP: network namespaces not available"; exit 77; }
# A multicast-capable interface beside loopback: the node's local discovery needs one.
ip -n "$ns" link set lo up &&
  ip -n "$ns" link add eth0 type veth peer name eth1 &&
  ip -n "$ns" addr add 198.18.7.1/24 dev eth0 &&
  ip -n "$ns" link set eth1 up &&
  ip -n "$ns" link set eth0 up || fail "namespace setup"
# Stripped copies, as releases ship them: the update holds several copies of the file at once.
copy_program() { if command -v strip >/dev/null; then strip -o "$2" "$1"; else cp "$1" "$2"; fi; }
copy_program "$old_bin" "$program" && copy_program "$next_bin" "$tmp/next" ||
  fail "copying the programs"
old_hash=$(sha256sum <"$program" | cut -d' ' -f1)
next_hash=$(sha256sum <"$tmp/next" | cut -d' ' -f1)
hash_of() { sha256sum <"$1" 2>/dev/null | cut -d' ' -f1; }

founder_key=$("$signer" pubkey "$founder_seed") || fail "signer"
"$signer" sign "$founder_seed" 0.30.23 "$tmp/next" >"$tmp/good.json" &&
  "$signer" sign "$founder_seed" 0.30.22 "$program" >"$tmp/current.json" &&
  "$signer" sign "$other_seed" 0.30.23 "$tmp/next" >"$tmp/foreign.json" &&
  "$signer" sign "$other_seed" 0.30.24 "$tmp/next" >"$tmp/foreign-newer.json" || fail "signing"

# The unit as the service installation writes it: the program started under systemd.
cat >"$tmp/units/zovuduv.service" <<EOF
[Unit]
Description=Zovuduv Blockchain Node

[Service]
ExecStart="$program" "-port" "18080" "-data" "$tmp/data"
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
EOF

echo "0.30.23" >"$tmp/seed/version"
ip netns exec "$ns" python3 "$here/fake_seed.py" 127.0.0.2 8080 "$tmp/seed" 2>>"$tmp/seed/stderr" &
seed_pid=$!
within 20 "fake seed listening" test -e "$tmp/seed/listening"

# --- case: tampered -------------------------------------------------------------------------
case_name="tampered"
say "case $case_name"
touch "$tmp/seed/tamper"
seed_offers good.json "$tmp/next"
mark=$(log_size)
start_supervisor
within 60 "node answers" node_reports 0.30.22
for i in 1 2 3; do
  within 60 "validator $i created" create_validator
done
within 300 "the hash mismatch logged" logged_since "$mark" \
  "Hash-Mismatch von http://127.0.0.2:8080/api/update/serve-binary"
within 120 "the failed cascade logged" logged_since "$mark" "Alle Download-Quellen fehlgeschlagen"
nothing_staged || fail "staged: $(find "$data/updates" -maxdepth 1 -type f)"
[ -z "$(exits)" ] || fail "the node ended: exits $(exits)"
node_reports 0.30.22 || fail "the node does not answer 0.30.22"
[ "$(hash_of "$program")" = "$old_hash" ] || fail "the program file changed"
[ -e "$program.backup" ] && fail "a .backup exists"
say "case $case_name passed"

# --- case: good -----------------------------------------------------------------------------
case_name="good"
say "case $case_name"
# A fresh folder: the first one holds the proposal, which its nodes would hand each other
# at the next start before the periodic pass comes.
stop_supervisor
: >"$tmp/exits"
rm -f "$tmp/seed/tamper"
seed_offers good.json "$tmp/next"
data="$tmp/data"
mark=0
start_supervisor
within 60 "node answers" node_reports 0.30.22
for i in 1 2 3; do
  within 60 "validator $i created" create_validator
done
within 120 "the periodic pass takes the proposal" logged_since "$mark" \
  "Neuere Version v0.30.23 bei Peer http://127.0.0.2:8080 (Proposal) — starte Auto-Update"
within 400 "the exit into the update" grep -qx 42 "$tmp/exits"
logged_since "$mark" "Quorum OK (3 Validatoren online >= 3 minimum)" || fail "no quorum check"
logged_since "$mark" "systemd: Dienst erkannt, beende Prozess (systemd startet neu)" ||
  fail "the restart did not leave the start to the service manager"
within 120 "the restarted node reports 0.30.23" node_reports 0.30.23
[ "$(exits)" = 42 ] || fail "exits: $(exits) (want one 42)"
[ "$(hash_of "$program")" = "$next_hash" ] || fail "the program file is not the signed one"
[ "$(hash_of "$program.backup")" = "$old_hash" ] || fail ".backup is not the old program"
[ -e "$data/.graceful_exit" ] && fail "the restart marker was not taken"
[ -s "$data/startup_times.json" ] && fail "the start was counted: $(cat "$data/startup_times.json")"
say "case $case_name passed"

# --- case: replay ---------------------------------------------------------------------------
# The next periodic pass comes 300 s after the first; a restart of the supervised node brings
# the first one (30 s after the start) sooner.
case_name="replay"
say "case $case_name"
mark=$(log_size)
downloads=$(asked serve-binary)
# The last offer is newer than the running program: only its signature keeps it out.
for offer in current.json foreign.json foreign-newer.json; do
  seed_offers "$offer" "$tmp/next"
  stop_supervisor
  : >"$tmp/exits"
  asks=$(asked latest-proposal)
  start_supervisor
  within 60 "node answers" node_reports 0.30.23
  within 120 "the seed asked for $offer" asked_more latest-proposal "$asks"
done
[ -z "$(exits)" ] || fail "the node ended: exits $(exits)"
# The stop waits for the node's tasks, so the last pass has ended when the log is read.
stop_supervisor
log_from "$mark" | grep -F "Neuere Version v" && fail "a replayed proposal was taken"
log_from "$mark" | grep -F "Kaskadiertes" && fail "a cascade started"
[ "$(asked serve-binary)" -eq "$downloads" ] || fail "the node fetched a program file again"
[ "$(hash_of "$program")" = "$next_hash" ] || fail "the program file changed"
[ "$(hash_of "$program.backup")" = "$old_hash" ] || fail ".backup changed"
nothing_staged || fail "staged: $(find "$data/updates" -maxdepth 1 -type f)"
say "case $case_name passed"

say "all cases passed in $(($(now) - t0)) s"
