#!/usr/bin/env bash
# Three node processes, each on a host of its own, find each other through their seed lists,
# produce one chain in 30-second slots, carry a transfer into every chain, survive a killed node
# that restarts and catches up, and agree on the ledger state.
#
# The hosts are network namespaces made here: three node hosts (198.18.0.1-3) and one client
# host (198.18.0.10), each joined by a veth pair to a bridge inside a fifth "switch" namespace.
# The addresses exist only inside the namespaces, so the machine's own network is never
# touched. Each node runs the program with its defaults (API 8080, P2P 4001) on a fresh data
# folder, as an operator would start it.
#
# Needs root (CAP_NET_ADMIN) and iproute2, curl and jq; without namespaces the test prints
# "SKIP: ..." and exits 77. Everything it made is removed on every way out and checked at the
# end.
#
# usage: three_nodes.sh <zovuduv binary>
set -u -o pipefail

bin=$(readlink -f "${1:?usage: three_nodes.sh <zovuduv binary>}")
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvn$run_id"  # every namespace of this run starts with it
switch="$prefix-sw"
client="$prefix-cl"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
wallet_password="Netz-Test-$run_id"
seed_hosts="198.18.0.1,198.18.0.2,198.18.0.3"
tmp=""
declare -A pid=()  # node host number -> process id

t0=$(date +%s)
step_name="setup"
step_start=$t0

now() { date +%s; }
say() { printf '[%4d s] %s\n' "$(($(now) - t0))" "$*"; }
strip_colour() { sed 's/\x1b\[[0-9;]*m//g'; }

# --- clean-up -----------------------------------------------------------------------------

stop_node() {
  local h=$1 p=${pid[$1]:-}
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    kill -TERM "$p" 2>/dev/null
    for _ in $(seq 1 150); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null
  fi
  wait "$p" 2>/dev/null
  unset "pid[$h]"
  return 0
}

our_namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-"; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local pids=("${pid[@]}")
  for h in "${!pid[@]}"; do stop_node "$h"; done
  for ns in $(our_namespaces); do ip netns del "$ns" 2>/dev/null; done
  [ -n "$tmp" ] && rm -rf "$tmp"
  local left=""
  [ -n "$(our_namespaces)" ] && left+=" namespaces"
  ip -o link show 2>/dev/null | grep -q "$prefix" && left+=" veth-pairs"
  [ -n "$tmp" ] && [ -e "$tmp" ] && left+=" temp-folder"
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left+=" process-$p"; done
  if [ -n "$left" ]; then
    echo "FAIL: left behind:$left"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted in step $step_name"; exit 130' INT TERM

skip() {
  echo "SKIP: network namespaces not available: $1"
  exit 77
}

# --- steps and failures -------------------------------------------------------------------

step() {
  step_name=$1
  step_start=$(now)
  say "step $step_name"
}

step_passed() { say "step $step_name passed in $(($(now) - step_start)) s"; }

fail() {
  echo "FAIL in step $step_name: $*"
  for h in 1 2 3; do echo "node $h: height $(height "$h")"; done
  for h in 1 2 3; do
    echo "--- node $h: last lines of logs/zovuduv.log"
    tail -n 40 "$(data_of "$h")/logs/zovuduv.log" 2>/dev/null | strip_colour
  done
  exit 1
}

# Runs the command every 2 s until it succeeds; fails the step after `limit` seconds.
within() {
  local limit=$1 what=$2
  shift 2
  within_quiet "$limit" "$@" || fail "$what: not within $limit s"
}

# The same without failing: returns 1 after `limit` seconds.
within_quiet() {
  local limit=$1
  shift
  local deadline=$(($(now) + limit))
  for _ in $(seq 1 $((limit / 2 + 1))); do
    "$@" && return 0
    [ "$(now)" -ge "$deadline" ] && break
    sleep 2
  done
  return 1
}

# --- the client ---------------------------------------------------------------------------

# api HOST PATH [curl options...]: the answer body of the node on host HOST.
api() {
  local h=$1 path=$2
  shift 2
  ip netns exec "$client" curl -sS -m 30 -H "X-API-Key: $api_key" "$@" \
    "http://198.18.0.$h:8080$path"
}

api_post() {
  local h=$1 path=$2 body=$3
  api "$h" "$path" -X POST -H 'Content-Type: application/json' --data-binary "$body"
}

height() { api "$1" /api/network/height 2>/dev/null | jq -er '.height' 2>/dev/null || echo 0; }

# --- hosts and nodes ----------------------------------------------------------------------

make_hosts() {
  ip -n "$switch" link add br0 type bridge || return 1
  ip -n "$switch" link set br0 up || return 1
  local h ns
  for h in 1 2 3 10; do
    if [ "$h" -eq 10 ]; then ns=$client; else ns="$prefix-n$h"; fi
    ip netns add "$ns" || return 1
    ip -n "$ns" link add eth0 type veth peer name "p$h" netns "$switch" || return 1
    ip -n "$switch" link set "p$h" master br0 up || return 1
    ip -n "$ns" addr add "198.18.0.$h/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up || return 1
    ip -n "$ns" link set lo up || return 1
  done
}

