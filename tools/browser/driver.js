#!/usr/bin/env node
// Drives PeerJS peers inside headless Chromium for interop tests and benchmarks.
// Usage: node tools/browser/driver.js   (JSON lines on stdin, JSON lines on stdout)
//   in:  {"id": N, "cmd": "<page api function>", "args": [...]}
//   out: {"ready": true} once the page is loaded; {"id": N, "result": ...} or
//        {"id": N, "error": "..."} per command; {"event": {...}} for page events.
// Binary values travel as {"$bytes": "<base64>"}. Exits when stdin closes.
'use strict';

const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const here = __dirname;
const modules = path.join(here, '..', 'node_modules');
const files = {
  '/': { file: path.join(here, 'page.html'), type: 'text/html' },
  '/page.js': { file: path.join(here, 'page.js'), type: 'text/javascript' },
  '/peerjs.js': { file: path.join(modules, 'peerjs', 'dist', 'peerjs.js'), type: 'text/javascript' },
};

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
];

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function serve() {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const entry = files[req.url.split('?')[0]];
      if (!entry) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': entry.type, 'Cache-Control': 'no-store' });
      fs.createReadStream(entry.file).pipe(res);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function main() {
  const server = await serve();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbrane-chromium-'));
  let context;
  const shutdown = async (code) => {
    try { if (context) await context.close(); } catch (e) { /* already gone */ }
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  };
  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));

  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    ignoreHTTPSErrors: true,
  });
  const page = context.pages()[0] || (await context.newPage());
  await page.exposeFunction('emitEvent', (event) => out({ event }));
  page.on('console', (msg) => process.stderr.write(`[page] ${msg.text()}\n`));
  page.on('pageerror', (err) => process.stderr.write(`[page error] ${err}\n`));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.api !== undefined, null, { timeout: 15000 });
  out({ ready: true });

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let request;
    try {
      request = JSON.parse(line);
    } catch (e) {
      out({ error: `bad request: ${e.message}` });
      return;
    }
    try {
      const result = await page.evaluate(
        ({ cmd, args }) => window.api.invoke(cmd, args), { cmd: request.cmd, args: request.args || [] });
      out({ id: request.id, result: result === undefined ? null : result });
    } catch (e) {
      out({ id: request.id, error: String(e.message || e).split('\n')[0] });
    }
  });
  rl.on('close', () => shutdown(0));
}

main().catch((e) => {
  process.stderr.write(`driver failed: ${e.stack || e}\n`);
  process.exit(1);
});
