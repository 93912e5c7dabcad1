// The browser side of the test peer: PeerJS peers, data connections and calls, driven by
// driver.js through window.api.invoke(cmd, args). Every wait has its own time-out.
'use strict';

(() => {
  const peers = new Map();
  const conns = new Map();
  const calls = new Map();
  const autoAnswer = new Map(); // peer name -> { mode: 'none'|'recvonly'|'tone', freq }
  let audioContext = null;

  const emit = (event) => window.emitEvent(event);

  function withTimeout(promise, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
      promise.then((v) => { clearTimeout(timer); resolve(v); },
                   (e) => { clearTimeout(timer); reject(e); });
    });
  }

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function fromBase64(text) {
    const s = atob(text);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; ++i) bytes[i] = s.charCodeAt(i);
    return bytes;
  }

  // JSON-safe form of a received value: binary becomes {"$bytes": base64}.
  function encode(value) {
    if (value instanceof ArrayBuffer) return { $bytes: toBase64(new Uint8Array(value)) };
    if (ArrayBuffer.isView(value))
      return { $bytes: toBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) };
    if (Array.isArray(value)) return value.map(encode);
    if (value && typeof value === 'object') {
      const o = {};
      for (const k of Object.keys(value)) o[k] = encode(value[k]);
      return o;
    }
    return value;
  }

  function decode(value) {
    if (Array.isArray(value)) return value.map(decode);
    if (value && typeof value === 'object') {
      if (typeof value.$bytes === 'string' && Object.keys(value).length === 1) return fromBase64(value.$bytes);
      const o = {};
      for (const k of Object.keys(value)) o[k] = decode(value[k]);
      return o;
    }
    return value;
  }

  function context() {
    if (!audioContext) audioContext = new AudioContext({ sampleRate: 48000 });
    return audioContext;
  }

  // A sine at half scale; with rightFreq the right channel gets a tone of its own, so that a
  // receiver can tell stereo from a mono mix-down.
  function toneStream(freq, rightFreq) {
    const ctx = context();
    const oscillator = (hz) => {
      const osc = ctx.createOscillator();
      osc.type = 'sine';
      osc.frequency.value = hz;
      osc.start();
      return osc;
    };
    const gain = ctx.createGain();
    gain.gain.value = 0.5;
    const dest = ctx.createMediaStreamDestination();
    dest.channelCount = 2;
    if (rightFreq) {
      const merger = ctx.createChannelMerger(2);
      oscillator(freq).connect(merger, 0, 0);
      oscillator(rightFreq).connect(merger, 0, 1);
      merger.connect(gain);
    } else {
      oscillator(freq).connect(gain);
    }
    gain.connect(dest);
    return dest.stream;
  }

  // Connections whose incoming data is only counted (see countConn), by name.
  const connCounters = new Map();

  function sizeOf(data) {
    return typeof data === 'string' ? data.length : data.byteLength;
  }

  function attachConn(name, conn) {
    conns.set(name, conn);
    conn.on('data', (data) => {
      const counter = connCounters.get(name);
      if (!counter) {
        emit({ conn: name, type: 'data', value: encode(data) });
        return;
      }
      counter.bytes += sizeOf(data);
      if (!counter.done && counter.bytes >= counter.target) {
        counter.done = true;
        emit({ conn: name, type: 'counted', bytes: counter.bytes, at: epochNow() });
      }
    });
    conn.on('close', () => emit({ conn: name, type: 'close' }));
    conn.on('error', (e) => emit({ conn: name, type: 'error', error: String(e && e.type || e) }));
  }

  // Feeds a received stream to the call's analyser (once).
  function listen(name, stream) {
    const entry = calls.get(name);
    if (!entry || entry.stream) return;
    entry.stream = stream;
    // Without a (muted) element playing it, the analyser hears nothing.
    const el = document.createElement('audio');
    el.muted = true;
    el.srcObject = stream;
    el.play().catch(() => {});
    document.body.appendChild(el);
    const ctx = context();
    const source = ctx.createMediaStreamSource(stream);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    source.connect(analyser);
    entry.analyser = analyser;
    emit({ call: name, type: 'stream' });
  }

  function attachCall(name, call) {
    calls.set(name, { call, stream: null, analyser: null });
    call.on('stream', (stream) => listen(name, stream));
    call.on('close', () => emit({ call: name, type: 'close' }));
    call.on('error', (e) => emit({ call: name, type: 'error', error: String(e && e.type || e) }));
  }

  function peerOf(name) {
    const peer = peers.get(name);
    if (!peer) throw new Error(`no peer ${name}`);
    return peer;
  }

  // Plain RTCPeerConnections, signalled by the test itself (no PeerJS).
  const raws = new Map();

  function rawOf(name) {
    const raw = raws.get(name);
    if (!raw) throw new Error(`no raw connection ${name}`);
    return raw;
  }

  // Milliseconds since the epoch, finer than Date.now(): lets a caller line up page times
  // with its own clock.
  const epochNow = () => performance.timeOrigin + performance.now();

  function attachRawChannel(name, channel) {
    const raw = rawOf(name);
    channel.binaryType = 'arraybuffer';
    raw.channels.set(channel.label, channel);
    const tag = { raw: name, label: channel.label };
    channel.onopen = () => emit({ ...tag, type: 'open', at: epochNow() });
    channel.onclose = () => emit({ ...tag, type: 'close' });
    channel.onmessage = (e) => {
      const data = e.data;
      emit({ ...tag, type: 'message', value: typeof data === 'string' ? data : encode(data) });
    };
  }

  function createRaw(name, onCandidate) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    raws.set(name, { pc, channels: new Map() });
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) onCandidate(e.candidate);
    };
    pc.onconnectionstatechange = () => emit({ raw: name, type: 'state', state: pc.connectionState });
    pc.ondatachannel = (e) => {
      attachRawChannel(name, e.channel);
      emit({ raw: name, type: 'datachannel', label: e.channel.label, ordered: e.channel.ordered,
             readyState: e.channel.readyState, at: epochNow() });
    };
    return pc;
  }

  // The room protocol as a browser peer speaks it: a page peer can host a room (the host
  // side: greeting, member list, relaying) or join one as a member that calls every listener.
  const rooms = new Map(); // peer name -> room state

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !ArrayBuffer.isView(v);
  const isControl = (type) => type === 'peer-list' || type === 'sync-heartbeat' || type === 'heartbeat-ack';

  // Whom a member calls: the host and everyone in "peers", less itself and the plug-ins
  // that say they do not listen.
  function listenersOf(list, ownId, hostId) {
    const ids = new Set([hostId]);
    if (isObject(list.peers)) for (const id of Object.keys(list.peers)) ids.add(id);
    ids.delete(ownId);
    if (isObject(list.peerMeta))
      for (const [id, m] of Object.entries(list.peerMeta))
        if (isObject(m) && m.type === 'plugin' && m.listen !== true) ids.delete(id);
    return [...ids].sort();
  }

  function streamStart(room) {
    return { type: 'audio-stream-start', streamId: room.streamId, name: room.streamName, channels: 2,
             sampleRate: 48000, codec: 'opus', bitrate: 128000, mode: 'compatible', frameMs: 20 };
  }

  function peerInfo(room) {
    return { type: 'peer-info', peerType: room.peerType, listen: room.listen, binary: true,
             client: 'browser test peer', host: '' };
  }

  function hostPeerList(room, selfId) {
    const peers = {};
    const peerMeta = {};
    for (const [id, m] of room.members) {
      if (m.nickname !== undefined) peers[id] = m.nickname;
      if (m.meta) peerMeta[id] = m.meta;
    }
    peerMeta[selfId] = { type: room.peerType, listen: room.listen, binary: true };
    return { type: 'peer-list', hostNickname: room.nickname, peers, peerMeta };
  }

  // PeerJS may hand over a member's first message before its 'open' event: go by the
  // connection's own flag.
  function openMembers(room) {
    return [...room.members.values()].filter((m) => m.conn.open).sort((a, b) => (a.id < b.id ? -1 : 1));
  }

  // What a host sent each member, by connection and type: a message that comes before the
  // member's 'open' event finds it not yet open, and the list it prompts goes to no one.
  const hostSent = new Map();

  function hostBroadcast(name, room, value) {
    const type = isObject(value) && typeof value.type === 'string' ? value.type : '';
    for (const m of openMembers(room)) {
      m.conn.send(value);
      const counts = hostSent.get(m.conn.connectionId) || {};
      counts[type] = (counts[type] || 0) + 1;
      hostSent.set(m.conn.connectionId, counts);
    }
  }

  function hostAccept(name, room, conn) {
    const selfId = peers.get(name).id;
    const member = { id: conn.peer, conn, nickname: undefined, meta: null };
    room.members.set(conn.peer, member);
    conn.on('open', () => {
      if (room.greet) {
        conn.send({ type: 'nickname', name: room.nickname });
        conn.send(peerInfo(room));
        hostBroadcast(name, room, hostPeerList(room, selfId));
        hostBroadcast(name, room, streamStart(room));
      }
    });
    conn.on('data', (value) => {
      if (!isObject(value)) return;
      const type = typeof value.type === 'string' ? value.type : '';
      if (!isControl(type))
        for (const m of openMembers(room)) if (m.id !== member.id) m.conn.send({ ...value, from: member.id });
      if (type === 'nickname') {
        member.nickname = typeof value.name === 'string' ? value.name : '';
        hostBroadcast(name, room, hostPeerList(room, selfId));
      } else if (type === 'peer-info') {
        member.meta = { type: typeof value.peerType === 'string' ? value.peerType : 'browser',
                        listen: value.listen === true, binary: value.binary === true };
        hostBroadcast(name, room, hostPeerList(room, selfId));
      } else if (type === 'sync-heartbeat' && 'sentAt' in value) {
        conn.send({ type: 'heartbeat-ack', sentAt: value.sentAt });
      }
    });
    conn.on('close', () => {
      if (room.members.get(member.id) !== member) return;
      room.members.delete(member.id);
      hostBroadcast(name, room, hostPeerList(room, selfId));
    });
  }

  function memberFollow(name, room, list) {
    const selfId = peers.get(name).id;
    const wanted = listenersOf(list, selfId, room.hostId);
    for (const [id, callName] of room.calls) {
      if (wanted.includes(id)) continue;
      const entry = calls.get(callName);
      if (entry) entry.call.close();
      room.calls.delete(id);
    }
    for (const id of wanted) {
      if (room.calls.has(id)) continue;
      const callName = `${room.conn}:${id}`;
      const info = { streamId: room.streamId, name: room.streamName, channels: 2, sampleRate: 48000,
                     mode: 'compatible', frameMs: 20 };
      const call = peerOf(name).call(id, toneStream(room.freq), { metadata: info });
      if (!call) continue;
      attachCall(callName, call);
      room.calls.set(id, callName);
    }
    emit({ room: name, type: 'listeners', ids: wanted });
  }

  const api = {

    // Hosts a room on a peer registered as "lumbrane-" + code. opts: {nickname, listen,
    // peerType, greet}; greet false leaves every message to the test.
    roomHost(peerName, opts) {
      peerOf(peerName);
      const o = opts || {};
      rooms.set(peerName, { role: 'host', members: new Map(), nickname: o.nickname || 'Browser Host',
                            listen: o.listen !== false, peerType: o.peerType || 'browser',
                            greet: o.greet !== false, streamId: 'as_browserhost', streamName: 'Browser Host' });
      return true;
    },

    // Sends one value to every open member of a hosted room.
    roomBroadcast(peerName, value) {
      const room = rooms.get(peerName);
      if (!room || room.role !== 'host') throw new Error(`${peerName} hosts no room`);
      hostBroadcast(peerName, room, decode(value));
      return openMembers(room).length;
    },

    // How many messages of each type a hosted room broadcast to one member's connection.
    roomSentTo(connName) {
      return hostSent.get(connName) || {};
    },

    // Joins a room as a browser member: greets the host and calls every listener of each
    // member list with a tone. opts: {nickname, listen, streamName, freq, serialization}.
    async roomJoin(peerName, connName, hostId, opts) {
      const o = opts || {};
      const room = { role: 'member', hostId, conn: connName, calls: new Map(), nickname: o.nickname || 'Browser',
                     listen: o.listen !== false, peerType: 'browser', freq: o.freq || 440,
                     streamId: `as_${connName}`, streamName: o.streamName || 'Browser Stream' };
      rooms.set(peerName, room);
      const conn = peerOf(peerName).connect(hostId, { serialization: o.serialization || 'binary', reliable: true });
      attachConn(connName, conn);
      conn.on('data', (value) => {
        if (isObject(value) && value.type === 'peer-list' && rooms.get(peerName) === room)
          memberFollow(peerName, room, value);
      });
      await withTimeout(new Promise((resolve, reject) => {
        conn.once('open', resolve);
        conn.once('error', reject);
      }), 15000, `room host ${hostId}`);
      conn.send({ type: 'nickname', name: room.nickname });
      conn.send(peerInfo(room));
      conn.send(streamStart(room));
      return conn.connectionId;
    },

    // The calls a member placed, by callee id.
    roomCalls(peerName) {
      const room = rooms.get(peerName);
      return room && room.calls ? Object.fromEntries(room.calls) : {};
    },

    // Leaves a joined room: ends its calls, says "audio-stream-stop" and closes the link.
    roomLeave(peerName) {
      const room = rooms.get(peerName);
      if (!room || room.role !== 'member') return false;
      rooms.delete(peerName);
      for (const callName of room.calls.values()) {
        const entry = calls.get(callName);
        if (entry) entry.call.close();
      }
      const conn = conns.get(room.conn);
      if (conn) {
        if (conn.open) conn.send({ type: 'audio-stream-stop', streamId: room.streamId });
        setTimeout(() => conn.close(), 200);
      }
      return true;
    },
    rawCreate(name) {
      createRaw(name, (c) => emit({ raw: name, type: 'candidate', candidate: c.candidate, mid: c.sdpMid }));
      return true;
    },

    async rawOffer(name, label, opts) {
      const raw = rawOf(name);
      attachRawChannel(name, raw.pc.createDataChannel(label, opts || {}));
      const offer = await raw.pc.createOffer();
      await raw.pc.setLocalDescription(offer);
      return raw.pc.localDescription.sdp;
    },

    async rawAnswer(name, sdp) {
      const raw = rawOf(name);
      await raw.pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await raw.pc.createAnswer();
      await raw.pc.setLocalDescription(answer);
      return raw.pc.localDescription.sdp;
    },

    async rawSetAnswer(name, sdp) {
      await rawOf(name).pc.setRemoteDescription({ type: 'answer', sdp });
      return true;
    },

    async rawAddCandidate(name, candidate, mid) {
      await rawOf(name).pc.addIceCandidate({ candidate, sdpMid: mid });
      return true;
    },

    rawSend(name, label, value) {
      const channel = rawOf(name).channels.get(label);
      if (!channel) throw new Error(`no channel ${label}`);
      channel.send(decode(value));
      return true;
    },

    now() {
      return epochNow();
    },

    rawCloseChannel(name, label) {
      const channel = rawOf(name).channels.get(label);
      if (channel) channel.close();
      return true;
    },

    // Audio on a plain connection: the offer carries a tone; the answer only receives. Either
    // way the connection's received audio can be analysed and its stats read under `name`.
    async rawOfferCall(name, opts) {
      const raw = rawOf(name);
      const stream = toneStream((opts && opts.freq) || 440, opts && opts.rightFreq);
      for (const track of stream.getAudioTracks()) raw.pc.addTrack(track, stream);
      calls.set(name, { call: { peerConnection: raw.pc }, stream: null, analyser: null });
      const offer = await raw.pc.createOffer();
      await raw.pc.setLocalDescription(offer);
      return raw.pc.localDescription.sdp;
    },

    async rawAnswerCall(name, sdp) {
      const raw = rawOf(name);
      calls.set(name, { call: { peerConnection: raw.pc }, stream: null, analyser: null });
      raw.pc.ontrack = (e) => listen(name, e.streams[0] || new MediaStream([e.track]));
      await raw.pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await raw.pc.createAnswer();
      await raw.pc.setLocalDescription(answer);
      return raw.pc.localDescription.sdp;
    },

    rawClose(name) {
      const raw = raws.get(name);
      if (raw) raw.pc.close();
      raws.delete(name);
      return true;
    },

    // opts: {host, port, path, key, secure}
    async createPeer(name, id, opts) {
      const peer = new peerjs.Peer(id, {
        host: opts.host || '127.0.0.1', port: opts.port, path: opts.path || '/', key: opts.key || 'peerjs',
        secure: !!opts.secure, config: { iceServers: [] }, debug: 0,
      });
      peers.set(name, peer);
      peer.on('connection', (conn) => {
        const connName = conn.connectionId;
        attachConn(connName, conn);
        conn.on('open', () => emit({ conn: connName, type: 'open', at: epochNow() }));
        emit({ peer: name, type: 'connection', conn: connName, remote: conn.peer, label: conn.label,
               serialization: conn.serialization, reliable: conn.reliable, metadata: conn.metadata });
        const room = rooms.get(name);
        if (room && room.role === 'host') hostAccept(name, room, conn);
      });
      peer.on('call', (call) => {
        const callName = call.connectionId;
        attachCall(callName, call);
        emit({ peer: name, type: 'call', call: callName, remote: call.peer, metadata: call.metadata });
        const mode = autoAnswer.get(name) || { mode: 'recvonly' };
        if (mode.mode === 'recvonly') call.answer();
        else if (mode.mode === 'tone') call.answer(toneStream(mode.freq || 440, mode.rightFreq));
      });
      peer.on('error', (e) => emit({ peer: name, type: 'error', error: String(e && e.type || e) }));
      peer.on('disconnected', () => emit({ peer: name, type: 'disconnected' }));
      await withTimeout(new Promise((resolve, reject) => {
        peer.once('open', resolve);
        peer.once('error', reject);
      }), 10000, `peer ${id} open`);
      return peer.id;
    },

    // Sends a raw signalling message ({type, dst, payload}) through a peer's server socket;
    // the server stamps it with the peer's id as "src".
    sendSignal(peerName, message) {
      peerOf(peerName).socket.send(message);
      return true;
    },

    destroyPeer(name) {
      const peer = peers.get(name);
      if (peer) peer.destroy();
      peers.delete(name);
      return true;
    },

    // opts: {serialization, reliable, label, metadata}; resolves once the connection opens.
    async connect(peerName, connName, remoteId, opts) {
      const conn = peerOf(peerName).connect(remoteId, opts || {});
      attachConn(connName, conn);
      await withTimeout(new Promise((resolve, reject) => {
        conn.once('open', resolve);
        conn.once('error', reject);
      }), 15000, `connection to ${remoteId}`);
      return conn.connectionId;
    },

    // Like connect, and returns when it began and when it opened (page clock).
    async timedConnect(peerName, connName, remoteId, opts) {
      const start = epochNow();
      const connectionId = await api.connect(peerName, connName, remoteId, opts);
      return { connectionId, start, open: epochNow() };
    },

    // Counts what arrives on a connection from now on instead of a data event each; one
    // "counted" event comes once `target` bytes are in.
    countConn(connName, target) {
      connCounters.set(connName, { target, bytes: 0, done: false });
      return true;
    },

    uncountConn(connName) {
      const counter = connCounters.get(connName);
      connCounters.delete(connName);
      return counter ? counter.bytes : 0;
    },

    // Sends `total` bytes in `chunk`-byte binary messages through the connection, keeping
    // its channel's queue between 4 and 16 chunks. Returns the page time it started at; a
    // "pushed" event reports the end: all sent, a send that threw, or `timeoutMs` gone by.
    pushConn(connName, total, chunk, timeoutMs) {
      const conn = conns.get(connName);
      if (!conn || !conn.dataChannel) throw new Error(`no connection ${connName}`);
      const channel = conn.dataChannel;
      const data = new Uint8Array(chunk).fill(0x5a);
      const high = 16 * chunk;
      channel.bufferedAmountLowThreshold = 4 * chunk;
      const startAt = epochNow();
      let sent = 0;
      let finished = false;
      let timer = null;
      const finish = (error) => {
        finished = true;
        clearInterval(timer);
        channel.removeEventListener('bufferedamountlow', pump);
        emit({ conn: connName, type: 'pushed', sent, error, at: epochNow() });
      };
      function pump() {
        if (finished) return;
        try {
          while (sent < total && channel.bufferedAmount < high) {
            const n = Math.min(chunk, total - sent);
            conn.send(n === chunk ? data : data.subarray(0, n));
            sent += n;
          }
        } catch (e) {
          finish(String(e.message || e));
          return;
        }
        if (sent >= total || epochNow() - startAt > timeoutMs) finish(null);
      }
      channel.addEventListener('bufferedamountlow', pump);
      // In case a low-water event never comes.
      timer = setInterval(pump, 50);
      pump();
      return startAt;
    },

    send(connName, value) {
      const conn = conns.get(connName);
      if (!conn) throw new Error(`no connection ${connName}`);
      conn.send(decode(value));
      return true;
    },

    bufferedAmount(connName) {
      const conn = conns.get(connName);
      return conn && conn.dataChannel ? conn.dataChannel.bufferedAmount : 0;
    },

    closeConn(connName) {
      const conn = conns.get(connName);
      if (conn) conn.close();
      return true;
    },

    // How a peer answers calls: 'none', 'recvonly' (default) or 'tone' with freq (and rightFreq).
    setAutoAnswer(peerName, mode) {
      autoAnswer.set(peerName, mode);
      return true;
    },

    // opts: {freq, rightFreq, metadata}
    call(peerName, callName, remoteId, opts) {
      const stream = toneStream((opts && opts.freq) || 440, opts && opts.rightFreq);
      const call = peerOf(peerName).call(remoteId, stream, { metadata: opts && opts.metadata });
      if (!call) throw new Error(`call to ${remoteId} refused`);
      attachCall(callName, call);
      return call.connectionId;
    },

    closeCall(callName) {
      const entry = calls.get(callName);
      if (entry) entry.call.close();
      return true;
    },

    // Level (RMS of the time signal) and strongest frequency of a call's received audio.
    analyse(callName) {
      const entry = calls.get(callName);
      if (!entry || !entry.analyser) return { level: 0, pitch: 0, hasStream: !!(entry && entry.stream) };
      const a = entry.analyser;
      const time = new Float32Array(a.fftSize);
      a.getFloatTimeDomainData(time);
      let sum = 0;
      for (const v of time) sum += v * v;
      const freq = new Float32Array(a.frequencyBinCount);
      a.getFloatFrequencyData(freq);
      let best = 0;
      for (let i = 1; i < freq.length; ++i) if (freq[i] > freq[best]) best = i;
      return { level: Math.sqrt(sum / time.length), pitch: best * context().sampleRate / a.fftSize,
               hasStream: true };
    },

    // The inbound and outbound RTP statistics of a call.
    async rtpStats(callName) {
      const entry = calls.get(callName);
      if (!entry) throw new Error(`no call ${callName}`);
      const pc = entry.call.peerConnection;
      if (!pc) return [];
      const report = await pc.getStats();
      const rows = [];
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' || s.type === 'outbound-rtp')
          rows.push({ type: s.type, kind: s.kind, ssrc: s.ssrc, packets: s.packetsReceived ?? s.packetsSent,
                      bytes: s.bytesReceived ?? s.bytesSent, codecId: s.codecId });
        if (s.type === 'codec')
          rows.push({ type: 'codec', id: s.id, mimeType: s.mimeType, payloadType: s.payloadType,
                      channels: s.channels, sdpFmtpLine: s.sdpFmtpLine });
      });
      return rows;
    },
  };

  window.api = {
    invoke(cmd, args) {
      if (!Object.prototype.hasOwnProperty.call(api, cmd)) throw new Error(`unknown command ${cmd}`);
      return api[cmd](...args);
    },
  };
})();
