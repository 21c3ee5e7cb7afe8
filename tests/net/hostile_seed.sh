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
here=$(dirname "$(readlink -f "$0")")
net_tag=zvh
hosts="1 2 3"
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"

# The honest node is its own only seed; the victim knows the hostile seed and itself.
node_env() {
  local seeds=198.18.0.1
  [ "$1" -eq 2 ] && seeds=198.18.0.3,198.18.0.2
  echo ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seeds" \
    ZOVUDUV_API_KEY="$api_key" ZOVUDUV_WALLET_PASSWORD="$wallet_password"
}

block_of() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null; }

need_program "$bin" program
need_program "$make_chain" "fixture maker"
open_hosts hostile python3 cmp
make_fixture "$fixture_blocks"

start_node 1
await_chain "the honest node" "honest node"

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
