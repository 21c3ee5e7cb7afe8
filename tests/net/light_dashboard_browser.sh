#!/usr/bin/env bash
# The embedded dashboard of a light process in a real browser: a real full node and a real
# `zovuduv --remote-node` process, each on a host of its own (two network namespaces made here,
# joined by a veth pair, as light_mode_test makes them). light_dashboard_browser.py runs on the
# light host, starts both programs and headless Chromium, and loads http://127.0.0.1:8080 there.
#
# Screenshots, the browser log and the program outputs go to ARTEFACT_DIR (kept). Needs root
# (CAP_NET_ADMIN), iproute2, chromium and python3-websocket; without them the test prints
# "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: light_dashboard_browser.sh <zovuduv binary> <artefact dir>
set -u -o pipefail

bin=$(readlink -f "${1:?usage: light_dashboard_browser.sh <zovuduv binary> <artefact dir>}")
out=${2:?usage: light_dashboard_browser.sh <zovuduv binary> <artefact dir>}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
full_ns="zvl$run_id-f"
light_ns="zvl$run_id-l"
full_ip=198.18.0.1
light_ip=198.18.0.2
tmp=""

skip() {
  echo "SKIP: $1"
  exit 77
}

ours() { ip netns list 2>/dev/null | awk '{print $1}' | grep -x -e "$full_ns" -e "$light_ns"; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The driver ends its own processes; whatever is left in a namespace ends with it.
  for ns in $(ours); do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$tmp" ] && rm -rf "$tmp"
  if [ -n "$(ours)" ]; then
    echo "FAIL: left behind: namespaces $(ours | tr '\n' ' ')"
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
if ! err=$(ip netns add "$full_ns" 2>&1); then
  skip "network namespaces not available: ip netns add: $err"
fi
ip netns add "$light_ns" || exit 1

# Two hosts on one link; loopback on the light host for the browser.
ip -n "$full_ns" link add eth0 type veth peer name eth0 netns "$light_ns" || exit 1
ip -n "$full_ns" addr add "$full_ip/24" dev eth0 || exit 1
ip -n "$light_ns" addr add "$light_ip/24" dev eth0 || exit 1
for ns in "$full_ns" "$light_ns"; do
  ip -n "$ns" link set lo up || exit 1
  ip -n "$ns" link set eth0 up || exit 1
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-light-dash.XXXXXX")
rm -rf "$out"
mkdir -p "$out"
ip netns exec "$light_ns" "$python" "$here/light_dashboard_browser.py" --bin "$bin" \
  --work "$tmp" --out "$out" --full-ns "$full_ns" --full-ip "$full_ip"
