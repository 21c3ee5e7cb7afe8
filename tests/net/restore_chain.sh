#!/usr/bin/env bash
# The chain restores and the chain wipe as an operator runs them on a seed, each on real
# processes: a seed starts on a data folder prepared with a chain, a second seed syncs it from
# an empty folder. Once the first seed's chain backup is verified, the operator
#   1. deletes its blocks.db while it runs and restores the chain through
#      POST /api/backup/restore-chain;
#   2. stops it, damages blocks.db and runs `zovuduv restore-backup`, then starts it again;
#   3. wipes the chain of the second seed (per-node stores of its first run) through
#      POST /api/sync/wipe-chain.
# After each restore the seed serves every block it had, keeps producing, and agrees with the
# other seed on block and state hash; after the wipe the second seed starts from genesis, syncs
# back from the first and still serves every block after a restart. The seconds each restore
# and the re-sync took are printed.
#
# The hosts are network namespaces made here, as in startup_sync.sh. Needs root
# (CAP_NET_ADMIN) and iproute2, curl and jq; without namespaces the test prints "SKIP: ..." and
# exits 77. Everything it made is removed on every way out.
#
# usage: restore_chain.sh <zovuduv binary> <make_fixture_chain binary> [blocks]
set -u -o pipefail

bin=$(readlink -f "${1:?usage: restore_chain.sh <zovuduv binary> <make_fixture_chain binary>}")
make_chain=$(readlink -f "${2:?usage: restore_chain.sh <zovuduv binary> <make_fixture_chain binary>}")
fixture_blocks=${3:-120}
net_tag=zvr
seed_hosts="198.18.0.1,198.18.0.2"
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

ms() { date +%s%3N; }
# Seconds since the millisecond count $1, with three decimals.
since() { local d=$(($(ms) - $1)); printf '%d.%03d' $((d / 1000)) $((d % 1000)); }

log_of() { strip_colour <"$(data_of "$1")/logs/zovuduv.log" 2>/dev/null; }
logged() { log_of "$1" | grep -q "$2"; }
post() { api "$1" "$2" -X POST -H 'Content-Type: application/json' -d "${3:-{\}}"; }
block_hash() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null | jq -r '.hash // empty' 2>/dev/null; }
state_hash() { api "$1" "/api/blockchain/block?height=$2" 2>/dev/null | jq -r '.state_hash // empty' 2>/dev/null; }
restore_allowed() { api 1 /api/backup/status 2>/dev/null | jq -e '.restore_chain_allowed == true' >/dev/null 2>&1; }

# wait_for <seconds> <what> <command...>
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(($(now) + limit))
  until "$@"; do
    [ "$(now)" -lt "$deadline" ] || fail "$what within $limit s"
    sleep 0.25
  done
}

above() { [ "$(height "$1")" -gt "$2" ]; }
caught_up() { [ "$(height 1)" -ge "$1" ] && [ "$(height 2)" -ge "$1" ]; }

# Both seeds hold the same block and state hash at height $1.
agree_at() {
  local h=$1 a b
  a=$(block_hash 1 "$h")
  b=$(block_hash 2 "$h")
  [ -n "$a" ] && [ "$a" = "$b" ] && [ "$(state_hash 1 "$h")" = "$(state_hash 2 "$h")" ]
}

# After a restore: every block the seed had is served, it produces, and both seeds agree.
check_after_restore() {
  local label=$1 had=$2
  wait_for 180 "$label: the seed serving its $had blocks again" above 1 "$((had - 1))"
  for h in 0 $((had / 2)) $((had - 1)); do
    [ -n "$(block_hash 1 "$h")" ] || fail "$label: block $h is missing"
  done
  local next=$(($(height 1) + 2))
  wait_for 150 "$label: two new blocks on both seeds" caught_up "$next"
  wait_for 60 "$label: both seeds agreeing at block $((next - 1))" agree_at "$((next - 1))"
}

need_program "$bin" program
need_program "$make_chain" "fixture maker"
open_hosts restore
make_fixture "$fixture_blocks"

start_node 1
wait_for 90 "the seed serving its chain" above 1 "$fixture_blocks"
start_node 2
wait_for 240 "the second seed synced" caught_up "$(height 1)"
say "both seeds at height $(height 1)"
wait_for 240 "a verified chain backup on the seed" restore_allowed
say "chain backup verified: $(api 1 /api/backup/status | jq -c '{last_backup_height, verified_up_to_height}')"

# 1. blocks.db deleted under the running program, restored through the route.
had=$(height 1)
rm -f "$(data_of 1)/blocks.db"
started=$(ms)
post 1 /api/backup/restore-chain >"$tmp/restore.json" || fail "restore-chain: $(cat "$tmp/restore.json")"
wait_for 300 "the restore through the route" logged 1 'RESTORE-CHAIN: fertig'
say "restore through the route: $(since "$started") s — $(log_of 1 | grep -o 'RESTORE-CHAIN: fertig.*' | tail -n 1)"
log_of 1 | grep -q "RebindSharedBlockDB abgelehnt" && fail "a chain refused the restored store"
check_after_restore "route restore" "$had"
say "after the route restore: seed at $(height 1), second seed at $(height 2)"

# 2. blocks.db damaged on the stopped program, restored with restore-backup.
had=$(height 1)
stop_node 1
db="$(data_of 1)/blocks.db"
size=$(stat -c %s "$db")
dd if=/dev/urandom of="$db" bs=4096 count=4 seek=$((size / 8192)) conv=notrunc status=none
rm -f "$(data_of 1)/zovuduv.pid"
started=$(ms)
ip netns exec "$prefix-n1" "$bin" restore-backup --data-dir "$(data_of 1)" </dev/null \
  >"$tmp/restore-backup.out" 2>&1 || fail "restore-backup: $(tail -n 20 "$tmp/restore-backup.out")"
say "restore-backup: $(since "$started") s — $(grep -E 'Letzte Block-H' "$tmp/restore-backup.out")"
start_node 1
check_after_restore "restore-backup" "$had"
say "after restore-backup: seed at $(height 1), second seed at $(height 2)"

# 3. The chain of the second seed wiped through the route. It made its validators on an empty
# folder, so in this first run each keeps a store of its own in its node folder: the wipe must
# bind them all to the fresh store in the data folder. Back from genesis, it syncs from the
# first seed, and a restart finds every block.
[ -e "$(data_of 2)/blocks.db" ] && fail "the second seed already runs on a shared store"
target=$(height 1)
started=$(ms)
post 2 /api/sync/wipe-chain '{"confirm":"WIPE_CHAIN_ONLY"}' >"$tmp/wipe.json" || fail "wipe-chain: $(cat "$tmp/wipe.json")"
wait_for 60 "the wipe" logged 2 'Emergency-Wipe: Chain geleert'
log_of 2 | grep -q "RebindSharedBlockDB abgelehnt" && fail "a chain refused the wiped store"
wait_for 600 "the wiped seed synced back to $target" above 2 "$((target - 1))"
say "re-sync after the wipe to height $target: $(since "$started") s"
wait_for 60 "both seeds agreeing at block $((target - 1))" agree_at "$((target - 1))"
had=$(height 2)
stop_node 2
start_node 2
wait_for 120 "the second seed serving its $had blocks after a restart" above 2 "$((had - 1))"
for h in 0 $((had / 2)) $((had - 1)); do
  [ -n "$(block_hash 2 "$h")" ] || fail "after the restart block $h is missing on the second seed"
done
say "second seed after its restart at $(height 2)"
say "passed"
