#!/usr/bin/env bash
# Runs a fleet of Hivrel nodes on this machine, one network namespace per node, joined by a
# bridge in a hub namespace. Every node has its own host name, its own /etc/hosts naming every
# node (forward and reverse), its own copy of the executable and its log in $FLEET_DIR/node<I>.
# Node 1 is the seeder. Nothing outside the namespaces it creates is touched: the bridge and
# every veth live inside them, so the host's interfaces and routes stay as they are.
#
#   scripts/fleet.sh up N [--hold I,J...]   set up N nodes and start all but the held ones
#   scripts/fleet.sh exec I cmd...          run cmd in node I's network, host name and hosts
#   scripts/fleet.sh start I | stop I       start node I again (same identity) | stop it
#   scripts/fleet.sh pid I | log I          node I's process id (exit 1 if stopped) | log path
#   scripts/fleet.sh status                 every node's name, address, state and log
#   scripts/fleet.sh down                   stop everything and remove all the fleet made
#
# Environment: FLEET_NAME (default hv) prefixes every namespace, host name and directory, so
# fleets run side by side; FLEET_DIR (default /tmp/hivrel-fleet-$FLEET_NAME); FLEET_BIN (default
# build/hivrel); FLEET_WAIT, seconds start waits for each node's identity line (default 30, 0
# does not wait). Nodes get HIVREL_SEEDER and HIVREL_SEEDER_ADDR of the fleet, HIVREL_GET_SERVER=1
# and HIVREL_SYNC_TARGET=5 unless the caller sets them, and every HIVREL_* and DEBUG variable of
# the caller; `start` layers the caller's variables over those `up` recorded. FLEET_ALIAS
# ("3=db07,4=web2") gives `up` other names for nodes: every hosts file names node 3's address
# db07 first, so the seeder (and every reverse lookup) knows node 3 as db07 while its host name
# stays <fleet>-node3. A file node<I>/meminfo, when present at start, is what node I reads as
# /proc/meminfo (bound over it in the node's own mount namespace), so a test can give a node a
# small machine.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
fleet=${FLEET_NAME:-hv}
dir=${FLEET_DIR:-/tmp/hivrel-fleet-$fleet}
wait_seconds=${FLEET_WAIT:-30}
subnet=10.77.0
max_nodes=250

die() {
  echo "fleet.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '8,13s/^# \{0,3\}//p' "$0" >&2
  exit 2
}

# Namespaces are "hivrel-<fleet>-hub" and "hivrel-<fleet>-n<I>", node I is host <fleet>-node<I>
# at $subnet.<I> with its files in $dir/node<I>.
ns_prefix="hivrel-$fleet"

# The fleet's namespaces that exist, hub included.
fleet_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$ns_prefix-(hub|n[0-9]+)\$" || true
}

fleet_size() {
  [ -f "$dir/size" ] || die "no fleet \"$fleet\" is up (scripts/fleet.sh up N)"
  cat "$dir/size"
}

# Checks that $1 names a node of the fleet.
check_node() {
  local n
  n=$(fleet_size)
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$n" ] ||
    die "no node \"$1\" in fleet \"$fleet\" (nodes 1 to $n)"
}

# A zombie still answers kill -0, so a process counts as alive only if it is not one. The
# state is the first field after the command name, which may itself hold spaces.
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ "$stat" != [ZX]* ]]
}

# The running process of node $1, if any. The executable is checked too, so a recycled
# process id is never taken for the node.
running_pid() {
  local pid exe
  read -r pid 2>/dev/null <"$dir/node$1/pid" || return 1
  alive "$pid" || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  [ "${exe% (deleted)}" = "$dir/node$1/hivrel" ] || return 1
  echo "$pid"
}

# HIVREL_* and DEBUG variables of the caller, each as NAME=VALUE quoted for the shell. The
# seeder is the fleet's own: a caller's seeder would split the fleet.
caller_env() {
  local v
  for v in $(compgen -e); do
    case "$v" in
      HIVREL_SEEDER | HIVREL_SEEDER_ADDR) ;;
      HIVREL_* | DEBUG) printf '%q\n' "$v=${!v}" ;;
    esac
  done
}

# Records the environment every node starts with: the fleet's settings, then the caller's
# variables, which override the defaults.
record_env() {
  {
    printf '%q\n' "HIVREL_SEEDER=$fleet-node1" "HIVREL_SEEDER_ADDR=$subnet.1" \
      "HIVREL_GET_SERVER=1" "HIVREL_SYNC_TARGET=5"
    caller_env
  } >"$dir/env"
}

