#!/usr/bin/env bash
# A manual measurement, not part of the suite: N node processes, each on a host of its own (a
# network namespace made here, as three_nodes.sh does), run for a while; every 20 s it samples
# each process's established P2P connections, resident memory and chain tip, and at the end it
# prints connections and memory per process, forks seen (two tips at one height in one
# sample), failed fast-sync resets, ERROR/WARN lines and the CPU the whole network used.
#
# Hosts 1-3 are seeds (three validators each, made by the program on a fresh seed); the others
# get one node each through the API, every fifth a validator, and every fifth starts late.
#
# usage: many_nodes.sh <zovuduv binary> [processes (50)] [minutes (10)]
set -u -o pipefail

bin=$(readlink -f "${1:?usage: many_nodes.sh <zovuduv binary> [processes] [minutes]}")
n=${2:-50}
minutes=${3:-10}
[ "$n" -ge 4 ] && [ "$n" -le 240 ] || { echo "processes: 4 to 240"; exit 2; }
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvm$run_id"
switch="$prefix-sw"
client="$prefix-cl"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
wallet_password="Netz-Test-$run_id"
seed_hosts="198.18.0.1,198.18.0.2,198.18.0.3"
tmp=""
declare -A pid=()
t0=$(date +%s)

say() { printf '[%4d s] %s\n' "$(($(date +%s) - t0))" "$*"; }

cleanup() {
  trap - EXIT INT TERM
  local p
  for p in "${pid[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 3
  for p in "${pid[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-"); do
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$tmp" ] && [ -z "${KEEP:-}" ] && rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

api() {
  local h=$1 path=$2
  shift 2
  ip netns exec "$client" curl -sS -m 10 -H "X-API-Key: $api_key" "$@" \
    "http://198.18.0.$h:8080$path"
}

make_host() {
  local h=$1 ns=$2
  ip netns add "$ns" || return 1
  ip -n "$ns" link add eth0 type veth peer name "p$h" netns "$switch" || return 1
  ip -n "$switch" link set "p$h" master br0 up || return 1
  ip -n "$ns" addr add "198.18.0.$h/24" dev eth0 || return 1
  ip -n "$ns" link set eth0 up && ip -n "$ns" link set lo up
}

