#!/usr/bin/env bash
# Starts the node on a fresh data folder, interrupts it and expects a clean exit with code 0,
# the banner on the terminal, the start and shutdown lines in the log and no PID file left.
set -u
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" -data "$dir/data" -port 18080 >"$dir/out" 2>&1 &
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
grep -q "Auf Wiedersehen!" "$log" || { echo "no shutdown line"; cat "$dir/out"; exit 1; }
[ ! -e "$dir/data/zovuduv.pid" ] || { echo "PID file left"; exit 1; }
[ "$code" -eq 0 ] || { echo "exit code $code"; cat "$dir/out"; exit 1; }
echo "clean shutdown"
