#!/usr/bin/env bash
# A Dask cluster of several hosts on one machine, for tests and benchmarks: network
# namespaces on one bridge, a scheduler host, N worker hosts and a client host.
#
#   tools/cluster.sh [options] up N [--workers K] [--threads T] [--delay MS] [--cpus C]
#   tools/cluster.sh [options] delay HOST MS      one-way delay on a worker host's link
#   tools/cluster.sh [options] partition HOST     drop the host's frames at the bridge
#   tools/cluster.sh [options] heal HOST          let them through again
#   tools/cluster.sh [options] kill HOST          SIGKILL every process of the host
#   tools/cluster.sh [options] start HOST         start the host's Dask processes again
#   tools/cluster.sh [options] exec HOST CMD...   run a command on a host
#   tools/cluster.sh [options] address            the scheduler's address
#   tools/cluster.sh [options] status             hosts, addresses, processes, delays, cuts
#   tools/cluster.sh [options] down               remove everything `up` made (idempotent)
#
# `up` makes N worker hosts of K workers (dask worker --nworkers K) of T threads each, with a
# delay of MS on every worker link, each host on C cores of its own (taskset) when --cpus
# is given. HOST is scheduler, client or w1 ... wN. Every host runs `dask scheduler` or
# `dask worker` from the virtual environment given (bin/dask); the worker hosts
# read files by the same paths as the client, as the hosts share this machine's
# file system. Options (or the environment variables in brackets):
#   --name NAME    the cluster's name, the prefix of all it makes, up to 8 of
#                  a-z 0-9 [PCATRAIN_CLUSTER_NAME, default pcac]
#   --venv DIR     the environment with dask and pcatrain
#                  [PCATRAIN_CLUSTER_VENV, default $VIRTUAL_ENV]
#   --subnet A.B.C the private /24 of the hosts [PCATRAIN_CLUSTER_SUBNET,
#                  default 10.213.47]
#   --state DIR    where sockets, logs and process ids are kept
#                  [PCATRAIN_CLUSTER_STATE, default /run/pcatrain-cluster]
#
# Layout: the bridge lives in a namespace of its own (NAME-hub), so nothing is
# added to this machine's own network and the hosts' addresses exist only inside
# the namespaces. The scheduler and the client reach the bridge by veth pairs.
# Each worker host reaches it through a wire with a delay: two vde_switch hubs,
# each with a tap device (one on the bridge, one moved into the host as eth0),
# joined by a wirefilter that holds every frame for the host's delay in each
# direction. A partition is an element of an nftables set in the hub's bridge
# table; every frame into or out of a partitioned host's port is dropped.
#
# Needs root, iproute2 (ip netns), nftables and vde2.
set -euo pipefail

name=${PCATRAIN_CLUSTER_NAME:-pcac}
venv=${PCATRAIN_CLUSTER_VENV:-${VIRTUAL_ENV:-}}
subnet=${PCATRAIN_CLUSTER_SUBNET:-10.213.47}
state_root=${PCATRAIN_CLUSTER_STATE:-/run/pcatrain-cluster}
port=8786
# The wires' processes run before the hosts' work, so that a busy machine delays the frames of
# a link as little as a busy host delays those of a real network.
wire_nice=-10
# The longest wait for a tap to appear or for killed processes to end: only a machine that is
# stuck takes it.
wait_limit=60

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case $1 in
    --name) name=${2:?--name needs a value}; shift 2 ;;
    --venv) venv=${2:?--venv needs a value}; shift 2 ;;
    --subnet) subnet=${2:?--subnet needs a value}; shift 2 ;;
    --state) state_root=${2:?--state needs a value}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
done

[[ $name =~ ^[a-z0-9]{1,8}$ ]] || die "the name must be 1 to 8 of a-z 0-9, not '$name'"
private_subnet() {
  local a b c
  IFS=. read -r a b c <<<"$1"
  [[ $1 =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] && [ "$b" -le 255 ] && [ "$c" -le 255 ] &&
    { [ "$a" = 10 ] || { [ "$a" = 172 ] && [ "$b" -ge 16 ] && [ "$b" -le 31 ]; } ||
      { [ "$a" = 192 ] && [ "$b" = 168 ]; }; }
}
private_subnet "$subnet" ||
  die "the subnet must be the first three parts of a private /24, such as 10.213.47, not '$subnet'"
state=$state_root/$name
hub=$name-hub

# --- hosts ------------------------------------------------------------------------------

namespace() { echo "$name-$1"; }

# The hub's end of a host's link: the port on the bridge that a partition cuts.
port_of() {
  case $1 in
    scheduler) echo "$name-s" ;;
    client) echo "$name-c" ;;
    *) echo "$name-$1" ;;
  esac
}

