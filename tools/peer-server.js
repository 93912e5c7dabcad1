// Usage: node tools/peer-server.js [--key K] [--path P] [--tls-key FILE --tls-cert FILE]
//                                  [--open-delay MS] [--expire-timeout MS]
//                                  [--host H] [--port N] [--quiet] [--until-signal]
// Runs a PeerJS server (npm "peer") on 127.0.0.1 (or --host) at a free port (or at --port, as a
// server restarted in place would) and prints that port as one line on stdout once it listens.
// Each WebSocket's query, text frames and close are written to stderr as JSON lines
// ({"event":"connect"|"frame"|"close", ...}) unless --quiet. --open-delay holds back the
// server's "OPEN" frame. Exits when its stdin closes, so it never outlives the test that runs it;
// with --until-signal only on SIGINT or SIGTERM (scripts/signaling-server.sh). Either way it
// exits with 0.
"use strict";

const fs = require("node:fs");
const { PeerServer } = require("peer");
const { WebSocketServer } = require("ws");

function parseArgs(argv) {
  const args = {
    key: "peerjs",
    path: "/",
    tlsKey: "",
    tlsCert: "",
    openDelay: 0,
    expireTimeout: 5000,
    host: "127.0.0.1",
    port: 0,
    quiet: false,
    untilSignal: false,
  };
  const names = {
    "--key": "key",
    "--path": "path",
    "--tls-key": "tlsKey",
    "--tls-cert": "tlsCert",
    "--open-delay": "openDelay",
    "--expire-timeout": "expireTimeout",
    "--host": "host",
    "--port": "port",
  };
  const flags = { "--quiet": "quiet", "--until-signal": "untilSignal" };
  for (let i = 0; i < argv.length; i += 2) {
    if (flags[argv[i]]) {
      args[flags[argv[i]]] = true;
      i -= 1;
      continue;
    }
    const name = names[argv[i]];
    if (!name || i + 1 >= argv.length) {
      process.stderr.write(`peer-server: bad argument ${argv[i]}\n`);
      process.exit(2);
    }
    args[name] = typeof args[name] === "number" ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (Boolean(args.tlsKey) !== Boolean(args.tlsCert)) {
    process.stderr.write("peer-server: --tls-key and --tls-cert go together\n");
    process.exit(2);
  }
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) {
    process.stderr.write("peer-server: --port takes a number from 0 to 65535\n");
    process.exit(2);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

function report(event) {
  if (!args.quiet || event.event === "error") process.stderr.write(JSON.stringify(event) + "\n");
}

// Wraps the server's sockets so that every connection can be observed from outside.
function observedSocketServer(args) {
  return (options) => {
    const wss = new WebSocketServer(options);
    wss.on("connection", (socket, request) => {
      const url = request.url || "";
      const id = new URL(url, "http://127.0.0.1").searchParams.get("id");
      report({ event: "connect", id, url });
      socket.on("message", (data, isBinary) => {
        report({ event: "frame", id, binary: isBinary, text: isBinary ? "" : data.toString() });
      });
      socket.on("close", () => report({ event: "close", id }));
      if (args.openDelay > 0) {
        const sendNow = socket.send.bind(socket);
        socket.send = (data, ...rest) => {
          if (typeof data === "string" && JSON.parse(data).type === "OPEN") {
            setTimeout(() => {
              if (socket.readyState === socket.OPEN) sendNow(data, ...rest);
            }, args.openDelay);
            return;
          }
          sendNow(data, ...rest);
        };
      }
    });
    return wss;
  };
}

const options = {
  host: args.host,
  port: args.port,
  key: args.key,
  path: args.path,
  expire_timeout: args.expireTimeout,
  createWebSocketServer: observedSocketServer(args),
};
if (args.tlsKey) {
  options.ssl = { key: fs.readFileSync(args.tlsKey), cert: fs.readFileSync(args.tlsCert) };
}

const peer = PeerServer(options, (server) => {
  process.stdout.write(`${server.address().port}\n`);
});
peer.on("error", (error) => {
  // A port taken or an address not here: one clear line, and no server left that listens nowhere.
  if (error && error.syscall === "listen") {
    process.stderr.write(`peer-server: cannot listen on ${args.host} port ${args.port}: ${error.code || error.message}\n`);
    process.exit(1);
  }
  report({ event: "error", message: String(error && error.message) });
});

for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
if (!args.untilSignal) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("close", () => process.exit(0));
  process.stdin.resume();
}
