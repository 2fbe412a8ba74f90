#!/bin/bash
# Queue delivery benchmark: 1,000 queued messages of 10 KiB handed to a
# smart host that is Postfix's smtp-sink on loopback, side by side in the
# same run with Postfix relaying the same 1,000 messages to the same sink.
#
#   bench/queue/run.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback; BENCH_ADDR, default
# 127.0.0.1, is the address of every server), per round:
#   smtp-sink on 127.0.0.1:2526 takes every message.
#   pelmar (Multiple 19, QueueAlways 0, hosts.conf "*" -> 127.0.0.1:2526) on
#     127.0.0.1:2525 is given the messages by smtp-source; nothing leaves the
#     queue until a pass is asked for (SIGUSR1). Measured: from that request
#     until the queue directory holds no record. Its connections carry
#     several messages each, as Postfix's connection cache does. Multiple
#     19 lets 20 deliveries run at once: Postfix's stock concurrency towards
#     one destination, so both sides keep 20 connections to the sink.
#   Postfix (relayhost [127.0.0.1]:2526, stock concurrency) is given the
#     same messages with delivery deferred; measured: from the flush until
#     its queue is empty.
# Prints messages per second of each, $RUNS rounds (default 7: a pass of
# 1,000 messages lasts a few tenths of a second, so single rounds swing),
# medians, and the ratio pelmar / Postfix. Needs root (Postfix switches to
# its own user).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/queuelib.sh"
bench_netns -n "$@"
PELMAR=$(bench_pelmar "${1:-}")
MSGS=${MSGS:-1000}
SIZE=${SIZE:-10240}
RUNS=${RUNS:-7}
MULTIPLE=${MULTIPLE:-19}
PORT=2525
SMART_PORT=2526
SOURCE=$(command -v smtp-source || echo /usr/sbin/smtp-source)
SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)

queue_tmpdir queuebench

"$SINK" -u nobody -h sink.bench.test "$(bench_hostport "$BENCH_ADDR" "$SMART_PORT")" 256 &
PIDS+=($!)
wait_tcp "$SMART_PORT"

run_pelmar() {
    local d="$T/pelmar" start end
    start_pelmar "$d" "$MULTIPLE"
    inject "$MSGS" "$SIZE"
    [ "$(ls "$d/mqueue" | grep -c '^DF_')" -eq "$MSGS" ] || { echo "pelmar queued too few" >&2; exit 1; }
    start=$(now)
    kill -USR1 "$PELMAR_PID"
    while compgen -G "$d/mqueue/DF_*" >/dev/null; do sleep 0.01; done
    end=$(now)
    stop_pelmar
    local relayed
    relayed=$(cat "$d"/log/mail* | grep -c 'Relay Success' || true)
    [ "$relayed" -eq "$MSGS" ] || { echo "pelmar relayed $relayed of $MSGS" >&2; exit 1; }
    echo "$MSGS / ($end - $start)" | bc -l
}

run_postfix() {
    local d="$T/postfix" start end
    start_postfix "$d" "$MSGS" "$SIZE"
    local queued
    queued() { find "$d/queue/incoming" "$d/queue/active" "$d/queue/deferred" \
                    "$d/queue/maildrop" -type f 2>/dev/null | wc -l; }
    sleep 1
    start=$(now)
    postqueue -c "$d/etc" -f
    while [ "$(queued)" -gt 0 ]; do sleep 0.01; done
    end=$(now)
    stop_postfix "$d"
    local relayed
    relayed=$(grep -c 'status=sent' "$d/postfix.log" || true)
    [ "$relayed" -eq "$MSGS" ] || { echo "postfix relayed $relayed of $MSGS" >&2; exit 1; }
    echo "$MSGS / ($end - $start)" | bc -l
}

P=(); F=()
for run in $(seq 1 "$RUNS"); do
    p=$(run_pelmar); f=$(run_postfix)
    printf 'run %d: pelmar %.1f msg/s, postfix %.1f msg/s\n' "$run" "$p" "$f"
    P+=("$p"); F+=("$f")
done
pm=$(printf '%s\n' "${P[@]}" | median); fm=$(printf '%s\n' "${F[@]}" | median)
printf '== queue delivery %d x %d B to smtp-sink: pelmar (Multiple %d) median %.1f msg/s, postfix median %.1f msg/s, ratio pelmar/postfix %.2f\n' \
    "$MSGS" "$SIZE" "$MULTIPLE" "$pm" "$fm" "$(echo "$pm / $fm" | bc -l)"
