#!/usr/bin/env bash
# Starts a PeerJS signalling server on this machine (the npm "peer" package pinned in tools/),
# for rooms without the internet: offline, or on a LAN. Installs node and the package first
# when they are missing. Prints the URL to type into the app; Ctrl-C stops it.
# Usage: scripts/signaling-server.sh [--host ADDRESS] [--port N]
#   --host  the address to listen on: 127.0.0.1 (the default) for this machine only, a LAN
#           address of this machine, or 0.0.0.0 for all of them
#   --port  the port, 9000 by default
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=127.0.0.1
port=9000
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host="${2:?--host takes an address}"; shift 2 ;;
    --port) port="${2:?--port takes a number}"; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "signaling-server: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" --npm

coproc SERVER { exec node "$root/tools/peer-server.js" --host "$host" --port "$port" --quiet --until-signal; }
server=$SERVER_PID
stop() {
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo
  echo "signaling-server: stopped"
  exit 0
}
trap stop INT TERM

# The server prints its port once it listens; when it cannot, it has said why on stderr.
if ! read -r listening <&"${SERVER[0]}"; then
  wait "$server" || true
  exit 1
fi

# The addresses to type: every one of this machine's for a wildcard, else the one asked for.
addresses=("$host")
if [ "$host" = "0.0.0.0" ] || [ "$host" = "::" ]; then
  read -r -a addresses <<<"127.0.0.1 $(hostname -I 2>/dev/null || true)"
fi
echo "signaling-server: listening on $host port $listening (Ctrl-C stops it)"
echo "In the app, open Advanced and type this under \"Signaling server (blank = default)\":"
for address in "${addresses[@]}"; do
  case "$address" in
    *:*)
      [ "$host" = "0.0.0.0" ] && continue # that listens on IPv4 only
      address="[$address]" ;;
  esac
  echo "    ws://$address:$listening/peerjs"
done
echo "Everyone in the room types the same server; it applies to the next Create Room or Connect."
if [ "$host" = "127.0.0.1" ] || [ "$host" = "localhost" ]; then
  echo "Only this machine reaches it; --host 0.0.0.0 lets the others on your network in."
fi
wait "$server"
