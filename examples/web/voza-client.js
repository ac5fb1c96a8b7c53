// A client of the Corvane Voza bridge for web pages: one WebSocket to ws://127.0.0.1:PORT/ws,
// one promise per request, a time limit on every call, sign-in with a stored token on every
// (re)connection, and reconnection with growing waits after the bridge went away.
//
//   import { connect, VozaError } from './voza-client.js';
//   const v = await connect({ port: 8547, token: () => localStorage.getItem('voza-token') });
//   v.on('token', ({ token, previous }) => { ... keep token, or forget previous ... });
//   const regs = await v.read({ host: '192.168.1.10', unit: 1, fn: 3, addr: 0, count: 10 });
//
// An ES module without dependencies and without a build step; it runs in any current browser
// (and in Node.js 22 or later, which has a WebSocket).

export const DEFAULT_PORT = 8547;

// Reply codes a retry of the same request can never mend, whatever the moment.
const NEVER_RETRYABLE = new Set(['bad_request', 'not_paired', 'bad_code', 'target']);

// Texts of failures that come from the request itself (the bridge reports them with the codes
// io, scan or openplc, beside failures that a retry can mend).
const INPUT_FAULTS = [
  /^bad request/, /^unit id must be/, /^port must be/, /^type the PLC's IP address/,
  /^not a valid IP address or host name/, /^unsupported speed/, /^parity must be/,
  /^frame must be/, /^type a network like/, /^scan an IPv4 network/,
  /^type the OpenPLC address/, /^the program is empty or too large/, /^no OpenPLC runtime answers at/,
  /did not accept the user name and password/, /could not compile the program/,
  /not on your local network/,
];

// Modbus exceptions that say "not now" rather than "never".
const PASSING_EXCEPTIONS = [/: acknowledge$/, /: device busy$/, /: gateway target did not respond$/];

function retryableFor(code, message) {
  if (NEVER_RETRYABLE.has(code)) return false;
  if (code === 'exception') return PASSING_EXCEPTIONS.some((re) => re.test(message));
  if (code === 'serial') return true;
  return !INPUT_FAULTS.some((re) => re.test(message));
}

// Every failure of a call. `code` is the bridge's reply code, or one of the client's own:
// `not_connected` (no open connection to the bridge) and `client_timeout` (no reply in time).
export class VozaError extends Error {
  constructor(code, message, { retryable, op, steps } = {}) {
    super(message);
    this.name = 'VozaError';
    this.code = code;
    this.op = op;
    if (steps) this.steps = steps;  // openplc_upload: the steps done before it failed
    this.retryable = retryable ?? retryableFor(code, message);
  }
}

// ---- time limits: the operation's own longest time plus a margin ----

const MARGIN_MS = 3000;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const int = (v) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0);

function mbLimit(m) {
  let t = int(m.timeout);
  if (t <= 0) t = 1000;
  t = clamp(t, 50, 10000);
  const attempts = clamp(int(m.retries), 0, 5) + 1;
  return t * attempts + 3000 /* name lookup */ + MARGIN_MS;
}

function scanLimit(m) {
  let t = int(m.timeout);
  if (t <= 0) t = 300;
  t = Math.min(t, 2000);
  let addresses = 2048;
  const slash = /\/(\d+)$/.exec(String(m.cidr ?? ''));
  if (slash) addresses = 2 ** (32 - clamp(Number(slash[1]), 22, 32));
  else if (m.cidr) addresses = 1;
  const rounds = Math.ceil(addresses / 64);
  const perRound = 2 * t + 2 * Math.max(2 * t, 500);  // a port that accepts and stays silent
  return rounds * perRound + MARGIN_MS;
}

function rtuLimit(m) {
  return clamp(int(m.timeout), 50, 10000) + 1500 /* boot wait */ + MARGIN_MS;
}

function openplcLimit(m) {
  let s = int(m.timeout);
  s = clamp(s, 10, 600);
  return (s + 8 * 30) * 1000 + MARGIN_MS;  // the compilation plus up to eight 30-second requests
}

