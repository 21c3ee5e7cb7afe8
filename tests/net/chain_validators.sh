#!/usr/bin/env bash
# Validators outside the seeds join the schedule once the chain knows them. Three seeds
# (198.18.0.1-3, three validators each, made by the program on a fresh seed) and three more
# processes (198.18.0.4-6) whose one node each is created through the API as a validator; the
# seed wallets send each of those a little over 10 ZIDE, one validator after the other as the
# seeds earn it (the whole network mints about 0.64 ZIDE a block at first, so the third is
# funded around height 60). Every 20 s the run samples each process's tip; at the end it
# checks and prints:
#   - blocks per validator name on one chain, and that every validator produced one;
#   - that every process holds the same block at every height all of them hold;
#   - samples with two tips at one height above the bootstrap heights (none allowed);
#   - each validator's on-chain strikes, and the epoch and set each process schedules.
# The first epoch scheduled from the chain starts at height 40 (about 20 minutes in with
# 30-s slots) and a funded name joins at the next epoch boundary, so the full check needs
# about 55 minutes; CHECK_OUTSIDE=0 keeps only the agreement and fork checks for a short run.
#
# Needs root (CAP_NET_ADMIN) and iproute2, curl and jq; without namespaces it prints
# "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: chain_validators.sh <zovuduv binary> [minutes (55)]
set -u -o pipefail

bin=$(readlink -f "${1:?usage: chain_validators.sh <zovuduv binary> [minutes]}")
minutes=${2:-55}
check_outside=${CHECK_OUTSIDE:-1}
here=$(dirname "$(readlink -f "$0")")
net_tag=zvv
hosts="1 2 3 4 5 6"
fail_hosts="1 4"
seed_hosts="198.18.0.1,198.18.0.2,198.18.0.3"
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"

outside="4 5 6"
# 10 ZIDE and a little more make a name eligible; the reserve pays the senders' fees.
fund_zivi=1010000000
reserve_zivi=5000000

api_post() { api "$1" "$2" -X POST -H 'Content-Type: application/json' --data-binary "$3"; }

# The names host $1 runs, one a line.
names_of() {
  if [ "$1" -le 3 ]; then
    api "$1" /api/v2/validators 2>/dev/null | jq -r '.[]' 2>/dev/null
  else
    echo "v$1"
  fi
}

create_validator() {
  local h=$1
  for _ in $(seq 1 30); do
    api_post "$h" /api/nodes/create "{\"node_name\":\"v$h\",\"role\":\"validator\"}" 2>/dev/null |
      jq -e '.success == true' >/dev/null 2>&1 && return 0
    sleep 2
  done
  fail "host $h: node v$h not created"
}

address_of() {
  api "$1" /api/wallet/list 2>/dev/null |
    jq -r --arg n "$2" '[.wallets[] | select(.node_name == $n)][0].address // empty' 2>/dev/null
}

# "HOST NAME BALANCE" of each seed wallet, one a line.
seed_wallets() {
  local h
  for h in 1 2 3; do
    api "$h" /api/wallet/list 2>/dev/null |
      jq -r --arg h "$h" '.wallets[] | select(.type == "node") | "\($h) \(.node_name) \(.balance_zivi)"' \
        2>/dev/null
  done
}

# One round of funding: the first outside validator still short of fund_zivi gets what each
# seed wallet can spare (all but a fee reserve), at most one transfer per wallet every two
# blocks, so a wallet never has two transfers waiting.
fund_round() {
  local target="" h
  for h in $outside; do
    if [ "${sent[$h]:-0}" -lt "$fund_zivi" ]; then target=$h; break; fi
  done
  [ -n "$target" ] || return 0
  local to
  to=$(address_of "$target" "v$target")
  [ -n "$to" ] || return 0
  local now_height wh wn wb
  now_height=$(height 1)
  while read -r wh wn wb; do
    [ -n "$wn" ] || continue
    [ $((now_height - ${last_send[$wn]:-0})) -ge 2 ] || continue
    local spare=$((wb - reserve_zivi)) need=$((fund_zivi - ${sent[$target]:-0}))
    [ "$spare" -ge 10000000 ] || continue
    [ "$spare" -le "$need" ] || spare=$need
    local zide
    zide=$(awk -v z="$spare" 'BEGIN {printf "%.8f", z / 100000000}')
    local answer
    answer=$(api_post "$wh" /api/wallet/send \
      "{\"node_name\":\"$wn\",\"to\":\"$to\",\"amount\":$zide,\"password\":\"$wallet_password\"}")
    if [ -n "$(jq -r '.tx_hash // empty' <<<"$answer" 2>/dev/null)" ]; then
      sent[$target]=$((${sent[$target]:-0} + spare))
      last_send[$wn]=$now_height
      say "v$target: $zide ZIDE from $wn at height $now_height (${sent[$target]} zivi sent)"
      [ "${sent[$target]}" -lt "$fund_zivi" ] || return 0
    fi
  done < <(seed_wallets)
}