# Each host's data folder sits in a folder of its own, as on separate machines: the program
# keeps its wallet vault beside the data folder, which hosts must not share.
data_of() { echo "$tmp/h$1/n$1"; }

start_node() {
  local h=$1
  mkdir -p "$(data_of "$h")"
  (cd "$(data_of "$h")" && exec ip netns exec "$prefix-n$h" env \
    ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seed_hosts" ZOVUDUV_API_KEY="$api_key" \
    ZOVUDUV_WALLET_PASSWORD="$wallet_password" "$bin" -data "$(data_of "$h")" \
    >>"$tmp/n$h.out" 2>&1) &
  pid[$h]=$!
}

# --- checks -------------------------------------------------------------------------------

all_answer_version() {
  local h
  for h in 1 2 3; do
    [ "$(api "$h" /api/version 2>/dev/null | jq -r '.version' 2>/dev/null)" != "" ] || return 1
    [ "$(api "$h" /api/version 2>/dev/null | jq -r '.version')" != "null" ] || return 1
  done
}

# Each node lists its three validators, and the nine are distinct.
validators_listed() {
  local h all=""
  for h in 1 2 3; do
    local v
    v=$(api "$h" /api/v2/validators 2>/dev/null) || return 1
    [ "$(jq -r 'length' <<<"$v" 2>/dev/null)" = 3 ] || return 1
    all+=$(jq -r '.[]' <<<"$v")$'\n'
  done
  [ "$(sort -u <<<"$all" | grep -c .)" = 9 ]
}

# Each node's seed list names its own nodes by addresses another host can dial: never the
# unspecified 0.0.0.0 it listens on, which would lead a dialler back to itself.
seed_lists_dialable() {
  local h
  for h in 1 2 3; do
    local list
    list=$(api "$h" /api/network/seed-peers 2>/dev/null) || return 1
    jq -e --arg own "/ip4/198.18.0.$h/" \
      '(.peers | length) > 0 and all(.peers[].multiaddr; startswith("/ip4/0.") | not) and
       any(.peers[].multiaddr; startswith($own))' <<<"$list" >/dev/null 2>&1 || return 1
  done
}

# Each seed's peer registry holds the addresses the two other hosts registered there (their
# self-registration push; the register-peer route is open once a dashboard password exists,
# which the wallet password sets up at start).
registries_list_each_other() {
  local h o
  for h in 1 2 3; do
    local f="$(data_of "$h")/peer_registry.json"
    [ -s "$f" ] || return 1
    for o in 1 2 3; do
      [ "$o" = "$h" ] && continue
      jq -e --arg ip "/ip4/198.18.0.$o/" 'any(.[].multiaddr; startswith($ip))' "$f" \
        >/dev/null 2>&1 || return 1
    done
  done
}

all_at_least() {
  local h
  for h in 1 2 3; do [ "$(height "$h")" -ge "$1" ] || return 1; done
}

lowest_height() {
  local h low=""
  for h in 1 2 3; do
    local x
    x=$(height "$h")
    if [ -z "$low" ] || [ "$x" -lt "$low" ]; then low=$x; fi
  done
  echo "$low"
}

# FIELD of block INDEX on host HOST.
block_field() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null | jq -r ".$3" 2>/dev/null; }

same_blocks_up_to() {
  local top=$1 i h
  for i in $(seq 1 "$top"); do
    local want
    want=$(block_field 1 "$i" hash)
    [ -n "$want" ] && [ "$want" != null ] || fail "node 1 has no block $i"
    for h in 2 3; do
      [ "$(block_field "$h" "$i" hash)" = "$want" ] || fail "block $i differs on node $h"
    done
  done
}

