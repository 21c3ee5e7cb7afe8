#!/usr/bin/env bash
# The start-up sync of a fresh process: a seed starts on a data folder prepared with a chain of
# more than 500 blocks, a second process starts on an empty folder; within 3 minutes the
# second one's /api/network/height reaches the seed's, and its sync_reference.log holds the
# memo line of its start-up pipeline ("bootstrap_verify").
#
# The hosts are network namespaces made here, as in three_nodes.sh: the seed (198.18.0.1), the
# syncer (198.18.0.2) and a client host (198.18.0.10) on a bridge inside a "switch" namespace.
# Both processes run in mode "controlled" with both hosts as seed hosts, so the syncer makes its
# validators on its empty folder as a fresh seed host does, and finds the other host as its
# seed.
#
# Needs root (CAP_NET_ADMIN) and iproute2, curl and jq; without namespaces the test prints
# "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: startup_sync.sh <zovuduv binary> <make_fixture_chain binary>
set -u -o pipefail

bin=$(readlink -f "${1:?usage: startup_sync.sh <zovuduv binary> <make_fixture_chain binary>}")
make_chain=$(readlink -f "${2:?usage: startup_sync.sh <zovuduv binary> <make_fixture_chain binary>}")
fixture_blocks=600
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvs$run_id"
switch="$prefix-sw"
client="$prefix-cl"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
wallet_password="Netz-Test-$run_id"
seed_hosts="198.18.0.1,198.18.0.2"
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
  for h in 1 2 10; do
    if [ "$h" -eq 10 ]; then ns=$client; else ns="$prefix-n$h"; fi
    ip netns add "$ns" || return 1
    ip -n "$ns" link add eth0 type veth peer name "p$h" netns "$switch" || return 1
    ip -n "$switch" link set "p$h" master br0 up || return 1
    ip -n "$ns" addr add "198.18.0.$h/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up || return 1
    ip -n "$ns" link set lo up || return 1
  done
}

node_env() {
  echo ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seed_hosts" \
    ZOVUDUV_API_KEY="$api_key" ZOVUDUV_WALLET_PASSWORD="$wallet_password"
}

start_node() {
  local h=$1
  mkdir -p "$(data_of "$h")"
  # shellcheck disable=SC2046
  (cd "$(data_of "$h")" && exec ip netns exec "$prefix-n$h" env $(node_env) "$bin" \
    -data "$(data_of "$h")" >>"$tmp/n$h.out" 2>&1) &
  pid[$h]=$!
}

synced() {
  local seed syncer
  seed=$(height 1)
  syncer=$(height 2)
  [ "$seed" -gt "$fixture_blocks" ] && [ "$syncer" -ge "$seed" ]
}

memo_written() { grep -q "bootstrap_verify" "$(data_of 2)/sync_reference.log" 2>/dev/null; }

[ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
[ -x "$make_chain" ] || { echo "FAIL: no fixture maker at $make_chain"; exit 1; }
for tool in ip curl jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if ! err=$(ip netns add "$switch" 2>&1); then skip "ip netns add: $err"; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-sync.XXXXXX")
make_hosts || fail "the hosts could not be made"

mkdir -p "$(data_of 1)"
# shellcheck disable=SC2046
made=$(ip netns exec "$prefix-n1" env $(node_env) "$make_chain" "$(data_of 1)" \
  "$fixture_blocks" 2>"$tmp/fixture.err") || fail "fixture chain: $(cat "$tmp/fixture.err")"
say "fixture chain of $made blocks"

start_node 1
deadline=$(($(now) + 60))
until [ "$(height 1)" -gt "$fixture_blocks" ]; do
  [ "$(now)" -lt "$deadline" ] || fail "the seed does not serve its chain within 60 s"
  sleep 1
done
say "seed at height $(height 1)"

start_node 2
started=$(now)
until synced && memo_written; do
  [ $(($(now) - started)) -lt 180 ] || fail "the syncer is not at the seed's height with its memo within 180 s"
  sleep 2
done
block_hash() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null | jq -r '.hash' 2>/dev/null; }
want=$(block_hash 1 "$fixture_blocks")
[ -n "$want" ] && [ "$want" != null ] || fail "the seed has no block $fixture_blocks"
[ "$(block_hash 2 "$fixture_blocks")" = "$want" ] || fail "block $fixture_blocks differs on the syncer"
say "syncer at height $(height 2) (seed $(height 1)) after $(($(now) - started)) s: $(grep bootstrap_verify "$(data_of 2)/sync_reference.log" | tail -n 1)"
say "passed"