address_of() {
  case $1 in
    scheduler) echo "$subnet.2" ;;
    client) echo "$subnet.3" ;;
    w*) echo "$subnet.$((10 + ${1#w}))" ;;
  esac
}

# The hosts of the cluster that is up, one a line: scheduler, client, w1 ... wN.
hosts() {
  [ -f "$state/hosts" ] && cat "$state/hosts"
}

check_host() {
  local host
  for host in $(hosts); do
    [ "$host" = "$1" ] && return 0
  done
  if [ -f "$state/hosts" ]; then
    die "no host '$1' in cluster $name (hosts: $(hosts | tr '\n' ' '))"
  fi
  die "cluster $name is not up"
}

# Namespaces of this cluster, the hub last; found by name, so that `down` also
# finds those of a run that crashed before it wrote its state.
our_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$name-(scheduler|client|w[0-9]+)\$" || true
  ip netns list | awk '{print $1}' | grep -Fx "$hub" || true
}

require_root() {
  [ "$(id -u)" = 0 ] || die "needs root (network namespaces, bridges and nftables)"
  local command
  for command in ip nft vde_switch wirefilter; do
    command -v "$command" >/dev/null ||
      die "needs $command (Debian packages iproute2, nftables, vde2)"
  done
}

require_venv() {
  [ -n "$venv" ] || die "give the environment with dask and pcatrain: --venv DIR or PCATRAIN_CLUSTER_VENV"
  [ -x "$venv/bin/dask" ] || die "$venv/bin/dask is missing; install pcatrain with its dask extra there"
}

# --- links ------------------------------------------------------------------------------

# A veth pair from the host's eth0 to its port on the bridge.
add_veth() {
  local host=$1 ns
  ns=$(namespace "$host")
  ip link add eth0 netns "$ns" type veth peer name "$(port_of "$host")" netns "$hub"
  ip -n "$hub" link set "$(port_of "$host")" master lan up
}

# The wire of a worker host: hub vde_switch with the bridge's tap, host vde_switch
# with the host's tap, and the wirefilter between them.
add_wire() {
  local host=$1 ms=$2 ns wire
  ns=$(namespace "$host")
  wire=$state/wire/$host
  mkdir -p "$wire"
  ip netns exec "$hub" nice -n "$wire_nice" vde_switch --hub --tap "$(port_of "$host")" \
    --sock "$wire/bridge" --daemon --pidfile "$wire/bridge.pid"
  ip netns exec "$hub" nice -n "$wire_nice" vde_switch --hub --tap "$(port_of "$host")h" \
    --sock "$wire/host" --daemon --pidfile "$wire/host.pid"
  wait_for_link "$(port_of "$host")"
  wait_for_link "$(port_of "$host")h"
  ip -n "$hub" link set "$(port_of "$host")h" netns "$ns"
  ip -n "$ns" link set "$(port_of "$host")h" name eth0
  ip -n "$hub" link set "$(port_of "$host")" master lan up
  start_wirefilter "$host" "$ms"
}

wait_for_link() {
  local deadline=$((SECONDS + wait_limit))
  until ip -n "$hub" link show "$1" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && die "the tap $1 did not appear within $wait_limit s"
    sleep 0.05
  done
}

start_wirefilter() {
  local host=$1 ms=$2 wire=$state/wire/$1
  ip netns exec "$hub" nice -n "$wire_nice" wirefilter --vde-plug "$wire/bridge:$wire/host" \
    --delay "$ms" --daemon --pidfile "$wire/filter.pid"
  echo "$ms" >"$wire/delay"
}

# --- processes --------------------------------------------------------------------------

