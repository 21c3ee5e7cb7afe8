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
net_tag=zvs
seed_hosts="198.18.0.1,198.18.0.2"
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

synced() {
  local seed syncer
  seed=$(height 1)
  syncer=$(height 2)
  [ "$seed" -gt "$fixture_blocks" ] && [ "$syncer" -ge "$seed" ]
}

memo_written() { grep -q "bootstrap_verify" "$(data_of 2)/sync_reference.log" 2>/dev/null; }

need_program "$bin" program
need_program "$make_chain" "fixture maker"
open_hosts sync
make_fixture "$fixture_blocks"

start_node 1
await_chain "the seed" "seed"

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