# Starts node $1 in the background with the recorded environment and the caller's variables
# over it; start_offset[$1] is where its log stood.
declare -A start_offset
launch_node() {
  local i=$1 d="$dir/node$1" pid
  local -a node_env
  if pid=$(running_pid "$i"); then die "node $i is already running (pid $pid)"; fi
  eval "node_env=($(cat "$dir/env") $(caller_env))"
  rm -f "$d/pid"
  touch "$d/log"
  start_offset[$i]=$(stat -c %s "$d/log")
  # setsid keeps the node out of the caller's terminal and process group; every step execs,
  # so the process id the shell writes is the node's own.
  (
    cd "$d"
    exec setsid ip netns exec "$ns_prefix-n$i" unshare --uts /bin/sh -c \
      'hostname "$0" && { [ ! -f meminfo ] || mount --bind meminfo /proc/meminfo; } &&
       echo $$ >pid && exec "$@"' "$fleet-node$i" \
      env -i "PATH=$PATH" "${node_env[@]}" "$d/hivrel"
  ) </dev/null >>"$d/log" 2>&1 &
}

# Waits until every node named has logged its identity since its launch, unless FLEET_WAIT is 0.
await_nodes() {
  local deadline=$((SECONDS + wait_seconds)) pending=("$@") waiting i d pid
  [ "$wait_seconds" = 0 ] && return 0
  while [ ${#pending[@]} -gt 0 ]; do
    waiting=()
    for i in "${pending[@]}"; do
      d="$dir/node$i"
      grep -q "I am known as: " < <(tail -c +"$((start_offset[$i] + 1))" "$d/log") && continue
      # Until the node execs, the process id is the starting shell's, so only its end counts.
      if read -r pid 2>/dev/null <"$d/pid" && ! alive "$pid"; then
        tail -n 5 "$d/log" >&2
        die "node $i ($fleet-node$i) exited during start; log: $d/log"
      fi
      [ "$SECONDS" -lt "$deadline" ] ||
        die "node $i ($fleet-node$i) did not log its identity within ${wait_seconds}s; log: $d/log"
      waiting+=("$i")
    done
    pending=("${waiting[@]}")
    [ ${#pending[@]} -eq 0 ] || sleep 0.05
  done
}

stop_node() {
  local i=$1 pid deadline
  pid=$(running_pid "$i") || die "node $i is not running"
  kill -TERM "$pid"
  deadline=$((SECONDS + 5))
  while alive "$pid"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
}

cmd_up() {
  local n=${1:-} held="" i d hosts
  local -a later=()
  shift || true
  while [ $# -gt 0 ]; do
    case "$1" in
      --hold) held=${2:-}; shift 2 || usage ;;
      *) usage ;;
    esac
  done
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$max_nodes" ] ||
    die "up needs a node count from 1 to $max_nodes"
  [ -x "$bin" ] || die "no executable at $bin (build it with scripts/build.sh, or set FLEET_BIN)"
  if [ -n "$(fleet_namespaces)" ] || [ -e "$dir" ]; then
    die "fleet \"$fleet\" is already up or was left behind; run scripts/fleet.sh down first"
  fi
  trap '[ $? -eq 0 ] || echo "fleet.sh: up did not finish; scripts/fleet.sh down removes what it made" >&2' EXIT
  mkdir -p "$dir"
  echo "$n" >"$dir/size"
  record_env

  hosts=$'127.0.0.1 localhost\n::1 localhost'
  # A reverse lookup answers with the first line naming the address, so aliases come first.
  local aliases=${FLEET_ALIAS:-} entry
  for entry in ${aliases//,/ }; do
    [[ "$entry" =~ ^([0-9]+)=([a-z][a-z0-9.-]*)$ ]] && [ "${BASH_REMATCH[1]}" -ge 1 ] &&
      [ "${BASH_REMATCH[1]}" -le "$n" ] ||
      die "FLEET_ALIAS needs I=NAME entries for nodes 1 to $n, not \"$entry\""
    hosts+=$'\n'"$subnet.${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
  done
  for ((i = 1; i <= n; i++)); do hosts+=$'\n'"$subnet.$i $fleet-node$i"; done
  for ((i = 1; i <= n; i++)); do
    d="$dir/node$i"
    mkdir -p "$d" "/etc/netns/$ns_prefix-n$i"
    cp "$bin" "$d/hivrel"
    echo "$hosts" >"/etc/netns/$ns_prefix-n$i/hosts"
    # Names outside the fleet fail at once instead of waiting on a name server out of reach.
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' \
      >"/etc/netns/$ns_prefix-n$i/resolv.conf"
  done
  # One ip process per namespace: the hub's bridge with one veth per node, whose other end is
  # eth0 of the node.
  {
    echo "netns add $ns_prefix-hub"
    for ((i = 1; i <= n; i++)); do echo "netns add $ns_prefix-n$i"; done
  } | ip -batch -
  {
    echo "link add br0 type bridge"
    echo "link set br0 up"
    for ((i = 1; i <= n; i++)); do
      echo "link add n$i type veth peer name eth0 netns $ns_prefix-n$i"
      echo "link set n$i master br0 up"
    done
  } | ip -n "$ns_prefix-hub" -batch -
  for ((i = 1; i <= n; i++)); do
    printf 'link set lo up\naddr add %s/24 dev eth0\nlink set eth0 up\n' "$subnet.$i" |
      ip -n "$ns_prefix-n$i" -batch -
  done

  # The seeder first: the others ask it for their names as they start.
  for ((i = 1; i <= n; i++)); do
    [[ ",$held," == *",$i,"* ]] && continue
    launch_node "$i"
    if [ "$i" = 1 ]; then await_nodes 1; else later+=("$i"); fi
  done
  await_nodes "${later[@]}"
  cmd_status
  local prefix=""
  [ "$fleet" = hv ] || prefix="FLEET_NAME=$fleet "
  echo
  echo "Try:  ${prefix}scripts/fleet.sh exec $((n < 3 ? n : 3)) build/hivrel -get ."
  echo "      ${prefix}scripts/fleet.sh down"
}

cmd_status() {
  local n i state pid
  n=$(fleet_size)
  echo "fleet $fleet: $n nodes, seeder $fleet-node1 ($subnet.1), files in $dir"
  for ((i = 1; i <= n; i++)); do
    if pid=$(running_pid "$i"); then state="running pid $pid"; else state="stopped"; fi
    printf '  node %-3s %-16s %-12s %-18s %s\n' "$i" "$fleet-node$i" "$subnet.$i" "$state" \
      "$dir/node$i/log"
  done
}

# Also cleans up after a crashed run: it goes by the namespace names, not by recorded state.
cmd_down() {
  local namespaces ns pids deadline
  namespaces=$(fleet_namespaces)
  for ns in $namespaces; do
    pids=$(ip netns pids "$ns" || true)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  done
  deadline=$((SECONDS + 10))
  for ns in $namespaces; do
    while [ -n "$(ip netns pids "$ns" 2>/dev/null || true)" ]; do
      [ "$SECONDS" -lt "$deadline" ] || die "processes in namespace $ns did not end"
      sleep 0.05
    done
  done
  # Deleting a namespace takes its links with it: the bridge, the veth pairs.
  [ -z "$namespaces" ] || printf 'netns del %s\n' $namespaces | ip -batch -
  # /etc/netns itself stays: other fleets may be using it.
  find /etc/netns -maxdepth 1 -regextype egrep -regex "/etc/netns/$ns_prefix-n[0-9]+" \
    -exec rm -rf {} + 2>/dev/null || true
  rm -rf "$dir"
}

[ $# -ge 1 ] || usage
[[ "$fleet" =~ ^[a-z][a-z0-9]{0,15}$ ]] ||
  die "FLEET_NAME must be a lower-case letter and up to 15 more letters or digits"
[[ "$wait_seconds" =~ ^[0-9]+$ ]] || die "FLEET_WAIT must be a whole number of seconds"
[ "$(id -u)" -eq 0 ] || die "needs root (it creates network namespaces)"
command -v ip >/dev/null && command -v unshare >/dev/null ||
  die "needs ip (iproute2) and unshare (util-linux): scripts/setup.sh installs them"
bin=${FLEET_BIN:-$repo/build/hivrel}
command=$1
shift
case "$command" in
  up) cmd_up "$@" ;;
  down) [ $# -eq 0 ] || usage; cmd_down ;;
  status) [ $# -eq 0 ] || usage; cmd_status ;;
  exec)
    [ $# -ge 2 ] || usage
    check_node "$1"
    node=$1
    shift
    # The node's network, its /etc/hosts and /etc/resolv.conf (bind-mounted by ip netns
    # exec) and its host name.
    exec ip netns exec "$ns_prefix-n$node" unshare --uts /bin/sh -c 'hostname "$0" && exec "$@"' \
      "$fleet-node$node" "$@"
    ;;
  start | stop | pid | log)
    [ $# -eq 1 ] || usage
    check_node "$1"
    case "$command" in
      start) launch_node "$1" && await_nodes "$1" ;;
      stop) stop_node "$1" ;;
      pid) running_pid "$1" || die "node $1 is not running" ;;
      log) echo "$dir/node$1/log" ;;
    esac
    ;;
  *) usage ;;
esac