# Starts the host's Dask processes in its namespace, in a session of their own,
# their output in the host's log.
start_dask() {
  local host=$1 ns log
  ns=$(namespace "$host")
  log=$state/log/$host.log
  mkdir -p "$state/log" "$state/work/$host"
  if [ "$host" = scheduler ]; then
    ip netns exec "$ns" setsid "$venv/bin/dask" scheduler --host "$(address_of scheduler)" \
      --port "$port" --no-dashboard --no-show >>"$log" 2>&1 </dev/null &
  else
    # shellcheck disable=SC2046 # the worker options are words
    ip netns exec "$ns" setsid $(cores_of "$host") "$venv/bin/dask" worker "$(scheduler_address)" \
      --host "$(address_of "$host")" --name "$host" --local-directory "$state/work/$host" \
      --no-dashboard $(cat "$state/worker-options") >>"$log" 2>&1 </dev/null &
  fi
  echo $! >"$state/$host.pid"
}

# Whether the process runs: it exists and has not ended (an ended process whose parent has
# not yet collected it has state Z).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

scheduler_address() { echo "tcp://$(address_of scheduler):$port"; }

# Kills every process in the namespace with SIGKILL and waits until they are gone.
kill_namespace() {
  local ns=$1 pids deadline=$((SECONDS + wait_limit))
  while :; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086 # one word per process id
    kill -KILL $pids 2>/dev/null || true
    [ "$SECONDS" -ge "$deadline" ] && die "processes $pids of $ns do not end within $wait_limit s"
    sleep 0.05
  done
}

# Waits until the scheduler has the workers, asked from the client host.
wait_for_workers() {
  local count=$1
  ip netns exec "$(namespace client)" "$venv/bin/python" - "$(scheduler_address)" "$count" <<'EOF'
import sys

from distributed import Client

with Client(sys.argv[1], timeout="60s") as client:
    client.wait_for_workers(int(sys.argv[2]), timeout=120)
EOF
}

# --- commands ---------------------------------------------------------------------------

undo_failed_up() {
  local status=$?
  if [ "$status" != 0 ]; then
    echo "cluster.sh: up failed; taking down what it made" >&2
    down
  fi
}

# "taskset -c FIRST-LAST" for a worker host of a cluster made with --cpus C: host wK runs
# on its own C cores, as a machine of its own would, counted round the machine's cores.
cores_of() {
  local cpus number total first
  cpus=$(cat "$state/cpus")
  [ "$cpus" = 0 ] && return 0
  number=${1#w}
  total=$(nproc)
  first=$(((number - 1) * cpus % total))
  echo "taskset -c $first-$((first + cpus - 1 < total ? first + cpus - 1 : total - 1))"
}

up() {
  local count=${1:-} workers=1 threads=1 ms=0 cpus=0 host i
  [[ $count =~ ^[1-9][0-9]?$ ]] || die "up needs the number of worker hosts, 1 to 99"
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --workers) workers=${2:-}; shift 2 ;;
      --threads) threads=${2:-}; shift 2 ;;
      --delay) ms=${2:-}; shift 2 ;;
      --cpus) cpus=${2:-}; shift 2 ;;
      *) die "up: unknown option $1" ;;
    esac
  done
  [[ $workers =~ ^[1-9][0-9]*$ ]] || die "--workers is a positive count of workers per host"
  [[ $threads =~ ^[1-9][0-9]*$ ]] || die "--threads is a positive count of threads per worker"
  [[ $ms =~ ^[0-9]+$ ]] || die "--delay is a whole number of milliseconds"
  [[ $cpus =~ ^[0-9]+$ ]] || die "--cpus is a count of cores per worker host (0: all)"
  require_root
  require_venv
  if [ -n "$(our_namespaces)" ] || [ -e "$state" ]; then
    die "cluster $name is already up, or a run left parts of it; run down first"
  fi
  # Whatever fails from here on, nothing of a half-made cluster is left behind.
  trap undo_failed_up EXIT

  mkdir -p "$state"
  {
    echo scheduler
    echo client
    for ((i = 1; i <= count; i++)); do echo "w$i"; done
  } >"$state/hosts"
  echo "--nworkers $workers --nthreads $threads" >"$state/worker-options"
  echo "$cpus" >"$state/cpus"

  ip netns add "$hub"
  ip -n "$hub" link set lo up
  ip -n "$hub" link add name lan type bridge
  ip -n "$hub" link set lan up
  ip netns exec "$hub" nft -f - <<EOF
