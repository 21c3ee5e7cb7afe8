#!/usr/bin/env bash
# A measurement run by hand (label `manual`, which the test presets leave out): N node
# processes, each on a host of its own, every node a validator. Hosts 1-3 are seeds with the
# three validators the program makes on a fresh seed; every other host gets one validator node
# through the API. For a while it samples each process's resident memory and chain tip; at the
# end it counts each process's established P2P connections and the hosts behind them, and
# prints:
# - P2P connections per process (min/median/max), those touching port 4001, and those beyond
#   one per pair of nodes;
# - resident memory per process (non-seed median, seeds), and the medians every 2 minutes, so
#   a climb shows;
# - samples with two tips at one height, the height range, ERROR and WARN lines.
# It fails when two nodes keep two connections to each other, when a process holds more than
# validators - 1 + high water connections per node it runs, when the non-seed median exceeds
# 64 MiB or a seed 160 MiB, or when two tips stand at one height after the bootstrap.
#
# usage: validator_scale.sh <zovuduv binary> [processes (50)] [minutes (8)]
set -u -o pipefail

bin=$(readlink -f "${1:?usage: validator_scale.sh <zovuduv binary> [processes] [minutes]}")
n=${2:-50}
minutes=${3:-8}
[ "$n" -ge 4 ] && [ "$n" -le 200 ] || { echo "processes: 4 to 200"; exit 2; }
high_water=40
bootstrap_height=31

# Host 10 is the client host of netns_lib.sh, so node hosts skip it.
node_hosts=$(seq 1 $((n + 1)) | grep -vx 10 | head -n "$n" | tr '\n' ' ')
net_tag=zvq
hosts=$node_hosts
fail_hosts="1 2 3"
seed_hosts="198.18.0.1,198.18.0.2,198.18.0.3"
stop_ticks=50
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

open_hosts scale ss

create_validator() {
  local h=$1
  for _ in $(seq 1 30); do
    api "$h" /api/nodes/create -X POST -H 'Content-Type: application/json' \
      --data-binary "{\"node_name\":\"n$h\",\"role\":\"validator\"}" >/dev/null 2>&1 && return 0
    sleep 2
  done
  say "host $h: node not created"
}

node_name() {
  if [ "$1" -le 3 ]; then
    api "$1" /api/v2/validators 2>/dev/null | jq -r '.[0] // empty' 2>/dev/null
  else
    echo "n$1"
  fi
}

rss_mib() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$1/status" 2>/dev/null || echo 0; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

for h in $node_hosts; do start_node "$h"; done
say "started $n processes"
sleep 20
creates=()
for h in $node_hosts; do
  [ "$h" -gt 3 ] || continue
  create_validator "$h" &
  creates+=($!)
done
wait "${creates[@]}"
say "validators created"

declare -A names=()
samples=0 two_tip_samples=0 two_tip_after_bootstrap=0
end=$((t0 + minutes * 60))
rss_trend=""
next_rss=$((t0 + 120))
while [ "$(now)" -lt "$end" ]; do
  declare -A tips=()
  for h in $node_hosts; do
    [ -n "${names[$h]:-}" ] || names[$h]=$(node_name "$h")
    [ -n "${names[$h]}" ] || continue
    info=$(api "$h" "/api/blockchain/info?name=${names[$h]}" 2>/dev/null) || continue
    ht=$(jq -r '.height // empty' <<<"$info" 2>/dev/null)
    hs=$(jq -r '.last_hash // empty' <<<"$info" 2>/dev/null)
    [ -n "$ht" ] && [ -n "$hs" ] && tips[$ht]+="$hs "
  done
  samples=$((samples + 1))
  for ht in "${!tips[@]}"; do
    distinct=$(tr ' ' '\n' <<<"${tips[$ht]}" | grep -v '^$' | sort -u | wc -l)
    if [ "$distinct" -gt 1 ]; then
      two_tip_samples=$((two_tip_samples + 1))
      [ "$ht" -gt "$bootstrap_height" ] && two_tip_after_bootstrap=$((two_tip_after_bootstrap + 1))
    fi
  done
  unset tips
  if [ "$(now)" -ge "$next_rss" ]; then
    r=()
    for h in $node_hosts; do [ "$h" -gt 3 ] && r+=("$(rss_mib "${pid[$h]}")"); done
    s=()
    for h in 1 2 3; do s+=("$(rss_mib "${pid[$h]}")"); done
    rss_trend+="$(median "${r[@]}")/$(median "${s[@]}") "
    next_rss=$((next_rss + 120))
  fi
  sleep 20
