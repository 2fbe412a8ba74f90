#!/bin/bash
# Cached answers under attack: a client of the machine itself asks a name
# pelmar has cached, $RATE times a second, while another source the relay
# rules trust floods it with questions for random names; the share answered
# within 100 ms is the figure (target: over 99%).
#
#   bench/dns/flood.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback):
#   127.0.0.10:53   nsd: the root, bench.test. (answers at once) and the
#                   delegation of slow.test. to 127.0.0.14
#   127.0.0.14:53   a socket that takes questions and never answers
#   127.0.0.1:53    pelmar (RateLimit $RATELIMIT; 0 leaves the flood unlimited)
#   127.0.0.77      the flooding source (AllowHosts in mail.conf)
# With an IPv6 BENCH_ADDR (::1) pelmar listens there, and the flood comes
# from fd00:0:0:77::77.
# Cases: no flood, $FLOODS flooding processes into bench.test., the same
# into slow.test.; each measured for $SECS seconds.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"
PELMAR=$(bench_pelmar "${1:-}")
RATE=${RATE:-1000}
SECS=${SECS:-10}
FLOODS=${FLOODS:-2}
RATELIMIT=${RATELIMIT:-0}
HERE=$(cd "$(dirname "$0")" && pwd)

bench_tmpdir dnsflood
mkdir -p "$T/nsd" "$T/pelmar"
SOA="@ SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 3600"
printf '%s\n' '$ORIGIN .' '$TTL 86400' "$SOA" "@ NS a.root." "a.root. A 127.0.0.10" \
    "bench.test. NS a.root." "slow.test. NS ns.slow.test." "ns.slow.test. A 127.0.0.14" \
    >"$T/nsd/root.zone"
printf '%s\n' '$ORIGIN bench.test.' '$TTL 86400' "$SOA" "@ NS a.root." "www A 192.0.2.80" \
    >"$T/nsd/bench.zone"
bench_nsd .=root.zone bench.test.=bench.zone
python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.14", 53))
while True: s.recvfrom(65535)' &
PIDS+=($!)

FLOODER=127.0.0.77
if [ "$(bench_ip6)" = yes ]; then
    FLOODER=fd00:0:0:77::77
    ip -6 addr add "$FLOODER/128" dev lo nodad
fi
printf 'BindAddr=%s\nPort=53\nLogLevel=1\nDnssecValidation=0\nRateLimit=%d\n' "$BENCH_ADDR" "$RATELIMIT" \
    >"$T/pelmar/dns.conf"
printf '.\t3600000\tIN\tNS\ta.root.\na.root.\t3600000\tA\t127.0.0.10\n' >"$T/pelmar/named.ca"
printf 'SmtpBindAddr=127.0.0.1\nSmtpPort=2599\nAllowHosts=127.0.0.1 ::1 %s\n' "$FLOODER" >"$T/pelmar/mail.conf"
"$PELMAR" --service --data-dir "$T/pelmar" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 200); do
    dig +short +tries=1 +time=1 @"$BENCH_ADDR" www.bench.test A 2>/dev/null | grep -q 192.0.2.80 && break
    sleep 0.05
done

echo "nproc=$(nproc) rate=$RATE/s secs=$SECS floods=$FLOODS ratelimit=$RATELIMIT over $BENCH_ADDR"
for zone in none bench.test slow.test; do
    flooders=()
    if [ "$zone" != none ]; then
        for _ in $(seq 1 "$FLOODS"); do
            python3 "$HERE/flood.py" flood "$BENCH_ADDR" 53 "$FLOODER" "$zone" &
            flooders+=($!)
        done
        sleep 1
    fi
    echo "flood into $zone: $(python3 "$HERE/flood.py" measure "$BENCH_ADDR" 53 www.bench.test "$RATE" "$SECS")"
    for pid in "${flooders[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done
done
