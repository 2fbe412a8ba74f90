#!/bin/bash
# Queue pass towards a smart host that refuses connections: 10,000 queued
# messages of 4 KiB for one closed smart host, in pelmar and in Postfix,
# side by side in the same run; and the acceptance of single new messages
# while that pass runs, against the same server idle.
#
#   bench/queue/closed.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback; BENCH_ADDR, default
# 127.0.0.1, is the address of every server), per round:
#   Nothing listens on 127.0.0.1:2527, the smart host of both servers.
#   pelmar (QueueAlways 0, Multiple 19, hosts.conf "*" -> 127.0.0.1:2527) on
#     127.0.0.1:2525 is given $ENTRIES messages by smtp-source; nothing
#     leaves the queue until a pass is asked for (SIGUSR1).
#   Postfix (relayhost [127.0.0.1]:2527, stock settings otherwise) is given
#     the same messages with delivery deferred until all are queued; then
#     deferral is lifted and the queue flushed.
#   Before the pass, $IDLE single messages (one every $PERIOD s) time the
#     idle acceptance; during the pass the same probe runs until the pass
#     ends. The idle probe's messages are queued too and belong to the pass.
#   The passes retry deferred mail in both: Postfix's messages were
#     deferred once on their way in, pelmar's are tried once by a first
#     pass (timed too, and printed on its own line).
#   Measured: from the request (SIGUSR1, postqueue -f) until every entry of
#     the pass has been tried once (pelmar: its "raise numerical value of a
#     counter" lines; Postfix: its deferrals of those messages).
#   Each round times $PASSES such passes (default 5) in each server.
# Prints per round and as medians over $RUNS rounds (default 3): the pass
# time and milliseconds per entry of each, the ratio pelmar / Postfix, and
# each server's acceptance (median and p90, ms) idle and during the passes
# with the ratio pass / idle. Needs root (Postfix switches to its own user).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/queuelib.sh"
bench_netns -n "$@"
PELMAR=$(bench_pelmar "${1:-}")
ENTRIES=${ENTRIES:-10000}
SIZE=${SIZE:-4096}
RUNS=${RUNS:-3}
MULTIPLE=${MULTIPLE:-19}
PERIOD=${PERIOD:-0.2}
IDLE=${IDLE:-25}
PASSES=${PASSES:-5}
PORT=2525
SMART_PORT=2527  # nothing listens there
SOURCE=$(command -v smtp-source || echo /usr/sbin/smtp-source)
PROBE="$BENCH_ROOT/bench/queue/probe.py"
PASS_ENTRIES=$((ENTRIES + IDLE))

queue_tmpdir queueclosed

# wait_count TARGET COMMAND: until COMMAND prints at least TARGET (at most 10 min).
wait_count() {
    local target=$1 deadline=$((SECONDS + 600))
    shift
    while [ "$("$@")" -lt "$target" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "the pass did not end: $("$@") of $target" >&2; exit 1; }
        sleep 0.01
    done
}
# The pass with its acceptance probe: starts the probe, runs COMMAND (the
# request), waits with wait_count for COUNT_COMMAND to reach TARGET, stops
# the probe; prints the seconds from the request to the end of the pass.
# Probe times go to $1.
timed_pass() { # PROBE_FILE PORT REQUEST_COMMAND TARGET COUNT_COMMAND...
    local out=$1 port=$2 request=$3 start end probe
    shift 3
    rm -f "$T/stop" "$T/stop.started"
    python3 "$PROBE" "$port" probe@remote.test "$PERIOD" 0 "$T/stop" >"$out" &
    probe=$!
    # The first message goes in with the request.
    while [ ! -e "$T/stop.started" ]; do sleep 0.001; done
    start=$(now)
    eval "$request"
    wait_count "$@"
    end=$(now)
    touch "$T/stop"
    wait "$probe"
    echo "$end - $start" | bc -l
}

pelmar_tried() { cat "$T"/pelmar/log/mail* | grep -c 'MAIL-BOX raise numerical value of a counter' || true; }

run_pelmar() { # ROUND
    local d="$T/pelmar" pass queued
    start_pelmar "$d" "$MULTIPLE"
    inject "$ENTRIES" "$SIZE"
    python3 "$PROBE" "$PORT" idle@remote.test "$PERIOD" "$IDLE" >"$T/idle.pelmar.$1"
    [ "$(ls "$d/mqueue" | grep -c '^DF_')" -eq "$PASS_ENTRIES" ] || { echo "pelmar queued too few" >&2; exit 1; }
    # Deferred once, as Postfix's are before its passes: the first tries.
    timed_pass "$T/firstpass.pelmar.$1" "$PORT" "kill -USR1 $PELMAR_PID" "$PASS_ENTRIES" pelmar_tried \
        >"$T/first.pelmar.$1"
    for pass in $(seq 1 "$PASSES"); do
        # The probes' messages are queued too and go with the pass (a few
        # dozen more entries than Postfix's pass has).
        queued=$(ls "$d/mqueue" | grep -c '^DF_')
        timed_pass "$T/pass.pelmar.$1.$pass" "$PORT" "kill -USR1 $PELMAR_PID" \
            $(($(pelmar_tried) + queued)) pelmar_tried >>"$T/secs.pelmar"
    done
    stop_pelmar
}

