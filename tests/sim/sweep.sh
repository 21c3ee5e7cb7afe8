#!/usr/bin/env bash
# Runs the network simulation seed after seed until the time is up (default an hour) and
# lists the seeds that failed; each failure's report stays in the log folder.
#   tests/sim/sweep.sh [build folder] [minutes] [first seed]
# ZOVUDUV_SIM_SLOTS and ZOVUDUV_SIM_PROCESSES choose the size of each run (default 400, 12).
set -uo pipefail
build=${1:-build/release}
minutes=${2:-60}
seed=${3:-1000}
binary="$build/tests/sim/network_sim_test"
[[ -x "$binary" ]] || { echo "no $binary: build the target network_sim_test first" >&2; exit 2; }
logs=$(mktemp -d /tmp/sim-sweep.XXXXXX)
end=$(( $(date +%s) + minutes * 60 ))
failed=()
runs=0
while (( $(date +%s) < end )); do
  if ! ZOVUDUV_SIM_SEEDS=$seed ZOVUDUV_SIM_SLOTS=${ZOVUDUV_SIM_SLOTS:-400} \
       ZOVUDUV_SIM_PROCESSES=${ZOVUDUV_SIM_PROCESSES:-12} \
       "$binary" >"$logs/seed-$seed.log" 2>&1; then
    failed+=("$seed")
    echo "seed $seed FAILED ($logs/seed-$seed.log)"
  else
    grep -h "^simulation seed .* passed" "$logs/seed-$seed.log"
    rm -f "$logs/seed-$seed.log"
  fi
  runs=$(( runs + 1 ))
  seed=$(( seed + 1 ))
done
echo "$runs seeds run, ${#failed[@]} failed: ${failed[*]:-none}; logs in $logs"
(( ${#failed[@]} == 0 ))
