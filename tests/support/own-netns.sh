#!/usr/bin/env bash
# Usage: own-netns.sh <test binary> [args...]
# Runs a test in a network namespace of its own with only loopback up, so that what it does to
# the namespace's traffic (nftables loss) reaches no other test. Where no namespace can be
# made, it runs the test as it is, and LossyNetwork then says why it cannot set loss.
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && LUMBRANE_OWN_NETNS=1 exec "$@"' _ "$@"
fi
exec "$@"
