#!/usr/bin/env bash
# The embedded dashboard in a real browser against the real program: headless Chromium, driven
# over the DevTools protocol by dashboard_browser.py, loads http://127.0.0.1:8080 from a node
# host of its own (a network namespace made here, as three_nodes.sh makes them), so the fixed
# port and the loopback set-up hold without touching the machine's own network.
#
# Screenshots, the collected browser log and the timing figures go to ARTEFACT_DIR (kept).
# Needs root (CAP_NET_ADMIN), iproute2, chromium and python3-websocket; without them the test
# prints "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: dashboard_browser.sh <zovuduv binary> <artefact dir>
set -u -o pipefail

bin=$(readlink -f "${1:?usage: dashboard_browser.sh <zovuduv binary> <artefact dir>}")
out=${2:?usage: dashboard_browser.sh <zovuduv binary> <artefact dir>}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns="zvd$run_id-n1"
tmp=""

skip() {
  echo "SKIP: $1"
  exit 77
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The driver ends its own processes; whatever is left in the namespace ends with it.
  if ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns"; then
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
  [ -n "$tmp" ] && rm -rf "$tmp"
  if ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns"; then
    echo "FAIL: left behind: namespace $ns"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

[ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
command -v ip >/dev/null || skip "network namespaces not available: ip is not installed"
command -v chromium >/dev/null || skip "chromium is not installed"
[ -x "$python" ] || skip "$python is not installed"
"$python" -c 'import websocket' 2>/dev/null || skip "python3-websocket is not installed"
if ! err=$(ip netns add "$ns" 2>&1); then skip "network namespaces not available: ip netns add: $err"; fi

# One host: loopback for the browser, and an address in the test range for the node's own
# network side; the seed host named below does not exist, so the node stays alone.
ip -n "$ns" link set lo up || exit 1
ip -n "$ns" link add eth0 type veth peer name eth1 || exit 1
ip -n "$ns" addr add 198.18.0.1/24 dev eth0 || exit 1
ip -n "$ns" link set eth0 up || exit 1
ip -n "$ns" link set eth1 up || exit 1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-dash.XXXXXX")
rm -rf "$out"
mkdir -p "$out"
ip netns exec "$ns" env ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS=198.18.0.2 \
  "$python" "$here/dashboard_browser.py" --bin "$bin" --work "$tmp" --out "$out"