const LIMITS = {
  hello: () => 5000, auth: () => 5000, pair_begin: () => 10000, pair_finish: () => 5000,
  unpair: () => 5000, mb: mbLimit, mb_close: () => 3000 + MARGIN_MS, scan: scanLimit,
  serial_list: () => 10000, rtu_raw: rtuLimit, openplc_upload: openplcLimit,
  watch: (m) => (String(m.host ?? '').trim() !== '' && !/^[0-9.:\[\]a-fA-F%]+$/.test(String(m.host)) ? 3000 : 0) + 5000,
  unwatch: () => 5000,
};

export function defaultTimeoutMs(op, members = {}) {
  return (LIMITS[op] ?? (() => 10000))(members);
}

// ---- raw RTU helpers ----

// The Modbus RTU checksum of the bytes, as a number (low byte goes first on the wire).
export function crc16(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

export function hexToBytes(hex) {
  const h = String(hex).replace(/[\s:,-]+/g, '').replace(/^0x/i, '');
  if (h.length % 2 !== 0 || /[^0-9a-f]/i.test(h)) throw new VozaError('bad_request', 'the frame must be hex digits, two per byte', { retryable: false });
  const out = new Uint8Array(h.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(h.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function bytesToHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The frame with its checksum appended (hex in, hex out; blanks in the input are ignored).
export function withCrc(hex) {
  const b = hexToBytes(hex);
  const c = crc16(b);
  return bytesToHex(b) + bytesToHex([c & 0xff, c >>> 8]);
}

// Whether a whole frame (checksum included) carries a correct checksum.
export function crcOk(hex) {
  const b = hexToBytes(hex);
  if (b.length < 3) return false;
  const c = crc16(b.subarray(0, b.length - 2));
  return b[b.length - 2] === (c & 0xff) && b[b.length - 1] === c >>> 8;
}

// ---- the status document, for pages that only want to know whether the bridge runs ----

// GET /status: resolves with {name, paired, protocol, version}, rejects with not_connected when
// no bridge answers (not installed, not running, or this page's site is not allowed).
export async function bridgeStatus({ port = DEFAULT_PORT, host = '127.0.0.1', timeoutMs = 3000 } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const r = await fetch(`http://${host}:${port}/status`, { signal: ctl.signal, cache: 'no-store' });
    if (!r.ok) throw new Error(`status ${r.status}`);
    return await r.json();
  } catch {
    throw new VozaError('not_connected', 'Corvane Voza does not answer on this computer', { retryable: true });
  } finally {
    clearTimeout(timer);
  }
}

// ---- the client ----

const RECONNECT_WAITS_MS = [250, 500, 1000, 2000, 4000];

// Operations whose not_paired answer says nothing about a sign-in the connection already has:
// a refused auth leaves a signed-in connection signed in.
const SIGN_IN_OPS = new Set(['hello', 'auth', 'pair_begin', 'pair_finish']);

// Events that describe a state: a listener attached while the state holds hears of it at once.
const STATE_EVENTS = new Set(['open', 'authed', 'unpaired', 'token']);

export class VozaClient {
  // `token` is the token to sign in with, or a function that gives the stored one: it is asked
  // again on every (re)connection, so a token that another tab stored meanwhile is used.
  constructor({ port = DEFAULT_PORT, host = '127.0.0.1', url, token = null, reconnect = true, WebSocket: WS } = {}) {
    this.url = url ?? `ws://${host}:${port}/ws`;
    this._tokenSource = typeof token === 'function' ? token : null;
    this.token = this._tokenSource ? this._storedToken() : token || null;
    this.reconnect = reconnect;
    this.status = null;      // the last hello answer
    this.connected = false;  // a WebSocket to the bridge is open
    this.authed = false;     // this connection has signed in (auth or pair_finish)
    this._WS = WS ?? globalThis.WebSocket;
    this._ws = null;
    this._nextId = 1;
    this._pending = new Map();
    this._listeners = new Map();
    this._current = new Map();  // state event -> its argument, while that state holds
    this._closed = false;
    this._attempt = 0;
    this._timer = null;
    this._firstOpen = null;
    this._watches = new Set();   // every watch not stopped
    this._watchIds = new Map();  // the bridge's watch id on this connection -> its watch
    this.on('authed', () => { for (const w of this._watches) w._start(); });
    // The bridge ends the watches of a connection that lost its pairing; signed in again, the
    // page gets them back.
    this.on('unpaired', () => {
      for (const w of this._watches) w._lost();
      this._watchIds.clear();
    });
    this._open();
  }

  // Events: 'open' (status), 'close' ({code, reason, retryInMs}), 'authed' ({token}),
  // 'unpaired' ({reason}), 'token' ({token, previous}). Returns a function that removes the
  // listener. A listener of 'open', 'authed', 'unpaired' or 'token' attached while its state
  // holds (open; signed in; refused or forgotten with no token since; the last change of the
  // token) is called once with it right after on() returns, so that a page that attaches its
  // listeners after `await connect()` misses nothing.
  on(event, fn) {
    if (!this._listeners.has(event)) this._listeners.set(event, new Set());
    const listeners = this._listeners.get(event);
    const entry = { fn, heard: false };
    listeners.add(entry);
    if (this._current.has(event)) {
      queueMicrotask(() => {
        if (!listeners.has(entry) || entry.heard || !this._current.has(event)) return;
        this._call(entry, this._current.get(event));
      });
    }
    return () => { listeners.delete(entry); };
  }

  _call(entry, arg) {
    entry.heard = true;
    try { entry.fn(arg); } catch (e) { setTimeout(() => { throw e; }); }
  }

  _emit(event, arg) {
    if (STATE_EVENTS.has(event)) this._current.set(event, arg);
    for (const entry of this._listeners.get(event) ?? []) this._call(entry, arg);
  }

  _storedToken() {
    try {
      const t = this._tokenSource();
      return typeof t === 'string' && t !== '' ? t : null;
    } catch {
      return null;
    }
  }

  // Every change of the token goes through here, so that the page can keep it.
  _setToken(token) {
    if (token === this.token) return;
    const previous = this.token;
    this.token = token;
    if (token) this._current.delete('unpaired');
    this._emit('token', { token, previous });
  }

  // The token was refused or the pairing forgotten: the token is dropped, the page told.
  _dropToken(reason) {
    this._setAuthed(false);
    this._setToken(null);
    this._emit('unpaired', { reason });
  }

  // Resolves once the first connection is open and signed in (when a token was given); rejects
  // with not_connected when that first attempt fails. Later failures only reconnect.
  ready() {
    return this._firstOpen;
  }

  _open() {
    if (!this._firstOpen) {
      this._firstOpen = new Promise((res, rej) => { this._resolveFirst = res; this._rejectFirst = rej; });
      this._firstOpen.catch(() => {});
    }
    const resolveFirst = (v) => { this._resolveFirst?.(v); this._resolveFirst = this._rejectFirst = null; };
    const rejectFirst = (e) => { this._rejectFirst?.(e); this._resolveFirst = this._rejectFirst = null; };
    let ws;
    try {
      ws = new this._WS(this.url);
    } catch (e) {
      rejectFirst(new VozaError('not_connected', `cannot open ${this.url}: ${e.message}`, { retryable: false }));
      return;
    }
    this._ws = ws;
    let opened = false;
    ws.onopen = async () => {
      opened = true;
      this._attempt = 0;
      this._downReported = false;
      this.connected = true;
      this._setAuthed(false);
      // The stored token wins over the one held: another tab may have paired again meanwhile.
      // Without one stored, the token held is tried (a page that keeps none still signs in).
      if (this._tokenSource) this._setToken(this._storedToken() ?? this.token);
      const tried = this.token;
      // auth runs in order on the bridge, so every request sent after it sees its effect.
      const auth = tried ? this._send('auth', { token: tried }).then(() => true, (e) => e) : null;
      let status = null;
      try { status = await this.hello(); } catch { /* the status stays unknown */ }
      const authResult = auth ? await auth : null;
      if (this._ws !== ws) return;
      this._emit('open', status);
      // A pairFinish or auth meanwhile has settled the sign-in already.
      if (authResult === true && !this.authed && this.token === tried) {
        this._setAuthed(true);
      } else if (authResult instanceof VozaError && authResult.code === 'not_paired' && !this.authed && this.token === tried) {
        this._dropToken(authResult.message);
      }
      resolveFirst(this);
    };
    ws.onmessage = (ev) => this._onMessage(ev.data);
    ws.onclose = (ev) => {
      if (this._ws !== ws) return;
      this._ws = null;
      const wasConnected = this.connected;
      this._down();
      this._failPending('not_connected', 'the connection to Corvane Voza closed');
      if (!opened) rejectFirst(new VozaError('not_connected', 'Corvane Voza does not answer on this computer (is it running?)'));
      let retryInMs = null;
      if (this.reconnect && !this._closed) {
        retryInMs = RECONNECT_WAITS_MS[Math.min(this._attempt, RECONNECT_WAITS_MS.length - 1)];
        this._attempt++;
        this._timer = setTimeout(() => { this._timer = null; this._open(); }, retryInMs);
      }
      // One close event per outage, however many attempts fail while the bridge is away.
      const report = wasConnected || !this._downReported;
      this._downReported = true;
      if (report) this._emit('close', { code: ev.code, reason: ev.reason, retryInMs });
    };
  }

  // `renewed`: the connection signed in again with another token (a new pairing), which the
  // page hears of as it hears of a first sign-in.
  _setAuthed(on, renewed = false) {
    const was = this.authed;
    this.authed = on;
    if (this.status && this.status.authed !== on) this.status = { ...this.status, authed: on };
    if (!on) {
      this._current.delete('authed');
      return;
    }
    this._current.delete('unpaired');
    if (!was || renewed) this._emit('authed', { token: this.token });
  }

  _down() {
    // The bridge ends a connection's watches with it; they are made again on the next one.
    for (const w of this._watches) w._lost();
    this._watchIds.clear();
    this.connected = false;
    this._current.delete('open');
    this._setAuthed(false);
  }

  _onMessage(data) {
    let reply;
    try { reply = JSON.parse(data); } catch { return; }
    if (typeof reply?.event === 'string') {
      this._watchIds.get(reply.watch)?._event(reply);
      return;
    }
    const p = this._pending.get(reply.id);
    if (!p) return;  // an answer after its time-out, or a reply without id
    this._pending.delete(reply.id);
    clearTimeout(p.timer);
    if (reply.ok) {
      p.resolve(reply.result);
      return;
    }
    const err = new VozaError(String(reply.code), String(reply.error), {
      op: p.op, steps: Array.isArray(reply.steps) ? reply.steps.map(String) : undefined,
    });
    if (err.code === 'not_paired' && this.authed && !SIGN_IN_OPS.has(p.op)) {
      // The pairing was forgotten meanwhile (from the console or another tab).
      this._dropToken(err.message);
    }
    p.reject(err);
  }

  _failPending(code, message) {
    for (const p of this._pending.values()) {
      clearTimeout(p.timer);
      p.reject(new VozaError(code, message, { op: p.op }));
    }
    this._pending.clear();
  }

  _send(op, members = {}, { timeoutMs } = {}) {
    return new Promise((resolve, reject) => {
      const ws = this._ws;
      if (!ws || ws.readyState !== 1 /* OPEN */) {
        reject(new VozaError('not_connected', 'not connected to Corvane Voza', { op }));
        return;
      }
      const id = this._nextId++;
      const limit = timeoutMs ?? defaultTimeoutMs(op, members);
      const timer = setTimeout(() => {
        if (!this._pending.delete(id)) return;
        reject(new VozaError('client_timeout', `Corvane Voza did not answer ${op} within ${(limit / 1000).toFixed(1)} s`, { op }));
      }, limit);
      this._pending.set(id, { resolve, reject, timer, op });
      ws.send(JSON.stringify({ ...members, id, op }));
    });
  }

  // Any operation by name, with its members; resolves with the reply's result.
  request(op, members = {}, opts = {}) {
    return this._send(op, members, opts);
  }

  async hello(opts) {
    const s = await this._send('hello', {}, opts);
    this.status = s;
    return s;
  }

  // A refused token changes nothing: a signed-in connection stays signed in with its token.
  async auth(token, opts) {
    const r = await this._send('auth', { token }, opts);
    const renewed = token !== this.token;
    this._setToken(token);
    this._setAuthed(true, renewed);
    return r;
  }

  pairBegin(opts) {
    return this._send('pair_begin', {}, opts);
  }

  // Blanks are ignored: the bridge shows the code as "401 634".
  async pairFinish(code, opts) {
    const { token } = await this._send('pair_finish', { code: String(code ?? '').replace(/\s+/g, '') }, opts);
    const renewed = token !== this.token;
    this._setToken(token);
    this._setAuthed(true, renewed);
    return token;
  }

  async unpair(opts) {
    const r = await this._send('unpair', {}, opts);
    this._dropToken('unpaired');
    return r;
  }

  // Reads coils or discrete inputs (fn 1, 2: an array of 0 and 1) or registers (fn 3, 4: an
  // array of numbers 0..65535). Beside host and port, `framing: 'rtu'` reaches a serial device
  // behind an "RTU over TCP" gateway, and `inflight` (1..8) lets the bridge keep that many
  // requests to a Modbus TCP device outstanding at once (see hello's features).
  async read(req, opts) {
    const fn = Number(req.fn ?? 3);
    if (![1, 2, 3, 4].includes(fn)) throw new VozaError('bad_request', 'read needs function 1, 2, 3 or 4', { op: 'mb' });
    const r = await this._send('mb', { ...req, fn }, opts);
    return fn <= 2 ? r.bits : r.regs;
  }

  // Writes coils (fn 5, 15) or registers (fn 6, 16); without fn, 6 for one value, 16 for more.
  async write(req, opts) {
    const values = Array.from(req.values ?? []);
    const fn = Number(req.fn ?? (values.length === 1 ? 6 : 16));
    if (![5, 6, 15, 16].includes(fn)) throw new VozaError('bad_request', 'write needs function 5, 6, 15 or 16', { op: 'mb' });
    await this._send('mb', { ...req, fn, values }, opts);
  }

  // Sets and clears bits of one holding register on the device itself, in one exchange (fn 22):
  // the register becomes (current AND `and`) OR (`or` AND NOT `and`), so `and` holds the bits
  // kept and `or` the new state of the others. Devices without it answer "function not
  // supported" (code exception).
  async maskWrite(req, opts) {
    await this._send('mb', { ...req, fn: 22 }, opts);
  }

  // Writes `values` from `writeAddr`, then reads `count` registers from `addr`, in one exchange
  // (fn 23); resolves with the registers read (numbers 0..65535), the written ones already new.
  async readWrite(req, opts) {
    const r = await this._send('mb', { ...req, fn: 23, values: Array.from(req.values ?? []) }, opts);
    return r.regs;
  }

  // Watches a range of a device: the bridge reads it every `every` ms (default 1000, at least
  // 50) together with every other page's watches of that device, and sends what changed. The
  // watch is made once the connection is signed in, and made again after each reconnection.
  watch(req) {
    const w = new VozaWatch(this, req);
    this._watches.add(w);
    if (this.authed) w._start();
    return w;
  }

  mbClose(target, opts) {
    return this._send('mb_close', target, opts);
  }

  // { devices: [...], scanned }; devices is an empty array when nothing answered.
  async scan(req, opts) {
    const r = await this._send('scan', req, opts);
    return { devices: r.devices ?? [], scanned: r.scanned };
  }

  async serialList(opts) {
    return (await this._send('serial_list', {}, opts)).ports ?? [];
  }

  // Sends one raw frame (hex) and resolves with the answer frame (lower-case hex). With
  // `addCrc`, the checksum is appended before sending.
  async rtuRaw({ addCrc = false, ...req }, opts) {
    let frame = String(req.frame ?? '').replace(/\s+/g, '');
    if (addCrc) frame = withCrc(frame);
    return (await this._send('rtu_raw', { ...req, frame }, opts)).frame;
  }

  openplcUpload(req, opts) {
    return this._send('openplc_upload', req, opts);
  }

  // Stops reconnecting and closes the connection; pending calls reject with not_connected.
  close() {
    this._closed = true;
    clearTimeout(this._timer);
    const ws = this._ws;
    this._ws = null;
    this._down();
    this._failPending('not_connected', 'the connection to Corvane Voza was closed by this page');
    if (!ws || ws.readyState === 3 /* CLOSED */) return Promise.resolve();
    return new Promise((resolve) => {
      ws.addEventListener('close', () => resolve(), { once: true });
      ws.close(1000);
      setTimeout(resolve, 2000);
    });
  }
}

// One watched range. `values` holds the latest values (an array, bits as 0 and 1 for fn 1 and
// 2), `at` when the bridge read them (ms since 1970), `stale` the reason ({code, error}) while
// the reading fails. Events: 'values' ({values, at}), 'stale' ({code, error}), 'error' (a
// VozaError: the bridge refused the watch; it is not tried again until the next connection).
export class VozaWatch {
  constructor(client, req) {
    this._client = client;
    this.request = { ...req, fn: Number(req.fn ?? 3) };
    this.id = null;        // the bridge's id of this watch on the current connection
    this.values = null;
    this.at = null;
    this.stale = null;
    this.stopped = false;
    this._asking = false;
    this._listeners = new Map();
  }

  on(event, fn) {
    if (!this._listeners.has(event)) this._listeners.set(event, new Set());
    const set = this._listeners.get(event);
    const entry = { fn };
    set.add(entry);
    return () => { set.delete(entry); };
  }

  _emit(event, arg) {
    for (const entry of this._listeners.get(event) ?? []) {
      try { entry.fn(arg); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  _start() {
    if (this.stopped || this.id !== null || this._asking) return;
    const c = this._client;
    const ws = c._ws;
    this._asking = true;
    c._send('watch', this.request).then(({ watch }) => {
      this._asking = false;
      if (c._ws !== ws) return;  // that connection is gone, and the watch with it
      if (this.stopped) {
        c._send('unwatch', { watch }).catch(() => {});
        return;
      }
      this.id = watch;
      c._watchIds.set(watch, this);
    }, (e) => {
      this._asking = false;
      if (this.stopped || e.code === 'not_connected') return;  // made again on the next connection
      this._emit('error', e);
    });
  }

  _lost() {
    this.id = null;
    this._asking = false;
  }

  _event(m) {
    if (this.stopped) return;
    if (m.event === 'values') {
      this.values = Array.isArray(m.regs) ? m.regs : Array.isArray(m.bits) ? m.bits : [];
      this.at = m.at;
      this.stale = null;
      this._emit('values', { values: this.values, at: this.at });
    } else if (m.event === 'stale') {
      this.stale = { code: String(m.code), error: String(m.error) };
      this._emit('stale', this.stale);
    }
  }

  // Stops the watch on the bridge; the values stay as they were last.
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    const c = this._client;
    c._watches.delete(this);
    const id = this.id;
    this.id = null;
    if (id === null) return;
    c._watchIds.delete(id);
    try { await c._send('unwatch', { watch: id }); } catch { /* gone with its connection */ }
  }
}

// A client that is already connecting; it keeps trying in the background until close().
export function createClient(options) {
  return new VozaClient(options);
}

// Resolves with a client once the connection is open (and signed in when a token is given);
// rejects with not_connected when the bridge does not answer.
export async function connect(options = {}) {
  const v = new VozaClient({ ...options, reconnect: options.reconnect ?? true });
  try {
    await v.ready();
  } catch (e) {
    v.close();
    throw e;
  }
  return v;
}