# Postfix's deferrals of the pass's messages (not of the probe's during the
# pass), after the flush: the log up to it is cut off first.
postfix_tried() {
    tail -c +"$POSTFIX_MARK" "$T/postfix/postfix.log" |
        grep -E 'to=<(rcpt|idle)@remote\.test>.*status=deferred' | grep -vc 'deferred transport' || true
}

run_postfix() { # ROUND
    local d="$T/postfix" pass
    start_postfix "$d" "$ENTRIES" "$SIZE"
    # Idle: the deferred messages wait for their retry time.
    python3 "$PROBE" "$PORT" idle@remote.test "$PERIOD" "$IDLE" >"$T/idle.postfix.$1"
    for _ in $(seq 1 600); do
        [ "$(find "$d/queue/deferred" -type f | wc -l)" -ge "$PASS_ENTRIES" ] && break
        sleep 0.1
    done
    for pass in $(seq 1 "$PASSES"); do
        POSTFIX_MARK=$(($(stat -c %s "$d/postfix.log") + 1))
        timed_pass "$T/pass.postfix.$1.$pass" "$PORT" "postqueue -c $d/etc -f" "$PASS_ENTRIES" \
            postfix_tried >>"$T/secs.postfix"
    done
    stop_postfix "$d"
}

# percentile P < FILE: the P-th percentile (nearest rank) of the numbers.
percentile() { sort -g | awk -v p="$1" '{a[NR]=$1} END {i=int((p*NR+99)/100); if (i<1) i=1; print a[i]}'; }
acceptance() { # FILES...: "median p90" of their times
    cat "$@" | percentile 50 | tr '\n' ' '
    cat "$@" | percentile 90
}

for run in $(seq 1 "$RUNS"); do
    run_pelmar "$run"
    run_postfix "$run"
    p=$(tail -n "$PASSES" "$T/secs.pelmar" | median); f=$(tail -n "$PASSES" "$T/secs.postfix" | median)
    printf 'round %d: pass of %d entries: pelmar %.3f s (%.3f ms/entry), postfix %.3f s (%.3f ms/entry), ratio %.2f\n' \
        "$run" "$PASS_ENTRIES" "$p" "$(echo "$p * 1000 / $PASS_ENTRIES" | bc -l)" \
        "$f" "$(echo "$f * 1000 / $PASS_ENTRIES" | bc -l)" "$(echo "$p / $f" | bc -l)"
done
pm=$(median <"$T/secs.pelmar"); fm=$(median <"$T/secs.postfix")
first=$(cat "$T"/first.pelmar.* | median)
read -r fa fp < <(acceptance "$T"/firstpass.pelmar.*)
printf '== pelmar first tries (each record grows and is replaced, synced): median %.3f s (%.3f ms/entry), acceptance median %.2f ms p90 %.2f ms (%d)\n' \
    "$first" "$(echo "$first * 1000 / $PASS_ENTRIES" | bc -l)" "$fa" "$fp" "$(cat "$T"/firstpass.pelmar.* | wc -l)"
printf '== queue pass, %d x %d B for a closed smart host: pelmar (Multiple %d) median %.3f s (%.3f ms/entry), postfix median %.3f s (%.3f ms/entry), ratio pelmar/postfix %.2f\n' \
    "$PASS_ENTRIES" "$SIZE" "$MULTIPLE" "$pm" "$(echo "$pm * 1000 / $PASS_ENTRIES" | bc -l)" \
    "$fm" "$(echo "$fm * 1000 / $PASS_ENTRIES" | bc -l)" "$(echo "$pm / $fm" | bc -l)"
for server in pelmar postfix; do
    read -r im ip < <(acceptance "$T"/idle.$server.*)
    read -r pm9 pp < <(acceptance "$T"/pass.$server.*)
    printf '== acceptance %s: idle median %.2f ms p90 %.2f ms (%d), during the pass median %.2f ms p90 %.2f ms (%d), pass/idle median %.2f p90 %.2f\n' \
        "$server" "$im" "$ip" "$(cat "$T"/idle.$server.* | wc -l)" "$pm9" "$pp" \
        "$(cat "$T"/pass.$server.* | wc -l)" "$(echo "$pm9 / $im" | bc -l)" "$(echo "$pp / $ip" | bc -l)"
done
