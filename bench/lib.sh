# Shell steps the benchmark scripts share; sourced by bench/<area>/run.sh.
#
#   bench_netns FLAGS ARGS...: runs the calling script again inside a
#     private network namespace (unshare FLAGS: -rn, or -n where a peer must
#     switch users as real root) with only loopback up; returns in the copy
#     that is already inside.
#   bench_pelmar [PATH]: the absolute path of the server binary (default
#     build/pelmar of the tree); fails when there is none.
#   bench_tmpdir NAME: makes the scratch folder $T (/tmp/pelmar-NAME.XXXXXX)
#     and, at exit, ends every process of $PIDS and removes $T (kept when
#     KEEP is set). A script may define bench_before_cleanup to stop its
#     peers first.
#   bench_alternate SCRIPT FILTER PEER_LOG PELMAR_LOG [VAR=VALUE...]: runs
#     the peer script SCRIPT of $PEERS $ROUNDS times against the peer and
#     against pelmar (the VAR=VALUE settings, e.g. SERVER_CMD), alternating
#     so that both see the same state of the machine; appends each side's
#     output to its log and shows the lines that match FILTER. The runs'
#     scratch folders are removed at the end. With BENCH_CPUS set, both
#     sides run on those processors only (taskset -c).
#   bench_nsd NAME=FILE...: starts nsd on 127.0.0.10:53 serving each zone NAME
#     from FILE of $T/nsd (its process joins $PIDS).
#   bench_postfix_conf DIR PORT HOSTNAME: the main.cf and master.cf of a
#     Postfix in DIR (etc/, queue/, data/, its log DIR/postfix.log) whose smtpd
#     listens on BENCH_ADDR:PORT, as the end-to-end tests' Postfix starts from
#     (tests/lib/postfix_peer.py); the caller adds its own main.cf lines.
#   bench_split_cpus DIR CLIENTS: "SERVER_LIST CLIENT_LIST", CLIENTS
#     processors for a client and the rest for the servers. The client's are
#     the last ones that do not take the interrupts of the disk under DIR:
#     the handling of the completions of the servers' writes would otherwise
#     be charged to the client. Prints nothing when there are fewer than
#     CLIENTS + 2 processors.
#   BENCH_ADDR: the loopback address the servers under test listen on and
#     the clients of these scripts ask (default 127.0.0.1; BENCH_ADDR=::1
#     runs them over IPv6). bench_ip6 tells "yes" for an IPv6 one, else
#     "no" (for do-ip6 lines); bench_hostport ADDR PORT is "ADDR:PORT" with
#     an IPv6 address in brackets. bench_listen_addrs: the bind addresses of
#     a server under test: 127.0.0.1, where the peer scripts wait for it to
#     come up, and BENCH_ADDR beside it. bench_addr_peers: with an IPv6
#     BENCH_ADDR, puts the stand-ins of bench/addr first on the PATH, so
#     that the peer scripts' own servers and clients speak over it too.
#   now: the time in seconds with fractions.
#   median: the median of the numbers on stdin, one a line.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BENCH_ADDR=${BENCH_ADDR:-127.0.0.1}

bench_ip6() { case $BENCH_ADDR in *:*) echo yes ;; *) echo no ;; esac; }

bench_hostport() {
    case $1 in *:*) echo "[$1]:$2" ;; *) echo "$1:$2" ;; esac
}

bench_listen_addrs() {
    if [ "$BENCH_ADDR" = 127.0.0.1 ]; then echo 127.0.0.1; else echo "127.0.0.1 $BENCH_ADDR"; fi
}

bench_addr_peers() {
    [ "$(bench_ip6)" = yes ] || return 0
    export BENCH_REAL_PATH=$PATH PATH="$BENCH_ROOT/bench/addr:$PATH"
}

bench_netns() {
    local flags=$1
    shift
    if [ -z "${PELMAR_BENCH_NETNS:-}" ]; then
        exec env PELMAR_BENCH_NETNS=1 unshare "$flags" -- bash "$0" "$@"
    fi
    ip link set lo up
}

bench_pelmar() {
    local bin
    bin=$(realpath "${1:-$BENCH_ROOT/build/pelmar}")
    [ -x "$bin" ] || { echo "no server binary at $bin" >&2; return 1; }
    echo "$bin"
}

