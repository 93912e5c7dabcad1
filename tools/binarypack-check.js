#!/usr/bin/env node
// Runs the BinaryPack library that PeerJS browser peers use, for cross-checks of our codec.
// Usage: node tools/binarypack-check.js < requests.jsonl > replies.jsonl
//
// One JSON request a line, one reply a line in the same order:
//   {"op":"unpack","hex":"..."}  ->  {"value":V}  or  {"error":"..."}
//   {"op":"pack","value":V}      ->  {"hex":"..."} or  {"error":"..."}
// V tags what plain JSON cannot hold exactly: null, booleans, strings and arrays of V as they
// are; {"num":"<text>"} a number (Number(text) in, String(x) out, so "Infinity" and "NaN"
// pass); {"bin":"<hex>"} a byte buffer; {"map":{key:V,...}} an object.
"use strict";

const fs = require("fs");
const path = require("path");
const { Worker, isMainThread, parentPort, workerData } = require("worker_threads");
const binarypack = require(path.join(__dirname, "node_modules", "peerjs-js-binarypack"));

function fromTagged(v) {
	if (v === null || typeof v === "boolean" || typeof v === "string") return v;
	if (Array.isArray(v)) return v.map(fromTagged);
	if ("num" in v) return Number(v.num);
	if ("bin" in v) {
		const b = Buffer.from(v.bin, "hex");
		return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
	}
	const out = {};
	for (const key of Object.keys(v.map)) {
		// defineProperty so that even "__proto__" becomes an own key.
		Object.defineProperty(out, key, {
			value: fromTagged(v.map[key]),
			enumerable: true,
			writable: true,
			configurable: true,
		});
	}
	return out;
}

function toTagged(v) {
	// JSON has no undefined; their packer writes undefined as null too.
	if (v === null || v === undefined) return null;
	if (typeof v === "boolean" || typeof v === "string") return v;
	if (typeof v === "number") return { num: String(v) };
	if (v instanceof ArrayBuffer) return { bin: Buffer.from(v).toString("hex") };
	if (Array.isArray(v)) return v.map(toTagged);
	const map = {};
	for (const key of Object.keys(v)) map[key] = toTagged(v[key]);
	return { map };
}

function answer(request) {
	try {
		if (request.op === "unpack") {
			const b = Buffer.from(request.hex, "hex");
			const buffer = b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
			return { value: toTagged(binarypack.unpack(buffer)) };
		}
		if (request.op === "pack") {
			return { hex: Buffer.from(binarypack.pack(fromTagged(request.value))).toString("hex") };
		}
		return { error: `unknown op ${request.op}` };
	} catch (e) {
		return { error: String(e && e.message ? e.message : e) };
	}
}

if (isMainThread) {
	if (process.argv.length > 2) {
		process.stderr.write("Usage: node tools/binarypack-check.js < requests.jsonl > replies.jsonl\n");
		process.exit(2);
	}
	// Their writer recurses once per array element or map pair, which overflows the default
	// stack at 65536 elements: the work runs in a worker with a larger one.
	const worker = new Worker(__filename, {
		workerData: fs.readFileSync(0, "utf8"),
		resourceLimits: { stackSizeMb: 128 },
	});
	worker.on("message", (text) => process.stdout.write(text));
	worker.on("error", (e) => {
		process.stderr.write(`binarypack-check: ${e && e.stack ? e.stack : e}\n`);
		process.exitCode = 1;
	});
} else {
	const lines = workerData.split("\n").filter((line) => line.length > 0);
	const replies = lines.map((line) => JSON.stringify(answer(JSON.parse(line))));
	parentPort.postMessage(replies.join("\n") + (replies.length ? "\n" : ""));
}