done

nodes_on() { if [ "$1" -le 3 ]; then echo 3; else echo 1; fi; }
# Every established connection between P2P ports (4001-4003, one per node of a process) from
# host $1's side: "<remote ip> <local port> <remote port>".
p2p_conns() {
  ip netns exec "$prefix-n$1" ss -Htn state established 2>/dev/null | awk '{
    l = $3; r = $4
    lp = substr(l, match(l, /:[0-9]+$/) + 1); rp = substr(r, match(r, /:[0-9]+$/) + 1)
    rip = substr(r, 1, match(r, /:[0-9]+$/) - 1)
    if ((lp >= 4001 && lp <= 4003) || (rp >= 4001 && rp <= 4003)) print rip, lp, rp
  }'
}
conns=() conns4001=() dup_total=0 seed_rss=() other_rss=() heights=()
for h in $node_hosts; do
  list=$(p2p_conns "$h")
  conns+=("$(grep -c . <<<"$list")")
  conns4001+=("$(awk '$2 == 4001 || $3 == 4001' <<<"$list" | grep -c .)")
  # Between two hosts there is at most one connection per pair of their nodes; exact where
  # both run one node, a bound where a seed's three share an address.
  while read -r count ip; do
    [ -n "$ip" ] || continue
    other=${ip##*.}
    allowed=$(($(nodes_on "$h") * $(nodes_on "$other")))
    [ "$count" -gt "$allowed" ] && dup_total=$((dup_total + count - allowed))
  done < <(awk '{print $1}' <<<"$list" | sort | uniq -c)
  if [ "$h" -le 3 ]; then seed_rss+=("$(rss_mib "${pid[$h]}")"); else
    other_rss+=("$(rss_mib "${pid[$h]}")")
  fi
  ht=$(api "$h" "/api/blockchain/info?name=${names[$h]:-}" 2>/dev/null | jq -r '.height // empty')
  [ -n "$ht" ] && heights+=("$ht")
done
logs() { cat "$tmp"/h*/n*/logs/zovuduv.log 2>/dev/null | strip_colour; }
errors=$(logs | grep -cw ERROR)
warns=$(logs | grep -cw WARN)
validators=$((3 * 3 + n - 3))
conn_max=$(printf '%s\n' "${conns[@]}" | sort -n | tail -1)
seed_max=$(printf '%s\n' "${seed_rss[@]}" | sort -n | tail -1)
other_median=$(median "${other_rss[@]}")

echo "processes $n ($validators validators), $(($(now) - t0)) s, $samples samples"
echo "heights: min $(printf '%s\n' "${heights[@]}" | sort -n | head -1)" \
  "max $(printf '%s\n' "${heights[@]}" | sort -n | tail -1)"
echo "P2P connections per process: min $(printf '%s\n' "${conns[@]}" | sort -n | head -1)" \
  "median $(median "${conns[@]}") max $conn_max; beyond one per pair of nodes: $dup_total"
echo "of them touching port 4001: min $(printf '%s\n' "${conns4001[@]}" | sort -n | head -1)" \
  "median $(median "${conns4001[@]}") max $(printf '%s\n' "${conns4001[@]}" | sort -n | tail -1)"
echo "RSS MiB: non-seeds median $other_median max $(printf '%s\n' "${other_rss[@]}" |
  sort -n | tail -1); seeds ${seed_rss[*]}"
echo "RSS MiB median every 2 min (non-seeds/seeds): $rss_trend"
echo "samples with two tips at one height: $two_tip_samples" \
  "(above height $bootstrap_height: $two_tip_after_bootstrap)"
echo "ERROR / WARN lines: $errors / $warns"

[ "$dup_total" -eq 0 ] || fail "$dup_total connections beyond one per pair of nodes"
[ "$conn_max" -le $((3 * (validators - 1 + high_water))) ] || fail "$conn_max connections on one process"
for i in "${!conns[@]}"; do
  h=$(awk -v i="$i" '{print $(i + 1)}' <<<"$node_hosts")
  limit=$(($(nodes_on "$h") * (validators - 1 + high_water)))
  [ "${conns[$i]}" -le "$limit" ] || fail "host $h: ${conns[$i]} connections (limit $limit)"
done
[ "$other_median" -le 64 ] || fail "non-seed RSS median $other_median MiB"
[ "$seed_max" -le 160 ] || fail "seed RSS $seed_max MiB"
[ "$two_tip_after_bootstrap" -eq 0 ] || fail "two tips at one height after the bootstrap"
echo "PASS"