PIDS=()
bench_cleanup() {
    if declare -F bench_before_cleanup >/dev/null; then bench_before_cleanup; fi
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "${KEEP:-}" ]; then echo "kept $T" >&2; else rm -rf "$T"; fi
}

bench_tmpdir() {
    T=$(mktemp -d "/tmp/pelmar-$1.XXXXXX")
    trap bench_cleanup EXIT
}

bench_alternate() {
    local script=$1 filter=$2 peerlog=$3 ownlog=$4 round
    shift 4
    # Every run keeps its scratch folder until all runs are done: removing a
    # run's thousands of files just before the next one would have that
    # run's creates walk over the freed inodes (ext4 without a journal
    # passes over inodes freed in the last minutes), which measures the
    # cleanup, not the server.
    local pin=()
    [ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
    for round in $(seq 1 "$ROUNDS"); do
        (cd "$PEERS" && KEEP=1 "${pin[@]}" "./$script") 2>&1 | tee -a "$peerlog" | grep -E "$filter"
        (cd "$PEERS" && env KEEP=1 "$@" "${pin[@]}" "./$script") 2>&1 | tee -a "$ownlog" | grep -E "$filter"
    done
    sed -n 's/^kept //p' "$peerlog" "$ownlog" | xargs -r rm -rf
}

# The processors that have taken interrupts of the (PCI) device of the
# disk under $1, one a line.
bench_disk_irq_cpus() {
    local src disk dev irq
    src=$(findmnt -no SOURCE -T "$1" 2>/dev/null) || return 0
    disk=$(lsblk -no PKNAME "$src" 2>/dev/null | head -1)
    [ -n "$disk" ] || disk=$(basename "$src")
    dev=$(readlink -f "/sys/block/$disk/device" 2>/dev/null) || return 0
    while [ -n "$dev" ] && [ "$dev" != / ] && [ ! -d "$dev/msi_irqs" ]; do dev=$(dirname "$dev"); done
    [ -d "$dev/msi_irqs" ] || return 0
    for irq in $(ls "$dev/msi_irqs"); do
        # An interrupt that never fired (a configuration vector) takes no time.
        awk -v irq="$irq:" '$1 == irq { for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) n += $i; exit !(n > 0) }' \
            /proc/interrupts && cat "/proc/irq/$irq/effective_affinity_list" 2>/dev/null
    done | tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

bench_split_cpus() {
    local n busy
    n=$(nproc)
    busy=" $(bench_disk_irq_cpus "$1" | tr '\n' ' ') "
    awk -v n="$n" -v k="$2" -v busy="$busy" 'BEGIN {
        if (n < k + 2) exit
        for (c = n - 1; c >= 0 && got < k; c--)
            if (index(busy, " " c " ") == 0) { client[c] = 1; got++ }
        for (c = n - 1; c >= 0 && got < k; c--)
            if (!(c in client)) { client[c] = 1; got++ }
        for (c = 0; c < n; c++) {
            if (c in client) cl = cl (cl == "" ? "" : ",") c
            else sv = sv (sv == "" ? "" : ",") c
        }
        print sv, cl
    }'
}

now() { date +%s.%N; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

bench_nsd() {
    local conf="$T/nsd/nsd.conf" zone
    cat >"$conf" <<CONF
server:
  ip-address: 127.0.0.10
  port: 53
  username: ""
  chroot: ""
  zonesdir: "$T/nsd"
  database: ""
  pidfile: "$T/nsd/nsd.pid"
  logfile: "$T/nsd/nsd.log"
  xfrdfile: "$T/nsd/xfrd.state"
  zonelistfile: "$T/nsd/zone.list"
  xfrdir: "$T/nsd"
  server-count: 1
  do-ip6: no
remote-control:
  control-enable: no
CONF
    for zone in "$@"; do
        printf 'zone:\n  name: "%s"\n  zonefile: "%s"\n' "${zone%%=*}" "${zone#*=}" >>"$conf"
    done
    nsd -d -c "$conf" 2>"$T/nsd/stderr" &
    PIDS+=($!)
}

bench_postfix_conf() {
    python3 "$BENCH_ROOT/tests/lib/postfix_peer.py" "$1" "$2" "$3" "$BENCH_ADDR"
}
