#!/usr/bin/env bash
# Starts the node with its defaults (ports 8080 and 4001) on a fresh data folder, interrupts it
# and expects a clean exit with code 0, the banner on the terminal, the start and shutdown lines
# in the log and no PID file left. It runs in a network of its own, so a node or any other
# server on the machine can neither make it fail nor lose its ports to it; where no such network
# can be made it is reported as skipped (exit 77).
set -u
bin=$1
if [ -z "${ZOVUDUV_PRIVATE_NET:-}" ]; then
  for how in "unshare --net" "unshare --user --map-root-user --net"; do
    if $how true 2>/dev/null; then
      exec $how env ZOVUDUV_PRIVATE_NET=1 bash "$0" "$@"
    fi
  done
  echo "skipped: no network namespace of its own can be made here (needs root or user namespaces)"
  exit 77
fi
ip link set lo up 2>/dev/null || { echo "skipped: cannot bring up loopback (iproute2 missing?)"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" -data "$dir/data" >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q "Startup abgeschlossen" "$dir/out" 2>/dev/null && break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
code=$?
log="$dir/data/logs/zovuduv.log"
grep -q "Version: " "$dir/out" || { echo "no banner"; cat "$dir/out"; exit 1; }
grep -q "gestartet" "$log" || { echo "no start line"; exit 1; }
grep -q "Dashboard: http://:8080" "$log" || { echo "not on the default port"; cat "$log"; exit 1; }
grep -q "Auf Wiedersehen!" "$log" || { echo "no shutdown line"; cat "$dir/out"; exit 1; }
[ ! -e "$dir/data/zovuduv.pid" ] || { echo "PID file left"; exit 1; }
[ "$code" -eq 0 ] || { echo "exit code $code"; cat "$dir/out"; exit 1; }
echo "clean shutdown"
