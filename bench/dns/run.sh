#!/bin/bash
# DNS server benchmark: dnsperf against pelmar's UDP listeners for names its
# cache already holds, side by side in the same run with Unbound answering
# the same names from its local data, once with one thread and once with
# as many threads as pelmar uses.
#
#   bench/dns/run.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback):
#   127.0.0.10:53   nsd, the root and bench.test. (host1..host$NAMES, A + MX)
#                   and mem.test. (m1..m$MEMNAMES, A)
#   $BENCH_ADDR:5300  pelmar (Threads=$THREADS), iterative from that root (the
#                   unsigned test root: validation off, see validating.sh); one
#                   cold pass fills its cache, every measured query is a hit
#   $BENCH_ADDR:5353  Unbound num-threads 1, the same names as local-data
#   $BENCH_ADDR:5354  Unbound num-threads $THREADS, the same
# Pinning: pelmar and both Unbounds run on the same CPUs, $SERVER_CPUS
# (default the first $THREADS), dnsperf on $CLIENT_CPUS (default the next
# $DTHREADS), so the client never takes a server's CPU and every server gets
# the same ones. Every server takes the queries in through a receive buffer
# of 4 MiB a socket (pelmar's own), so that none drops them where another
# would queue them.
# Each round runs the three servers in turn, the order rotating from round
# to round: an open run (-Q $MAXQPS, $SECS s, $CLIENTS clients, at most
# $OUTSTANDING queries in flight, so the server and not the client's window
# sets the rate) for the rate, and a light run (-Q $LIGHTQPS) for the
# latency without queueing; $RUNS rounds, medians, and pelmar / each
# Unbound. Each open run shows the CPU the server and dnsperf used (100 =
# one CPU): a dnsperf near 100 x $DTHREADS would mean the client, not
# the server, was the limit. Last, the memory a cached record costs: pelmar's
# resident size before and after resolving the $MEMNAMES names of
# mem.test., over the records its cache took in.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"
PELMAR=$(bench_pelmar "${1:-}")
NAMES=${NAMES:-1000}
SECS=${SECS:-10}
CLIENTS=${CLIENTS:-32}
DTHREADS=${DTHREADS:-8}
THREADS=${THREADS:-4}
MEMNAMES=${MEMNAMES:-100000}
MAXQPS=${MAXQPS:-1000000}
LIGHTQPS=${LIGHTQPS:-5000}
LIGHT_SECS=${LIGHT_SECS:-5}
RUNS=${RUNS:-5}
OUTSTANDING=${OUTSTANDING:-2000}
SERVER_CPUS=${SERVER_CPUS:-0-$((THREADS - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$THREADS-$((THREADS + DTHREADS - 1))}
if [ "$(nproc)" -lt $((THREADS + DTHREADS)) ] && [ -z "${FORCE:-}" ]; then
    echo "$(nproc) CPUs: too few for $THREADS server and $DTHREADS client CPUs apart (set SERVER_CPUS and CLIENT_CPUS, and FORCE=1)" >&2
    exit 1
fi
PELMAR_PORT=5300
UNBOUND_PORT=5353
UNBOUNDN_PORT=5354

bench_tmpdir dnsbench

wait_udp() { # ADDRESS PORT
    for _ in $(seq 1 200); do
        ss -lun | grep -qF "$(bench_hostport "$1" "$2") " && return 0
        sleep 0.05
    done
    echo "nothing bound on udp $1:$2" >&2
    exit 1
}

# Zones, Unbound's local-data and the query file: A and MX of every name.
mkdir -p "$T/nsd" "$T/pelmar"
SOA="@ SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 3600"
printf '%s\n' '$ORIGIN .' '$TTL 86400' "$SOA" "@ NS a.root." "a.root. A 127.0.0.10" \
    "bench.test. NS a.root." "mem.test. NS a.root." >"$T/nsd/root.zone"
printf '%s\n' '$ORIGIN bench.test.' '$TTL 86400' "$SOA" "@ NS a.root." >"$T/nsd/bench.zone"
printf '%s\n' '$ORIGIN mem.test.' '$TTL 86400' "$SOA" "@ NS a.root." >"$T/nsd/mem.zone"
for i in $(seq 1 "$MEMNAMES"); do
    printf 'm%d A 10.%d.%d.%d\n' "$i" $(( (i >> 16) & 255 )) $(( (i >> 8) & 255 )) $(( i & 255 ))
done >>"$T/nsd/mem.zone"
seq 1 "$MEMNAMES" | sed 's/^/m/; s/$/.mem.test A/' >"$T/memqueries"
: >"$T/local.conf"; : >"$T/queries"
for i in $(seq 1 "$NAMES"); do
    a="10.$(( (i >> 16) & 255 )).$(( (i >> 8) & 255 )).$(( i & 255 ))"
    printf 'host%d A %s\nhost%d MX 10 mx%d\n' "$i" "$a" "$i" $((i % 10)) >>"$T/nsd/bench.zone"
    printf 'local-data: "host%d.bench.test. 86400 IN A %s"\n' "$i" "$a" >>"$T/local.conf"
    printf 'local-data: "host%d.bench.test. 86400 IN MX 10 mx%d.bench.test."\n' "$i" $((i % 10)) >>"$T/local.conf"
    printf 'host%d.bench.test A\nhost%d.bench.test MX\n' "$i" "$i" >>"$T/queries"
done

taskset -c "$CLIENT_CPUS" true  # fails early on a CPU list this machine lacks
taskset -c "$SERVER_CPUS" true
bench_nsd .=root.zone bench.test.=bench.zone mem.test.=mem.zone
wait_udp 127.0.0.10 53

unbound_conf() { # PORT THREADS
    cat <<EOF
server:
  interface: $BENCH_ADDR
  port: $1
  num-threads: $2
  so-reuseport: yes
  so-rcvbuf: 4m
  do-ip6: $(bench_ip6)
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$T"
  pidfile: "$T/unbound$1.pid"
  logfile: "$T/unbound$1.log"
  use-syslog: no
  module-config: "iterator"
  access-control: 127.0.0.0/8 allow
  access-control: ::1/128 allow
  local-zone: "." refuse
  local-zone: "bench.test." static
  include: "$T/local.conf"
remote-control:
  control-enable: no
EOF
}
unbound_conf "$UNBOUND_PORT" 1 >"$T/unbound1.conf"
unbound_conf "$UNBOUNDN_PORT" "$THREADS" >"$T/unboundn.conf"
taskset -c "$SERVER_CPUS" unbound -d -c "$T/unbound1.conf" &
UNBOUND1_PID=$!
PIDS+=($UNBOUND1_PID)
taskset -c "$SERVER_CPUS" unbound -d -c "$T/unboundn.conf" &
UNBOUNDN_PID=$!
PIDS+=($UNBOUNDN_PID)

printf 'BindAddr=%s\nPort=%d\nLogLevel=1\nClientMode=0\nDnssecValidation=0\nThreads=%d\nCacheSize=%d\n' \
    "$BENCH_ADDR" "$PELMAR_PORT" "$THREADS" $((MEMNAMES * 2 + 10000)) >"$T/pelmar/dns.conf"
printf '.\t3600000\tIN\tNS\ta.root.\na.root.\t3600000\tA\t127.0.0.10\n' >"$T/pelmar/named.ca"
printf 'SmtpBindAddr=127.0.0.1\nSmtpPort=2599\n' >"$T/pelmar/mail.conf"
taskset -c "$SERVER_CPUS" "$PELMAR" --service --data-dir "$T/pelmar" >/dev/null 2>&1 &
PELMAR_PID=$!
PIDS+=($PELMAR_PID)
wait_udp "$BENCH_ADDR" "$UNBOUND_PORT"
wait_udp "$BENCH_ADDR" "$UNBOUNDN_PORT"
wait_udp "$BENCH_ADDR" "$PELMAR_PORT"

# ticks PID: the CPU time the process has used so far, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# perf PORT QPS SECS [QUERIES] [SERVER_PID]
#   -> "qps avg_latency_us lost rcodes server_cpu client_cpu"
# With SERVER_PID, the CPU (100 = one CPU) the server and dnsperf used in
# the middle of the run, its first and last second left out.
perf() {
    local out="$T/perf.out" sc=- cc=- runner client s0 c0 s1 c1 span
    taskset -c "$CLIENT_CPUS" timeout $(($3 + 30)) dnsperf -s "$BENCH_ADDR" -p "$1" \
        -d "${4:-$T/queries}" -l "$3" -c "$CLIENTS" -T "$DTHREADS" -q "$OUTSTANDING" -Q "$2" \
        -t 2 >"$out" 2>&1 &
    runner=$!
    if [ -n "${5:-}" ] && [ "$3" -gt 2 ]; then
        span=$(($3 - 2))
        sleep 1
        client=$(pgrep -P "$runner" dnsperf || true)
        if [ -n "$client" ]; then
            s0=$(ticks "$5"); c0=$(ticks "$client")
            sleep "$span"
            s1=$(ticks "$5"); c1=$(ticks "$client")
            sc=$(( (s1 - s0) * 100 / HZ / span )); cc=$(( (c1 - c0) * 100 / HZ / span ))
        fi
    fi
    wait "$runner" || true
    awk -v sc="$sc" -v cc="$cc" '/Queries per second/ {q=$4} /Average Latency/ {l=$4*1e6}
         /Queries lost/ {lost=$3} /Response codes/ {sub(/^ *Response codes: */, ""); gsub(/ /, ""); r=$0}
         END {printf "%s %.1f %s [%s] %s %s\n", q ? q : 0, l, lost, r, sc, cc}' "$out"
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$PELMAR_PID/status"; }

echo "nproc=$(nproc) $(unbound -V | head -1) names=$NAMES queries=$((NAMES * 2)) secs=$SECS clients=$CLIENTS dnsperf_threads=$DTHREADS outstanding=$OUTSTANDING threads=$THREADS runs=$RUNS server_cpus=$SERVER_CPUS client_cpus=$CLIENT_CPUS"
echo "load: $(uptime)"
echo "cold pass through pelmar (fills its cache): $(perf $PELMAR_PORT 20000 5)"
dig +short -p "$PELMAR_PORT" @"$BENCH_ADDR" host1.bench.test MX

declare -A Q L
WHO=(unbound1 unboundn pelmar)
for r in $(seq 1 "$RUNS"); do
    for k in 0 1 2; do
        who=${WHO[$(( (r - 1 + k) % 3 ))]}
        case $who in
            unbound1) port=$UNBOUND_PORT pid=$UNBOUND1_PID ;;
            unboundn) port=$UNBOUNDN_PORT pid=$UNBOUNDN_PID ;;
            pelmar) port=$PELMAR_PORT pid=$PELMAR_PID ;;
        esac
        read -r qps lat lost rcodes scpu ccpu < <(perf "$port" "$MAXQPS" "$SECS" "" "$pid")
        read -r _ light _ < <(perf "$port" "$LIGHTQPS" "$LIGHT_SECS")
        echo "round $r $who: open qps=$qps avg_latency_us=$lat lost=$lost rcodes=$rcodes server_cpu=$scpu dnsperf_cpu=$ccpu; light (-Q $LIGHTQPS) avg_latency_us=$light"
        Q[$who]+="$qps "; L[$who]+="$light "
    done
