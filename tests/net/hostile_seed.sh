#!/usr/bin/env bash
# A fresh node whose seed list names a hostile seed keeps its own chain and files: the hostile
# seed (tests/net/hostile_seed.py, 198.18.0.3) stands in front of an honest node on a prepared
# chain (198.18.0.1) and forwards its genuine blocks with every coinbase raised under the old
# hashes, its snapshot with a raised balance, random bytes as its block database and a claimed
# height of 20,000. After 90 s the victim (198.18.0.2) stores no altered block (every block it
# holds at a sampled height is the honest one, coinbase and all), its blocks.db is not the
# seed's random file and it never reports a downloaded block database.
#
# The hosts are network namespaces made here, as in startup_sync.sh, with a client host
# (198.18.0.10) on a bridge inside a "switch" namespace.
#
# Needs root (CAP_NET_ADMIN) and iproute2, curl and jq; without namespaces the test prints
# "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: hostile_seed.sh <zovuduv binary> <make_fixture_chain binary>
set -u -o pipefail

bin=$(readlink -f "${1:?usage: hostile_seed.sh <zovuduv binary> <make_fixture_chain binary>}")
make_chain=$(readlink -f "${2:?usage: hostile_seed.sh <zovuduv binary> <make_fixture_chain binary>}")
fixture_blocks=300
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvh$run_id"
switch="$prefix-sw"
client="$prefix-cl"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
wallet_password="Netz-Test-$run_id"
here=$(dirname "$(readlink -f "$0")")
tmp=""
declare -A pid=()
t0=$(date +%s)

now() { date +%s; }
say() { printf '[%4d s] %s\n' "$(($(now) - t0))" "$*"; }
strip_colour() { sed 's/\x1b\[[0-9;]*m//g'; }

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
trap 'echo "interrupted"; exit 130' INT TERM

skip() {
  echo "SKIP: network namespaces not available: $1"
  exit 77
}

data_of() { echo "$tmp/h$1/n$1"; }

fail() {
  echo "FAIL: $*"
  for h in 1 2; do echo "host $h: height $(height "$h")"; done
  for h in 1 2; do
    echo "--- host $h: sync_reference.log"
    cat "$(data_of "$h")/sync_reference.log" 2>/dev/null
    echo "--- host $h: last lines of logs/zovuduv.log"
    tail -n 40 "$(data_of "$h")/logs/zovuduv.log" 2>/dev/null | strip_colour
  done
  exit 1
}

api() {
  local h=$1 path=$2
  shift 2
  ip netns exec "$client" curl -sS -m 10 -H "X-API-Key: $api_key" "$@" \
    "http://198.18.0.$h:8080$path"
}

height() { api "$1" /api/network/height 2>/dev/null | jq -er '.height' 2>/dev/null || echo 0; }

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

# The honest node is its own only seed; the victim knows the hostile seed and itself.
node_env() {
  local seeds=198.18.0.1
  [ "$1" -eq 2 ] && seeds=198.18.0.3,198.18.0.2
  echo ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seeds" \
    ZOVUDUV_API_KEY="$api_key" ZOVUDUV_WALLET_PASSWORD="$wallet_password"
}

start_node() {
  local h=$1
  mkdir -p "$(data_of "$h")"
  # shellcheck disable=SC2046
  (cd "$(data_of "$h")" && exec ip netns exec "$prefix-n$h" env $(node_env "$h") "$bin" \
    -data "$(data_of "$h")" >>"$tmp/n$h.out" 2>&1) &
  pid[$h]=$!
}

block_of() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null; }

[ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
[ -x "$make_chain" ] || { echo "FAIL: no fixture maker at $make_chain"; exit 1; }
for tool in ip curl jq python3 cmp; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if ! err=$(ip netns add "$switch" 2>&1); then skip "ip netns add: $err"; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-hostile.XXXXXX")
make_hosts || fail "the hosts could not be made"

mkdir -p "$(data_of 1)"
# shellcheck disable=SC2046
made=$(ip netns exec "$prefix-n1" env $(node_env 1) "$make_chain" "$(data_of 1)" \
  "$fixture_blocks" 2>"$tmp/fixture.err") || fail "fixture chain: $(cat "$tmp/fixture.err")"
say "fixture chain of $made blocks"

start_node 1
deadline=$(($(now) + 60))
until [ "$(height 1)" -gt "$fixture_blocks" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "the honest node does not serve its chain within 60 s"
  sleep 1
done
say "honest node at height $(height 1)"

mkdir -p "$tmp/hostile"
ip netns exec "$prefix-n3" python3 "$here/hostile_seed.py" 198.18.0.3 8080 \
  http://198.18.0.1:8080 "$tmp/hostile" >>"$tmp/hostile.out" 2>&1 &
pid[3]=$!
deadline=$(($(now) + 20))
until [ -e "$tmp/hostile/listening" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "the hostile seed does not listen within 20 s"
  sleep 0.2
done

start_node 2
started=$(now)
until [ $(($(now) - started)) -ge 90 ]; do
  kill -0 "${pid[2]}" 2>/dev/null || fail "the victim ended"
  sleep 3
done
asked=$(wc -l <"$tmp/hostile/requests.log" 2>/dev/null || echo 0)
say "victim at height $(height 2) after 90 s; the hostile seed answered $asked requests"
[ "$asked" -gt 0 ] || fail "the victim never asked the hostile seed"

victim_db="$(data_of 2)/blocks.db"
if [ -e "$victim_db" ] && cmp -s "$victim_db" "$tmp/hostile/random.db"; then
  fail "the victim's blocks.db is the hostile seed's random file"
fi
if grep -qa "blocks.db heruntergeladen" "$tmp/n2.out" "$(data_of 2)"/logs/*.log 2>/dev/null; then
  fail "the victim reports a downloaded block database"
fi
checked=0
for h in $(seq 1 25 "$fixture_blocks"); do
  mine=$(block_of 2 "$h" | jq -c '[.hash, ([.transactions[]? | select(.type == "coinbase") | .amount])]' 2>/dev/null)
  [ -n "$mine" ] && [ "$(echo "$mine" | jq -r '.[0]')" != null ] || continue
  honest=$(block_of 1 "$h" | jq -c '[.hash, ([.transactions[]? | select(.type == "coinbase") | .amount])]' 2>/dev/null)
  if [ "$(echo "$mine" | jq -r '.[0]')" = "$(echo "$honest" | jq -r '.[0]')" ]; then
    [ "$mine" = "$honest" ] || fail "block $h: the victim holds $mine, the honest node $honest"
    checked=$((checked + 1))
  fi
done
say "sampled blocks of the honest chain on the victim: $checked, all genuine"
say "passed"
