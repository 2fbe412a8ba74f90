#!/bin/sh
# Runs a command inside a private network namespace whose only interface is
# loopback, so an end-to-end test can use the standard ports and can reach
# nothing outside this machine.
if [ -z "$PELMAR_IN_NETNS" ]; then
  # Run by root, the namespace is a network namespace alone: every account
  # stays, so peers that switch to their own (Postfix) run as on a server.
  # Anyone else becomes root of a new user namespace of one account.
  if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
  PELMAR_IN_NETNS=1 exec unshare "$flags" -- "$0" "$@"
fi
ip link set lo up || exit 1
# The server runs headless here even on a desktop: without a display it never
# opens a window or a message box that would wait for a person.
unset DISPLAY WAYLAND_DISPLAY
exec "$@"
