#!/bin/bash
# Stands in for smtp-source (SOURCE_BIN) on the benchmark's PATH: runs
# CLIENT_PROCS processes that share the sessions (-s) and the messages (-m)
# of one call between them, on CLIENT_CPUS when it is set, and waits for
# all of them. A call with fewer sessions than processes runs one.
set -uo pipefail
args=("$@")
sessions=1 messages=1
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    case ${args[i]} in
    -s) sessions=${args[i + 1]} ;;
    -m) messages=${args[i + 1]} ;;
    esac
done
procs=$CLIENT_PROCS
[ "$sessions" -lt "$procs" ] && procs=1
share() { # TOTAL K: the K-th of $procs shares
    echo $(($1 / procs + ($2 < $1 % procs)))
}
pin=()
[ -z "${CLIENT_CPUS:-}" ] || pin=(taskset -c "$CLIENT_CPUS")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null' TERM INT
for ((k = 0; k < procs; k++)); do
    a=("${args[@]}")
    for ((i = 0; i + 1 < ${#a[@]}; i++)); do
        case ${a[i]} in
        -s) a[i + 1]=$(share "$sessions" "$k") ;;
        -m) a[i + 1]=$(share "$messages" "$k") ;;
        esac
    done
    "${pin[@]}" "$SOURCE_BIN" "${a[@]}" &
    pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
exit $rc