start_node() {
  local h=$1
  mkdir -p "$tmp/n$h"
  (cd "$tmp/n$h" && exec ip netns exec "$prefix-n$h" env \
    ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seed_hosts" ZOVUDUV_API_KEY="$api_key" \
    ZOVUDUV_WALLET_PASSWORD="$wallet_password" "$bin" -data "$tmp/n$h" >>"$tmp/n$h.out" 2>&1) &
  pid[$h]=$!
}

# The node of a non-seed host: "n<h>", every fifth a validator.
create_node() {
  local h=$1 role=peer
  [ $((h % 5)) -eq 0 ] && role=validator
  for _ in $(seq 1 30); do
    api "$h" /api/nodes/create -X POST -H 'Content-Type: application/json' \
      --data-binary "{\"node_name\":\"n$h\",\"role\":\"$role\"}" >/dev/null 2>&1 && return 0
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

ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

command -v jq >/dev/null && command -v curl >/dev/null || { echo "needs curl and jq"; exit 77; }
ip netns add "$switch" || exit 77
ip -n "$switch" link add br0 type bridge && ip -n "$switch" link set br0 up || exit 1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-many.XXXXXX")
for h in $(seq 1 "$n"); do make_host "$h" "$prefix-n$h" || exit 1; done
make_host 250 "$client" || exit 1

late=()
for h in $(seq 1 "$n"); do
  if [ "$h" -gt 3 ] && [ $((h % 5)) -eq 1 ]; then late+=("$h"); else start_node "$h"; fi
done
say "started $((n - ${#late[@]})) processes; ${#late[@]} start after 2 min"
sleep 20
for h in $(seq 4 "$n"); do [ -n "${pid[$h]:-}" ] && create_node "$h" & done
sleep 40

declare -A names=() cpu0=()
samples=0 fork_samples=0 fork_samples_after_bootstrap=0
end=$((t0 + minutes * 60))
late_started=0
conn_file="$tmp/conns.txt"
: >"$conn_file"
while [ "$(date +%s)" -lt "$end" ]; do
  if [ "$late_started" -eq 0 ] && [ $(($(date +%s) - t0)) -ge 120 ]; then
    for h in "${late[@]}"; do start_node "$h"; done
    sleep 20
    for h in "${late[@]}"; do create_node "$h" & done
    late_started=1
  fi
  declare -A tips=()
  for h in $(seq 1 "$n"); do
    [ -n "${pid[$h]:-}" ] || continue
    [ -n "${cpu0[$h]:-}" ] || cpu0[$h]=$(ticks "${pid[$h]}")
    [ -n "${names[$h]:-}" ] || names[$h]=$(node_name "$h")
    c=$(ip netns exec "$prefix-n$h" ss -Htn state established '( sport = :4001 or dport = :4001 )' \
      2>/dev/null | wc -l)
    echo "$h $c" >>"$conn_file"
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
      fork_samples=$((fork_samples + 1))
      [ "$ht" -gt 31 ] && fork_samples_after_bootstrap=$((fork_samples_after_bootstrap + 1))
    fi
  done
  unset tips
  sleep 20
done

wall=$(($(date +%s) - t0))
hz=$(getconf CLK_TCK)
cpu=0
rss_seed=() rss_other=()
for h in $(seq 1 "$n"); do
  p=${pid[$h]:-}
  [ -n "$p" ] || continue
  cpu=$((cpu + $(ticks "$p") - ${cpu0[$h]:-0}))
  r=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$p/status" 2>/dev/null || echo 0)
  if [ "$h" -le 3 ]; then rss_seed+=("$r"); else rss_other+=("$r"); fi
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
heights=()
for h in $(seq 1 "$n"); do
  [ -n "${names[$h]:-}" ] || continue
  ht=$(api "$h" "/api/blockchain/info?name=${names[$h]}" 2>/dev/null | jq -r '.height // empty')
  [ -n "$ht" ] && heights+=("$ht")
done
last_third=$(awk -v s="$(wc -l <"$conn_file")" 'NR > s * 2 / 3' "$conn_file")
seed_conns=$(awk '$1 <= 3 {print $2}' <<<"$last_third" | sort -n | tail -1)
other_conns=$(awk '$1 > 3 {print $2}' <<<"$last_third" | sort -n)
errors=$(cat "$tmp"/n*/logs/zovuduv.log 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -cw ERROR)
warns=$(cat "$tmp"/n*/logs/zovuduv.log 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -cw WARN)
resets=$(cat "$tmp"/n*/logs/zovuduv.log 2>/dev/null |
  grep -c 'Fast-Sync-Reset fehlgeschlagen — manueller Eingriff noetig')

echo "processes $n, $wall s, $samples samples"
echo "heights: min $(printf '%s\n' "${heights[@]}" | sort -n | head -1) max $(printf '%s\n' "${heights[@]}" | sort -n | tail -1)"
echo "connections on 4001 (last third of the run): seeds max $seed_conns; others median $(median $other_conns) max $(tail -1 <<<"$other_conns")"
echo "RSS MiB: seeds median $(median "${rss_seed[@]}"); others median $(median "${rss_other[@]}") max $(printf '%s\n' "${rss_other[@]}" | sort -n | tail -1)"
echo "CPU of the network: $(awk -v c="$cpu" -v hz="$hz" -v w="$wall" 'BEGIN {printf "%.2f", c / hz / w}') cores"
echo "samples with two tips at one height: $fork_samples (above height 31: $fork_samples_after_bootstrap)"
echo "ERROR / WARN lines: $errors / $warns"
echo "failed fast-sync resets: $resets"
