#!/usr/bin/env bash
# A fresh seed on a host of its own (a network namespace made here): right at the first
# height an operator asks for resume and for maintenance. The chain must keep growing (five
# more blocks within three minutes) and a SIGTERM must end the program within ten seconds.
#
# usage: young_chain_pause.sh <zovuduv binary>; exit 77 when namespaces cannot be made.
set -u -o pipefail

bin=$(readlink -f "${1:?usage: young_chain_pause.sh <zovuduv binary>}")
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvy$run_id"  # every namespace of this run starts with it
switch="$prefix-sw"
client="$prefix-cl"
host="$prefix-n1"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
tmp=""
node_pid=""
t0=$(date +%s)

say() { printf '[%4d s] %s\n' "$(($(date +%s) - t0))" "$*"; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$node_pid" ]; then
    kill -KILL "$node_pid" 2>/dev/null
    wait "$node_pid" 2>/dev/null
  fi
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-"); do
    ip netns del "$ns" 2>/dev/null
  done
  if [ "$rc" -ne 0 ] && [ -n "$tmp" ]; then tail -n 60 "$tmp/n1.out" 2>/dev/null; fi
  [ -n "$tmp" ] && [ -z "${KEEP:-}" ] && rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  say "FAIL: $*"
  exit 1
}

command -v jq >/dev/null && command -v curl >/dev/null || { echo "jq and curl needed"; exit 77; }
ip netns add "$switch" 2>/dev/null || { echo "no network namespaces here"; exit 77; }
tmp=$(mktemp -d)
ip -n "$switch" link add br0 type bridge && ip -n "$switch" link set br0 up || exit 77
for h in 1 10; do
  ns=$host
  [ "$h" -eq 10 ] && ns=$client
  ip netns add "$ns" || exit 77
  ip -n "$ns" link add eth0 type veth peer name "p$h" netns "$switch" || exit 77
  ip -n "$switch" link set "p$h" master br0 up || exit 77
  ip -n "$ns" addr add "198.18.0.$h/24" dev eth0 && ip -n "$ns" link set eth0 up || exit 77
  ip -n "$ns" link set lo up || exit 77
done

api() {
  local path=$1
  shift
  ip netns exec "$client" curl -sS -m 120 -H "X-API-Key: $api_key" "$@" \
    "http://198.18.0.1:8080$path"
}
height() { api /api/network/height 2>/dev/null | jq -er '.height' 2>/dev/null || echo 0; }
# Waits up to $1 seconds for the command after it to succeed.
within() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 1
  done
}
at_least() { [ "$(height)" -ge "$1" ]; }

mkdir -p "$tmp/h1/n1"
(cd "$tmp/h1/n1" && exec ip netns exec "$host" env ZOVUDUV_NETWORK_MODE=controlled \
  ZOVUDUV_SEED_HOSTS=198.18.0.1 ZOVUDUV_API_KEY="$api_key" \
  ZOVUDUV_WALLET_PASSWORD="Netz-Test-$run_id" "$bin" -data "$tmp/h1/n1" >>"$tmp/n1.out" 2>&1) &
node_pid=$!

within 120 at_least 1 || fail "the seed never answered with a height"
say "height $(height): resume and maintenance"
api /api/node/resume -X POST -H 'Content-Type: application/json' --data-binary '{}' \
  >"$tmp/resume.json" || fail "resume did not answer"
started=$(date +%s)
api /api/node/maintenance -X POST -H 'Content-Type: application/json' --data-binary '{}' \
  >"$tmp/maintenance.json" || fail "maintenance did not answer"
say "maintenance answered after $(($(date +%s) - started)) s: $(head -c 400 "$tmp/maintenance.json")"
from=$(height)
within 180 at_least $((from + 5)) || fail "height stayed at $(height), wanted $((from + 5))"
say "height $(height) (from $from)"
grep -q "unbekannter node_name" "$tmp/n1.out" && fail "a block with an unknown pause was built"

kill -TERM "$node_pid"
stop_start=$(date +%s%N)
for _ in $(seq 1 100); do
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$node_pid" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "$node_pid"
rc=$?
node_pid=""
say "ended with $rc after $((($(date +%s%N) - stop_start) / 1000000)) ms"
[ "$rc" -eq 0 ] || fail "exit code $rc"
say "OK"