tip_of() {
  local name
  name=$(names_of "$1" | head -1)
  [ -n "$name" ] || return 1
  api "$1" "/api/blockchain/info?name=$name" 2>/dev/null |
    jq -r '"\(.height) \(.last_hash)"' 2>/dev/null
}

need_program "$bin" program
open_hosts chainval
for h in $hosts; do start_node "$h"; done
say "six processes started"
deadline=$(($(now) + 90))
for h in $hosts; do
  until api "$h" /api/version >/dev/null 2>&1; do
    [ "$(now)" -lt "$deadline" ] || fail "host $h does not answer within 90 s"
    sleep 1
  done
done
for h in $hosts; do
  api_post "$h" /api/auth/wallet-setup "{\"password\":\"$wallet_password\"}" >/dev/null ||
    fail "wallet setup on host $h"
done
for h in $outside; do create_validator "$h"; done
say "validators v4, v5, v6 created"

declare -A sent=() last_send=()
samples=0
two_tips=0
end=$((t0 + minutes * 60))
while [ "$(now)" -lt "$end" ]; do
  fund_round
  declare -A tips=()
  for h in $hosts; do
    t=$(tip_of "$h") || continue
    read -r ht hs <<<"$t"
    [ -n "$ht" ] && [ "$ht" != null ] && tips[$ht]+="$hs "
  done
  samples=$((samples + 1))
  for ht in "${!tips[@]}"; do
    if [ "$ht" -gt 30 ] && [ "$(tr ' ' '\n' <<<"${tips[$ht]}" | grep . | sort -u | wc -l)" -gt 1 ]; then
      two_tips=$((two_tips + 1))
      say "two tips at height $ht: ${tips[$ht]}"
    fi
  done
  unset tips
  sleep 20
done

low=""
for h in $hosts; do
  x=$(height "$h")
  if [ -z "$low" ] || [ "$x" -lt "$low" ]; then low=$x; fi
done
say "lowest height $low after $samples samples"
blocks="$tmp/blocks.json"
api 1 "/api/blockchain/blocks?from=0&limit=5000" >"$blocks" 2>/dev/null ||
  fail "host 1 lists no blocks"
differ=0
for h in 2 3 4 5 6; do
  mine=$(api "$h" "/api/blockchain/blocks?from=0&limit=5000" 2>/dev/null |
    jq -r --argjson top "$low" '[.[] | select(.index <= $top) | .hash] | join(",")')
  want=$(jq -r --argjson top "$low" '[.[] | select(.index <= $top) | .hash] | join(",")' "$blocks")
  [ "$mine" = "$want" ] || { say "host $h holds other blocks up to $low"; differ=$((differ + 1)); }
done

echo "blocks per validator (heights 1-$low, host 1's chain):"
jq -r --argjson top "$low" \
  '[.[] | select(.index >= 1 and .index <= $top) | .miner_name] | group_by(.) |
   map("  \(.[0]) \(length)") | .[]' "$blocks"
first_outside=$(jq -r '[.[] | select(.miner_name | test("^v[456]$")) | .index] | min // "none"' \
  "$blocks")
echo "first block of an outside validator: height $first_outside"
echo "strikes (each process's own nodes, /api/nodes):"
for h in $hosts; do
  for n in $(names_of "$h"); do
    api "$h" /api/nodes 2>/dev/null |
      jq -r --arg n "$n" '.nodes[]? | select(.name == $n and .on_chain_strikes != null) |
        "  \(.name) \(.on_chain_strikes)"' | head -1
  done
done
echo "epoch and set per process:"
for h in $hosts; do
  api "$h" /api/consensus/info 2>/dev/null |
    jq -r --arg h "$h" '"  host \($h): epoch \(.epoch) leader \(.leader) set \(.active_validators | join(","))"'
done
echo "samples with two tips at one height above 30: $two_tips"

[ "$differ" -eq 0 ] || fail "$differ processes hold another chain"
[ "$two_tips" -eq 0 ] || fail "$two_tips samples with two tips above height 30"
if [ "$check_outside" = 1 ]; then
  all=$( (for h in $hosts; do names_of "$h"; done) | sort -u)
  for n in $all; do
    c=$(jq --arg n "$n" '[.[] | select(.miner_name == $n)] | length' "$blocks")
    [ "$c" -gt 0 ] || fail "validator $n produced no block"
  done
fi
say "passed"
