# Sourced by the stand-ins of this folder, which bench_addr_peers (lib.sh)
# puts first on the PATH of the peer scripts when BENCH_ADDR is an IPv6
# address: the peer scripts start their servers and clients on 127.0.0.1,
# and these move the measured traffic to BENCH_ADDR. A server keeps
# listening on 127.0.0.1 beside it, where the peer scripts wait for it.
#
#   real_command NAME: the program NAME on the PATH the benchmark had
#     before (BENCH_REAL_PATH).
#   conf_of OPTION ARGS...: the value that follows OPTION in ARGS.

real_command() {
    PATH=$BENCH_REAL_PATH command -v "$1" || { echo "no $1 on PATH" >&2; return 1; }
}

conf_of() {
    local option=$1
    shift
    while [ $# -gt 1 ]; do
        [ "$1" = "$option" ] && { echo "$2"; return 0; }
        shift
    done
}
