#!/usr/bin/env bash
# The embedded dashboard in a real browser against the real program: headless Chromium, driven
# over the DevTools protocol by dashboard_browser.py, loads http://127.0.0.1:8080 from node host
# 1 of three (network namespaces joined by a bridge, made here as three_nodes.sh makes them), so
# the fixed port and the loopback set-up hold without touching the machine's own network. The
# driver starts the programs of hosts 2 and 3 itself once it needs a network.
#
# Screenshots, the collected browser log and the timing figures go to ARTEFACT_DIR (kept).
# Needs root (CAP_NET_ADMIN), iproute2, chromium and python3-websocket; without them the test
# prints "SKIP: ..." and exits 77. Everything it made is removed on every way out.
#
# usage: dashboard_browser.sh <zovuduv binary> <artefact dir> <make_fixture_chain binary>
set -u -o pipefail

usage="usage: dashboard_browser.sh <zovuduv binary> <artefact dir> <make_fixture_chain binary>"
bin=$(readlink -f "${1:?$usage}")
out=${2:?$usage}
make_chain=$(readlink -f "${3:?$usage}")
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="zvd$run_id"
ns="$prefix-n1"
tmp=""

skip() {
  echo "SKIP: $1"
  exit 77
}

our_namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-"; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The driver ends its own processes; whatever is left in a namespace ends with it.
  local n
  for n in $(our_namespaces); do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  [ -n "$tmp" ] && rm -rf "$tmp"
  if [ -n "$(our_namespaces)" ]; then
    echo "FAIL: left behind: namespaces $(our_namespaces | tr '\n' ' ')"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

[ -x "$bin" ] || { echo "FAIL: no program at $bin"; exit 1; }
[ -x "$make_chain" ] || { echo "FAIL: no fixture maker at $make_chain"; exit 1; }
command -v ip >/dev/null || skip "network namespaces not available: ip is not installed"
command -v chromium >/dev/null || skip "chromium is not installed"
[ -x "$python" ] || skip "$python is not installed"
"$python" -c 'import websocket' 2>/dev/null || skip "python3-websocket is not installed"
switch="$prefix-sw"
if ! err=$(ip netns add "$switch" 2>&1); then skip "network namespaces not available: ip netns add: $err"; fi

# Three hosts on one bridge, each with loopback and an address in the test range. Until the
# driver starts hosts 2 and 3, the seed host named for host 1 answers nothing, so host 1's
# program stays alone.
ip -n "$switch" link add br0 type bridge || exit 1
ip -n "$switch" link set br0 up || exit 1
for h in 1 2 3; do
  n="$prefix-n$h"
  ip netns add "$n" || exit 1
  ip -n "$n" link add eth0 type veth peer name "p$h" netns "$switch" || exit 1
  ip -n "$switch" link set "p$h" master br0 up || exit 1
  ip -n "$n" addr add "198.18.0.$h/24" dev eth0 || exit 1
  ip -n "$n" link set eth0 up || exit 1
  ip -n "$n" link set lo up || exit 1
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-dash.XXXXXX")
rm -rf "$out"
mkdir -p "$out"
ip netns exec "$ns" env ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS=198.18.0.2 \
  "$python" "$here/dashboard_browser.py" --bin "$bin" --work "$tmp" --out "$out" \
  --peer-hosts "$prefix-n2,$prefix-n3" --make-chain "$make_chain"