# "HOST NAME ADDRESS" of a local wallet holding at least `min` ZIVI, or nothing.
find_funded_wallet() {
  local min=$1 h
  for h in 1 2 3; do
    local line
    line=$(api "$h" /api/wallet/list 2>/dev/null |
      jq -r --argjson min "$min" \
        '[.wallets[] | select(.type=="node" and .balance_zivi >= $min)][0] |
         select(. != null) | "\(.node_name) \(.address)"' 2>/dev/null)
    if [ -n "$line" ]; then
      echo "$h $line"
      return 0
    fi
  done
  return 1
}

# "INDEX HASH" of the block holding transaction TX on host HOST, or nothing.
tx_block() {
  api "$1" "/api/blockchain/blocks?from=0&limit=5000" 2>/dev/null |
    jq -r --arg tx "$2" \
      '[.[] | select(any(.transactions[]?; .hash == $tx))][0] | select(. != null) |
       "\(.index) \(.hash)"' 2>/dev/null
}

tx_in_every_chain() {
  local tx=$1 h first=""
  for h in 1 2 3; do
    local b
    b=$(tx_block "$h" "$tx")
    [ -n "$b" ] || return 1
    if [ -z "$first" ]; then first=$b; elif [ "$b" != "$first" ]; then
      fail "transaction $tx is in block '$first' on node 1 but '$b' on node $h"
    fi
  done
  say "transaction in block ${first% *} on all three"
}

history_shows() {
  local address=$1 tx=$2 h
  for h in 1 2 3; do
    api "$h" "/api/wallet/history?address=$address" 2>/dev/null |
      jq -e --arg tx "$tx" 'any(.transactions[]?; .tx_hash == $tx)' >/dev/null 2>&1 || return 1
  done
}

survivors_above() {
  [ "$(height 1)" -gt "$1" ] && [ "$(height 3)" -gt "$1" ]
}

caught_up() {
  local h1 h3 h2
  h1=$(height 1)
  h3=$(height 3)
  h2=$(height 2)
  [ "$h2" -gt 0 ] && [ "$h2" -ge "$h1" ] && [ "$h2" -ge "$h3" ]
}

# The three report one height and one state hash at the same moment.
same_state_hash() {
  local h s=() hs=()
  for h in 1 2 3; do
    local st
    st=$(api "$h" /api/mining/status 2>/dev/null) || return 1
    hs+=("$(jq -r '.highest_block' <<<"$st" 2>/dev/null)")
    s+=("$(jq -r '.state_hash' <<<"$st" 2>/dev/null)")
  done
  [ "${hs[0]}" = "${hs[1]}" ] && [ "${hs[1]}" = "${hs[2]}" ] || return 1
  [ -n "${s[0]}" ] && [ "${s[0]}" != null ] || return 1
  if [ "${s[0]}" != "${s[1]}" ] || [ "${s[1]}" != "${s[2]}" ]; then
    fail "at height ${hs[0]} the state hashes differ: ${s[*]}"
  fi
  say "height ${hs[0]}: one state hash ${s[0]:0:16}..."
}

# --- the run ------------------------------------------------------------------------------

[ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
for tool in ip curl jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if ! err=$(ip netns add "$switch" 2>&1); then skip "ip netns add: $err"; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-net.XXXXXX")
make_hosts || fail "the hosts could not be made"
for h in 1 2 3; do start_node "$h"; done
say "nodes started (pids ${pid[*]})"

step "1: every node answers and lists its three validators"
within 60 "a node does not answer /api/version" all_answer_version
within 30 "a node does not list its three validators" validators_listed
within 30 "a seed list names an address no other host can dial" seed_lists_dialable
step_passed

step "2: every node reaches height 3 on one chain"
within 180 "a node is below height 3" all_at_least 3
same_blocks_up_to $(($(lowest_height) - 1))
within 60 "a seed's peer registry lacks another host's addresses" registries_list_each_other
step_passed

step "3: a transfer reaches every chain"
fee_and_amount=2000000  # ZIVI: the 0.01 sent and more than its fee
for h in 1 2 3; do
  api_post "$h" /api/auth/wallet-setup "{\"password\":\"$wallet_password\"}" >/dev/null ||
    fail "wallet setup on node $h"
done
funded=""
if ! within_quiet 90 eval 'funded=$(find_funded_wallet $fee_and_amount)'; then
  fail "no local wallet holds coins within 90 s; node 1 lists: $(api 1 /api/wallet/list | head -c 600)"
fi
read -r from_host from_node from_address <<<"$funded"
to_host=$((from_host % 3 + 1))
to_address=$(api "$to_host" /api/wallet/list | jq -r '.wallets[0].address')
[ -n "$to_address" ] && [ "$to_address" != null ] || fail "node $to_host lists no wallet"
sent=$(api_post "$from_host" /api/wallet/send \
  "{\"node_name\":\"$from_node\",\"to\":\"$to_address\",\"amount\":0.01,\"password\":\"$wallet_password\"}")
tx=$(jq -r '.tx_hash // empty' <<<"$sent" 2>/dev/null)
[ -n "$tx" ] || fail "send from $from_address on node $from_host refused: $sent"
say "sent $tx from node $from_host to $to_address"
within 120 "the transfer is not in every chain" tx_in_every_chain "$tx"
within 20 "the recipient's history does not show the transfer" history_shows "$to_address" "$tx"
step_passed

step "4: a killed node restarts and catches up"
kill -KILL "${pid[2]}"
wait "${pid[2]}" 2>/dev/null
unset "pid[2]"
base=$(($(height 1) > $(height 3) ? $(height 1) : $(height 3)))
within 150 "nodes 1 and 3 add no block while node 2 is down" survivors_above "$base"
start_node 2
within 120 "node 2 does not reach the others' height" caught_up
step_passed

step "5: one block hash and state hash at a common height"
common=$(($(lowest_height) - 1))
for field in hash state_hash; do
  want=$(block_field 1 "$common" "$field")
  [ -n "$want" ] && [ "$want" != null ] || fail "node 1 has no $field at block $common"
  for h in 2 3; do
    [ "$(block_field "$h" "$common" "$field")" = "$want" ] || fail "$field of block $common differs on node $h"
  done
done
within 90 "the three never report one height at once" same_state_hash
step_passed

say "all steps passed"
