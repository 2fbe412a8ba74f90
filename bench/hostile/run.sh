#!/bin/bash
# Hostile-peer benchmark: one address holds 300 connections to the SMTP
# server (half idle, half trickling a byte every two seconds, every one that
# is closed opened again at once) while a legitimate client from another
# address delivers messages and the DNS server resolves names it has not
# cached (through its resolver, from an nsd on loopback). Prints, without
# and with the attack, how many deliveries and lookups succeeded and their
# median and longest times. Figure to reach: under the attack every
# delivery within 2 s and every lookup answered.
#
#   bench/hostile/run.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: HOSTILE (connections, default 300), DELIVERIES (default 20),
# LOOKUPS (default 100), SETTLE (seconds the attack runs before measuring,
# default 5), BENCH_ADDR (::1: the servers over IPv6, the attacker taking
# the addresses of its /64 in turn).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"
PELMAR_BIN=$(bench_pelmar "${1:-}")
export PELMAR_BIN PYTHONPATH="$BENCH_ROOT/tests/lib"
exec python3 "$BENCH_ROOT/bench/hostile/hostile.py"
