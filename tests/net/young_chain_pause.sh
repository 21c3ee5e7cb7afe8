#!/usr/bin/env bash
# A fresh seed on a host of its own (a network namespace made here): right at the first
# height an operator asks for resume and for maintenance. The chain must keep growing (five
# more blocks within three minutes) and a SIGTERM must end the program within ten seconds.
#
# usage: young_chain_pause.sh <zovuduv binary>; exit 77 when namespaces cannot be made.
set -u -o pipefail

bin=$(readlink -f "${1:?usage: young_chain_pause.sh <zovuduv binary>}")
net_tag=zvy
hosts=1
fail_hosts=1
out_hosts=1
seed_hosts=198.18.0.1
api_timeout=120
stop_ticks=0
hosts_unmade=skip
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"

need_program "$bin" program
open_hosts pause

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
at_least() { [ "$(height 1)" -ge "$1" ]; }

start_node 1

within 120 at_least 1 || fail "the seed never answered with a height"
say "height $(height 1): resume and maintenance"
api 1 /api/node/resume -X POST -H 'Content-Type: application/json' --data-binary '{}' \
  >"$tmp/resume.json" || fail "resume did not answer"
started=$(date +%s)
api 1 /api/node/maintenance -X POST -H 'Content-Type: application/json' --data-binary '{}' \
  >"$tmp/maintenance.json" || fail "maintenance did not answer"
say "maintenance answered after $(($(date +%s) - started)) s: $(head -c 400 "$tmp/maintenance.json")"
from=$(height 1)
within 180 at_least $((from + 5)) || fail "height stayed at $(height 1), wanted $((from + 5))"
say "height $(height 1) (from $from)"
grep -q "unbekannter node_name" "$tmp/n1.out" && fail "a block with an unknown pause was built"

kill -TERM "${pid[1]}"
stop_start=$(date +%s%N)
for _ in $(seq 1 100); do
  kill -0 "${pid[1]}" 2>/dev/null || break
  sleep 0.1
done
kill -0 "${pid[1]}" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "${pid[1]}"
rc=$?
unset "pid[1]"
say "ended with $rc after $((($(date +%s%N) - stop_start) / 1000000)) ms"
[ "$rc" -eq 0 ] || fail "exit code $rc"
say "OK"