table bridge $name {
  set cut { type ifname; }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname @cut drop
    oifname @cut drop
  }
}
EOF
  for host in $(hosts); do
    ip netns add "$(namespace "$host")"
    ip -n "$(namespace "$host")" link set lo up
    case $host in
      w*) add_wire "$host" "$ms" ;;
      *) add_veth "$host" ;;
    esac
    ip -n "$(namespace "$host")" addr add "$(address_of "$host")/24" dev eth0
    ip -n "$(namespace "$host")" link set eth0 up
  done

  start_dask scheduler
  for host in $(hosts); do
    case $host in w*) start_dask "$host" ;; esac
  done
  wait_for_workers $((count * workers))
  trap - EXIT
  echo "cluster $name: scheduler at $(scheduler_address), $count worker hosts of $workers workers"
}

delay() {
  local host=${1:-} ms=${2:-} pid
  check_host "$host"
  [[ $host == w* ]] || die "only a worker host's link has a delay, not $host's"
  [[ $ms =~ ^[0-9]+$ ]] || die "the delay is a whole number of milliseconds, not '$ms'"
  # A new wirefilter on the same two hubs; frames in flight are lost, as on a
  # wire that is replugged, and TCP sends them again.
  pid=$(cat "$state/wire/$host/filter.pid")
  kill -KILL "$pid" 2>/dev/null || true
  while alive "$pid"; do sleep 0.02; done
  # wirefilter will not start over a process id file it did not remove itself.
  rm -f "$state/wire/$host/filter.pid"
  start_wirefilter "$host" "$ms"
}

partition() {
  check_host "${1:-}"
  ip netns exec "$hub" nft add element bridge "$name" cut "{ \"$(port_of "$1")\" }"
}

heal() {
  check_host "${1:-}"
  ip netns exec "$hub" nft delete element bridge "$name" cut "{ \"$(port_of "$1")\" }" 2>/dev/null ||
    true
}

kill_host() {
  check_host "${1:-}"
  kill_namespace "$(namespace "$1")"
}

start_host() {
  check_host "${1:-}"
  [ "$1" = client ] && die "the client host runs no Dask process; use exec"
  [ -n "$(ip netns pids "$(namespace "$1")")" ] && die "$1 is running; kill it first"
  require_venv
  start_dask "$1"
}

exec_on() {
  check_host "${1:-}"
  local ns
  ns=$(namespace "$1")
  shift
  [ $# -gt 0 ] || die "exec needs a command"
  exec ip netns exec "$ns" "$@"
}

status() {
  local host ms
  [ -f "$state/hosts" ] || { echo "cluster $name is not up"; return 0; }
  echo "cluster $name: scheduler at $(scheduler_address)"
  for host in $(hosts); do
    ms=-
    [ -f "$state/wire/$host/delay" ] && ms="$(cat "$state/wire/$host/delay") ms"
    printf '%-10s %-15s delay %-7s processes %s\n' "$host" "$(address_of "$host")" "$ms" \
      "$(ip netns pids "$(namespace "$host")" 2>/dev/null | tr '\n' ' ')"
  done
  echo "partitioned: $(ip netns exec "$hub" nft list set bridge "$name" cut 2>/dev/null |
    sed -n 's/.*elements = { \(.*\) }.*/\1/p')"
}

# Everything of this cluster: its processes by the process ids of its namespaces
# (the Dask processes in the hosts', the vde processes in the hub's), then the
# namespaces with their links, taps, bridge and nftables table, then the state.
down() {
  local ns
  [ "$(id -u)" = 0 ] || die "needs root"
  for ns in $(our_namespaces); do
    kill_namespace "$ns"
  done
  for ns in $(our_namespaces); do
    ip netns delete "$ns"
  done
  rm -rf "$state"
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
  up) up "$@" ;;
  delay) delay "$@" ;;
  partition) partition "$@" ;;
  heal) heal "$@" ;;
  kill) kill_host "$@" ;;
  start) start_host "$@" ;;
  exec) exec_on "$@" ;;
  address) check_host scheduler; scheduler_address ;;
  status) status ;;
  down) down ;;
  "") usage >&2; exit 2 ;;
  *) die "unknown command '$command' (see --help)" ;;
esac