done
for who in "${WHO[@]}"; do
    q=$(echo "${Q[$who]}" | tr ' ' '\n' | grep . | median)
    l=$(echo "${L[$who]}" | tr ' ' '\n' | grep . | median)
    echo "== $who: median qps=$q light avg latency us=$l"
    eval "${who}_q=$q; ${who}_l=$l"
done
awk -v pq="$pelmar_q" -v u1="$unbound1_q" -v un="$unboundn_q" -v n="$THREADS" \
    'BEGIN {printf "== pelmar / unbound 1 thread: qps ratio=%.2f (target >= 1.5)\n", pq / u1;
            printf "== pelmar / unbound %d threads: qps ratio=%.2f (target >= 1.0)\n", n, pq / un}'

# Memory per cached record: the resident size grows by what the cache takes
# in, one A record for each name of mem.test.
before=$(rss_kb)
filled=$(perf $PELMAR_PORT 10000 $((MEMNAMES / 9000 + 2)) "$T/memqueries")
after=$(rss_kb)
awk -v b="$before" -v a="$after" -v n="$MEMNAMES" -v f="$filled" \
    'BEGIN {printf "== memory: %d names resolved (%s), resident %d KiB -> %d KiB: %.0f bytes per cached record\n", n, f, b, a, (a - b) * 1024 / n}'
