#!/bin/bash
# DNS benchmark with DNSSEC validation on in both servers: pelmar and a
# validating Unbound, each with $THREADS threads and the same trust anchor,
# resolve from the same signed root the $NAMES names of a signed zone.
#
#   bench/dns/validating.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback):
#   127.0.0.10:53   nsd: the root and sign.test. (n1..n$NAMES, A), both
#                   signed here (ECDSA P-256, NSEC) with keys made here
#   $BENCH_ADDR:5300  pelmar (Threads=$THREADS), iterative, validating
#   $BENCH_ADDR:5353  Unbound (num-threads $THREADS), validator and iterator
# Each server from a fresh start: the cold fill (dnsperf asks every name
# once, $COLD_OUTSTANDING at a time: the names a second) and the resident
# size it grew by over the names it took in (bytes per cached name). Then
# $RUNS rounds over the same names, now cached, taking turns ($SECS s,
# $CLIENTS clients, -Q $MAXQPS): the median answers a second. Last the
# ratios pelmar / Unbound. Both run on $SERVER_CPUS, dnsperf on $CLIENT_CPUS.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"
PELMAR=$(bench_pelmar "${1:-}")
NAMES=${NAMES:-100000}
SECS=${SECS:-10}
RUNS=${RUNS:-3}
CLIENTS=${CLIENTS:-32}
DTHREADS=${DTHREADS:-8}
THREADS=${THREADS:-4}
MAXQPS=${MAXQPS:-1000000}
OUTSTANDING=${OUTSTANDING:-2000}
COLD_OUTSTANDING=${COLD_OUTSTANDING:-100}
SERVER_CPUS=${SERVER_CPUS:-0-$((THREADS - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$THREADS-$((THREADS + DTHREADS - 1))}
PELMAR_PORT=5300
UNBOUND_PORT=5353

bench_tmpdir dnssecbench

wait_udp() { # ADDRESS PORT
    for _ in $(seq 1 400); do
        ss -lun | grep -qF "$(bench_hostport "$1" "$2") " && return 0
        sleep 0.05
    done
    echo "nothing bound on udp $1:$2" >&2
    exit 1
}

# The signed zones and the trust anchor.
mkdir -p "$T/nsd" "$T/keys" "$T/pelmar" "$T/unbound"
cd "$T/keys"
root_key=$(ldns-keygen -a ECDSAP256SHA256 -k -r /dev/urandom .)
zone_key=$(ldns-keygen -a ECDSAP256SHA256 -k -r /dev/urandom sign.test.)
SOA="@ SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 3600"
{
    printf '%s\n' '$ORIGIN .' '$TTL 86400' "$SOA" "@ NS a.root." "a.root. A 127.0.0.10" \
        "sign.test. NS a.root."
    cat "$zone_key.ds"
} >root.zone
{
    printf '%s\n' '$ORIGIN sign.test.' '$TTL 86400' "$SOA" "@ NS a.root."
    for i in $(seq 1 "$NAMES"); do
        printf 'n%d A 10.%d.%d.%d\n' "$i" $(( (i >> 16) & 255 )) $(( (i >> 8) & 255 )) $(( i & 255 ))
    done
} >sign.zone
ldns-signzone -o . -f "$T/nsd/root.zone" root.zone "$root_key"
ldns-signzone -o sign.test. -f "$T/nsd/sign.zone" sign.zone "$zone_key"
cp "$root_key.key" "$T/root.key"
cd - >/dev/null
seq 1 "$NAMES" | sed 's/^/n/; s/$/.sign.test A/' >"$T/queries"

taskset -c "$CLIENT_CPUS" true  # fails early on a CPU list this machine lacks
taskset -c "$SERVER_CPUS" true
bench_nsd .=root.zone sign.test.=sign.zone
wait_udp 127.0.0.10 53
printf '.\t3600000\tIN\tNS\ta.root.\na.root.\t3600000\tA\t127.0.0.10\n' >"$T/hints"

cat >"$T/unbound/unbound.conf" <<EOF
server:
  interface: $BENCH_ADDR
  port: $UNBOUND_PORT
  num-threads: $THREADS
  so-reuseport: yes
  so-rcvbuf: 4m
  do-ip6: $(bench_ip6)
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$T/unbound"
  pidfile: "$T/unbound/unbound.pid"
  logfile: "$T/unbound/unbound.log"
  use-syslog: no
  module-config: "validator iterator"
  trust-anchor-file: "$T/root.key"
  root-hints: "$T/hints"
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  access-control: ::1/128 allow
  local-zone: "test." nodefault
  msg-cache-size: 256m
  rrset-cache-size: 256m
  key-cache-size: 16m
  outgoing-range: 4096
  num-queries-per-thread: 1024
remote-control:
  control-enable: no
EOF
printf 'BindAddr=%s\nPort=%d\nLogLevel=1\nThreads=%d\nCacheSize=%d\nTrustAnchorFile=%s\n' \
    "$BENCH_ADDR" "$PELMAR_PORT" "$THREADS" $((NAMES * 2 + 10000)) "$T/root.key" >"$T/pelmar/dns.conf"
cp "$T/hints" "$T/pelmar/named.ca"
printf 'SmtpBindAddr=127.0.0.1\nSmtpPort=2599\n' >"$T/pelmar/mail.conf"

# dnsperf PORT QPS SECS OUTSTANDING [-n 1] -> "qps lost rcodes"
perf() {
    local out="$T/perf.out"
    taskset -c "$CLIENT_CPUS" timeout $(($3 + 600)) dnsperf -s "$BENCH_ADDR" -p "$1" -d "$T/queries" \
        -l "$3" -c "$CLIENTS" -T "$DTHREADS" -q "$4" -Q "$2" -t 5 ${5:-} >"$out" 2>&1 || true
    awk '/Queries per second/ {q=$4} /Queries lost/ {lost=$3}
         /Response codes/ {sub(/^ *Response codes: */, ""); gsub(/ /, ""); r=$0}
         END {printf "%s %s [%s]\n", q ? q : 0, lost, r}' "$out"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# fill NAME PORT CMD...: starts the server, then the cold fill and the bytes per name.
fill() {
    local who=$1 port=$2 pid qps lost rcodes before after
    shift 2
    taskset -c "$SERVER_CPUS" "$@" >/dev/null 2>&1 &
    pid=$!
    PIDS+=($pid)
    eval "${who}_pid=$pid"
    wait_udp "$BENCH_ADDR" "$port"
    dig +short -p "$port" @"$BENCH_ADDR" n1.sign.test A >/dev/null  # the chain of trust, once
    before=$(rss_kb "$pid")
    read -r qps lost rcodes < <(perf "$port" "$MAXQPS" 600 "$COLD_OUTSTANDING" "-n 1")
    after=$(rss_kb "$pid")
    echo "$who cold fill: $qps names/s lost=$lost rcodes=$rcodes; resident $before KiB -> $after KiB"
    echo "$who AD: $(dig +dnssec -p "$port" @"$BENCH_ADDR" n7.sign.test A | grep -c ' ad')"
    eval "${who}_cold=$qps; ${who}_bytes=$(( (after - before) * 1024 / NAMES ))"
}

echo "nproc=$(nproc) $(unbound -V | head -1) names=$NAMES threads=$THREADS secs=$SECS runs=$RUNS server_cpus=$SERVER_CPUS client_cpus=$CLIENT_CPUS"
echo "load: $(uptime)"
fill unbound "$UNBOUND_PORT" unbound -d -c "$T/unbound/unbound.conf"
fill pelmar "$PELMAR_PORT" "$PELMAR" --service --data-dir "$T/pelmar"
# The cached rounds take turns, so that both see the same load.
declare -A Q
for r in $(seq 1 "$RUNS"); do
    for who in pelmar unbound; do
        [ $((r % 2)) = 0 ] && who=$([ "$who" = pelmar ] && echo unbound || echo pelmar)
        port=$([ "$who" = pelmar ] && echo "$PELMAR_PORT" || echo "$UNBOUND_PORT")
        read -r q lost rcodes < <(perf "$port" "$MAXQPS" "$SECS" "$OUTSTANDING")
        echo "$who cached round $r: qps=$q lost=$lost rcodes=$rcodes"
        Q[$who]+="$q "
    done
done
for who in pelmar unbound; do
    eval "${who}_cached=$(echo "${Q[$who]}" | tr ' ' '\n' | grep . | median)"
done
awk -v pc="$pelmar_cold" -v uc="$unbound_cold" -v pq="$pelmar_cached" -v uq="$unbound_cached" \
    -v pb="$pelmar_bytes" -v ub="$unbound_bytes" \
    'BEGIN {printf "== cached: pelmar %s qps, unbound %s: ratio=%.2f (target >= 1.5)\n", pq, uq, pq / uq;
            printf "== cold fill: pelmar %s names/s, unbound %s: ratio=%.2f (target >= 1.2)\n", pc, uc, pc / uc;
            printf "== bytes per cached name: pelmar %d, unbound %d (target: pelmar <= unbound)\n", pb, ub}'
