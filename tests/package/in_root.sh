#!/bin/bash
# Runs a command in a Debian root: pivot_root in a private mount namespace
# (a chroot could not make the namespaces the program and the tests use).
# The command takes the place of this process, so its process id is ours.
#
#   tests/package/in_root.sh ROOT COMMAND [ARGUMENT...]
root=$1
shift
exec unshare -m --propagation private bash -c '
  set -e; r=$1; shift
  mount --bind "$r" "$r"
  for m in proc sys dev dev/pts; do mount --rbind "/$m" "$r/$m"; done
  mkdir -p "$r/.oldroot"; cd "$r"; pivot_root . .oldroot; umount -l /.oldroot
  exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"' _ "$root" "$@"
