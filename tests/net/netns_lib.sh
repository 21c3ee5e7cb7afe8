# Hosts of their own for the whole-network tests: network namespaces named after a per-run
# prefix, each with a veth pair on a bridge in a "switch" namespace, and a client host
# (198.18.0.10) that reaches each host's API. Sourced by a test script, which sets first:
#   net_tag      three letters that start the namespace prefix (required)
#   hosts        the node hosts to make (default "1 2"), host h at 198.18.0.h
#   fail_hosts   the hosts whose height and logs `fail` prints (default "1 2")
#   out_hosts    the hosts whose nH.out tail is printed on a non-zero exit (default none)
#   seed_hosts   ZOVUDUV_SEED_HOSTS of `node_env`, which a script may redefine
#   api_timeout  curl's -m of `api` (default 10)
#   stop_ticks   tenths of a second `stop_node` waits after SIGTERM before SIGKILL (default 150)
# and, for the functions that use them, bin, make_chain and fixture_blocks.
# Everything made here is removed on every way out, and what is left behind fails the test.

# shellcheck disable=SC2154  # bin, make_chain, fixture_blocks come from the script
: "${net_tag:?net_tag must be set before sourcing netns_lib.sh}"
hosts=${hosts:-1 2}
fail_hosts=${fail_hosts:-1 2}
out_hosts=${out_hosts:-}
seed_hosts=${seed_hosts:-}
api_timeout=${api_timeout:-10}
stop_ticks=${stop_ticks:-150}
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="$net_tag$run_id"
switch="$prefix-sw"
client="$prefix-cl"
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
wallet_password="Netz-Test-$run_id"
tmp=""
declare -A pid=()
t0=$(date +%s)

now() { date +%s; }
say() { printf '[%4d s] %s\n' "$(($(now) - t0))" "$*"; }
strip_colour() { sed 's/\x1b\[[0-9;]*m//g'; }

stop_node() {
  local h=$1 p=${pid[$1]:-}
  [ -n "$p" ] || return 0
  if kill -0 "$p" 2>/dev/null; then
    kill -TERM "$p" 2>/dev/null
    for _ in $(seq 1 "$stop_ticks"); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null
  fi
  wait "$p" 2>/dev/null
  unset "pid[$h]"
  return 0
}

our_namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-"; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local pids=("${pid[@]}")
  for h in "${!pid[@]}"; do stop_node "$h"; done
  for ns in $(our_namespaces); do ip netns del "$ns" 2>/dev/null; done
  if [ "$rc" -ne 0 ] && [ -n "$tmp" ]; then
    for h in $out_hosts; do tail -n 60 "$tmp/n$h.out" 2>/dev/null; done
  fi
  # KEEP=1 keeps the temp folder for a look afterwards.
  [ -n "$tmp" ] && [ -z "${KEEP:-}" ] && rm -rf "$tmp"
  local left=""
  [ -n "$(our_namespaces)" ] && left+=" namespaces"
  ip -o link show 2>/dev/null | grep -q "$prefix" && left+=" veth-pairs"
  [ -n "$tmp" ] && [ -z "${KEEP:-}" ] && [ -e "$tmp" ] && left+=" temp-folder"
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left+=" process-$p"; done
  if [ -n "$left" ]; then
    echo "FAIL: left behind:$left"
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

skip() {
  echo "SKIP: network namespaces not available: $1"
  exit 77
}

data_of() { echo "$tmp/h$1/n$1"; }

fail() {
  echo "FAIL: $*"
  for h in $fail_hosts; do echo "host $h: height $(height "$h")"; done
  for h in $fail_hosts; do
    echo "--- host $h: sync_reference.log"
    cat "$(data_of "$h")/sync_reference.log" 2>/dev/null
    echo "--- host $h: last lines of logs/zovuduv.log"
    tail -n 40 "$(data_of "$h")/logs/zovuduv.log" 2>/dev/null | strip_colour
  done
  exit 1
}

api() {
  local h=$1 path=$2
  shift 2
  ip netns exec "$client" curl -sS -m "$api_timeout" -H "X-API-Key: $api_key" "$@" \
    "http://198.18.0.$h:8080$path"
}

height() { api "$1" /api/network/height 2>/dev/null | jq -er '.height' 2>/dev/null || echo 0; }

make_hosts() {
  ip -n "$switch" link add br0 type bridge || return 1
  ip -n "$switch" link set br0 up || return 1
  local h ns
  for h in $hosts 10; do
    if [ "$h" -eq 10 ]; then ns=$client; else ns="$prefix-n$h"; fi
    ip netns add "$ns" || return 1
    ip -n "$ns" link add eth0 type veth peer name "p$h" netns "$switch" || return 1
    ip -n "$switch" link set "p$h" master br0 up || return 1
    ip -n "$ns" addr add "198.18.0.$h/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up || return 1
    ip -n "$ns" link set lo up || return 1
  done
}

# open_hosts <temp folder name> [tool...]: skips (77) without ip, curl, jq, the tools named or
# namespaces; then makes the temp folder and the hosts. A host that cannot be made calls
# $hosts_unmade (default fail).
open_hosts() {
  local name=$1 tool err
  shift
  for tool in ip curl jq "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  if ! err=$(ip netns add "$switch" 2>&1); then skip "ip netns add: $err"; fi
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zovuduv-$name.XXXXXX")
  make_hosts || "${hosts_unmade:-fail}" "the hosts could not be made"
}

# The environment of host $1's process.
node_env() {
  echo ZOVUDUV_NETWORK_MODE=controlled ZOVUDUV_SEED_HOSTS="$seed_hosts" \
    ZOVUDUV_API_KEY="$api_key" ZOVUDUV_WALLET_PASSWORD="$wallet_password"
}

start_node() {
  local h=$1
  mkdir -p "$(data_of "$h")"
  # shellcheck disable=SC2046
  (cd "$(data_of "$h")" && exec ip netns exec "$prefix-n$h" env $(node_env "$h") "$bin" \
    -data "$(data_of "$h")" >>"$tmp/n$h.out" 2>&1) &
  pid[$h]=$!
}

# make_fixture <blocks>: a prepared chain in host 1's data folder, made by $make_chain.
make_fixture() {
  mkdir -p "$(data_of 1)"
  # shellcheck disable=SC2046
  made=$(ip netns exec "$prefix-n1" env $(node_env 1) "$make_chain" "$(data_of 1)" \
    "$1" 2>"$tmp/fixture.err") || fail "fixture chain: $(cat "$tmp/fixture.err")"
  say "fixture chain of $made blocks"
}

# await_chain <who> <name>: host 1 serving more than $fixture_blocks blocks within 60 s.
await_chain() {
  local deadline=$(($(now) + 60))
  until [ "$(height 1)" -gt "$fixture_blocks" ]; do
    [ "$(now)" -lt "$deadline" ] || fail "$1 does not serve its chain within 60 s"
    sleep 1
  done
  say "$2 at height $(height 1)"
}

# need_program <path> <what>: fails unless <path> is executable.
need_program() { [ -x "$1" ] || { echo "FAIL: no $2 at $1"; exit 1; }; }
