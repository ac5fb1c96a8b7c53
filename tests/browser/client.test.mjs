// voza-client.js in headless Chromium against the real bridge and simulator: pairing with the
// code as the bridge shows it, reads and writes, a scan of a loopback network, an error of each
// kind with its retry hint, a serial device behind an RTU over TCP gateway, requests in flight to
// a slow device, a silent device running into the client's own time limit, and
// reconnection with sign-in after the bridge was restarted, watches (their events, stop, and
// made again after a restart). The token: pairing again hands the
// new one to the page, a refused auth() keeps the sign-in, listeners attached late hear the
// state, the documented example runs as written, and two tabs of the example page share one
// stored token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  root, tempDir, freePort, startBridge, startSim, servePage, silentDevice, serialCable, rtuDevice,
  launchBrowser, codeFrom, removeDir, waitFor, sleep, libmodbusDevice, libmodbusRtuDevice, start, buildDir, waitForPort,
} from "./harness.mjs";

let dir, sim, bridge, web, silent, cable, quietRtu, browser, page, ports;

before(async () => {
  dir = tempDir();
  ports = { bridge: await freePort(), sim: await freePort(), closed: await freePort() };
  cable = await serialCable(dir);
  quietRtu = await rtuDevice(cable.deviceEnd, { silent: true });
  sim = await startSim(ports.sim);
  bridge = await startBridge({ dir, port: ports.bridge, env: { CORVANE_VOZA_SERIAL_PORTS: cable.bridgeEnd } });
  web = await servePage();
  silent = await silentDevice();
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await page.goto(`http://localhost:${web.port}/blank.html`);
  // The module and a record of its events, on the page's window.
  await page.evaluate(async () => {
    window.M = await import("/voza-client.js");
    window.events = [];
    window.watch = (v, name) => {
      for (const e of ["open", "close", "authed", "unpaired", "token"]) v.on(e, (arg) => window.events.push({ name, e, arg }));
      return v;
    };
    // Runs fn and describes how it ended, so that a rejection crosses into the test intact.
    window.outcome = async (fn) => {
      const t0 = performance.now();
      try {
        return { ok: true, value: await fn(), ms: performance.now() - t0 };
      } catch (e) {
        return { ok: false, name: e.name, code: e.code, message: e.message, retryable: e.retryable, ms: performance.now() - t0 };
      }
    };
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [sim, bridge, quietRtu]) if (p) await p.stop();
  if (cable) await cable.stop();
  if (web) await web.close();
  if (silent) await silent.close();
  removeDir(dir);
});

test("pair with the code as shown, read and write, scan a loopback network", async () => {
  const port = ports.bridge;
  const first = await page.evaluate(async (port) => {
    window.v = window.watch(await M.connect({ port }), "v");
    return { status: v.status, authed: v.authed, connected: v.connected };
  }, port);
  assert.equal(first.connected, true);
  assert.equal(first.authed, false);
  assert.equal(first.status.name, "Corvane Voza");
  assert.equal(first.status.protocol, 1);
  assert.deepEqual(first.status.features, ["modbus-tcp", "scan", "serial", "openplc", "serial-raw", "fn22", "fn23", "rtu-over-tcp", "inflight", "watch"]);

  // The code is typed as the bridge shows it, with the blank between the two groups.
  const from = bridge.out.length;
  await page.evaluate(() => v.pairBegin());
  const shown = await codeFrom(bridge, from);
  assert.match(shown, /^\d{3} \d{3}$/);
  const token = await page.evaluate((code) => v.pairFinish(code), shown);
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal(await page.evaluate(() => v.authed), true);
  assert.ok(await page.evaluate(() => events.some((x) => x.name === "v" && x.e === "authed")));

  const sim = { host: "127.0.0.1", port: ports.sim, unit: 1 };
  const r = await page.evaluate(async (sim) => {
    const regs = await v.read({ ...sim, fn: 3, addr: 0, count: 4 });
    await v.write({ ...sim, fn: 16, addr: 10, values: [1, 2, 65535] });
    const back = await v.read({ ...sim, fn: 3, addr: 10, count: 3 });
    await v.write({ ...sim, addr: 13, values: [77] });  // one value: function 6
    const single = await v.read({ ...sim, fn: 3, addr: 13, count: 1 });
    await v.write({ ...sim, fn: 15, addr: 5, values: [1, 0, 1] });
    const coils = await v.read({ ...sim, fn: 1, addr: 5, count: 3 });
    return { regs, back, single, coils };
  }, sim);
  assert.equal(r.regs.length, 4);
  assert.ok(r.regs.every((x) => Number.isInteger(x) && x >= 0 && x <= 65535));
  assert.deepEqual(r.back, [1, 2, 65535]);
  assert.deepEqual(r.single, [77]);
  assert.deepEqual(r.coils, [1, 0, 1]);

  // A loopback /29: the simulator on 127.0.0.1 is found with its identification.
  const scan = await page.evaluate((p) => v.scan({ cidr: "127.0.0.0/29", port: p, timeout: 200 }), ports.sim);
  assert.equal(scan.scanned, 7);  // .1 to .7: only addresses ending in .0 or .255 are skipped
  assert.deepEqual(scan.devices, [{ ip: "127.0.0.1", port: ports.sim, modbus: true, vendor: "Corvane", product: "Zera Rizudavad", revision: "1.0" }]);
  // Right after it the bridge asks for a pause: a scan error that a later retry mends.
  const again = await page.evaluate((p) => outcome(() => v.scan({ cidr: "127.0.0.0/30", port: p })), ports.sim);
  assert.deepEqual([again.code, again.retryable], ["scan", true]);
  assert.match(again.message, /wait a few seconds/);

  // A new connection with the token is signed in once connect resolves; a wrong token is
  // dropped and reported as unpaired.
  const second = await page.evaluate(async ({ port, token }) => {
    const good = window.watch(M.createClient({ port, token }), "good");
    const bad = window.watch(M.createClient({ port, token: "f".repeat(64) }), "bad");
    await Promise.all([good.ready(), bad.ready()]);
    const out = { good: good.authed, bad: bad.authed, badToken: bad.token,
      unpaired: events.some((x) => x.name === "bad" && x.e === "unpaired") };
    await good.close();
    await bad.close();
    return out;
  }, { port, token });
  assert.deepEqual(second, { good: true, bad: false, badToken: null, unpaired: true });
  await page.evaluate((t) => { window.token = t; }, token);
});

// The same calls against the simulator and against libmodbus's own server, which reads the
// protocol its own way: both must carry out 22 and 23 alike.
test("mask write and read/write through the bridge, against the simulator and libmodbus's server", async () => {
  const lmPort = await freePort();
  const lm = await libmodbusDevice(lmPort);
  try {
    const devices = { "cvl-sim": { host: "127.0.0.1", port: ports.sim, unit: 1 }, libmodbus: { host: "127.0.0.1", port: lmPort, unit: 1 } };
    for (const [name, dev] of Object.entries(devices)) {
      const r = await page.evaluate(async (d) => {
        await v.write({ ...d, fn: 16, addr: 20, values: [0x0012, 0xffff, 0x00f0] });
        await v.maskWrite({ ...d, addr: 20, and: 0x00f2, or: 0x0025 });       // 0x12 becomes 0x17
        await v.maskWrite({ ...d, addr: 21, and: 0xffff & ~(1 << 3), or: 0 }); // bit 3 cleared
        await v.maskWrite({ ...d, addr: 22, and: 0xfffe, or: 1 });             // bit 0 set
        const masked = await v.read({ ...d, fn: 3, addr: 20, count: 3 });
        // Written first: the read over 22 and 23 sees 7 and 8.
        const rw = await v.readWrite({ ...d, addr: 19, count: 5, writeAddr: 22, values: [7, 8] });
        const missing = await outcome(() => v.maskWrite({ ...d, addr: 20, and: 0xff }));
        const noWriteAddr = await outcome(() => v.readWrite({ ...d, addr: 0, count: 1, values: [1] }));
        const tooMany = await outcome(() => v.readWrite({ ...d, addr: 0, count: 1, writeAddr: 0, values: new Array(122).fill(1) }));
        const past = await outcome(() => v.readWrite({ ...d, addr: 65535, count: 2, writeAddr: 30, values: [4321] }));
        const after = await v.read({ ...d, fn: 3, addr: 30, count: 1 });
        return { masked, rw, missing, noWriteAddr, tooMany, past, after };
      }, dev);
      assert.deepEqual(r.masked, [0x17, 0xfff7, 0x00f1], name);
      assert.deepEqual(r.rw, [0, 0x17, 0xfff7, 7, 8], name);
      assert.deepEqual([r.missing.code, r.missing.message, r.missing.retryable], ["io", "bad request: function 22 needs both and and or", false], name);
      assert.deepEqual([r.noWriteAddr.code, r.noWriteAddr.message], ["io", "bad request: function 23 needs writeAddr"], name);
      assert.deepEqual([r.tooMany.code, r.tooMany.message], ["io", "bad request: 1..121 registers"], name);
      assert.deepEqual([r.past.code, r.past.message], ["exception", "the PLC refused the request: address not available"], name);
      assert.deepEqual(r.after, [0], name);  // the refused read/write wrote nothing
    }
  } finally {
    await lm.stop();
  }
});

test("a serial device behind an RTU over TCP gateway, and requests in flight to a slow device", async () => {
  const gwPort = await freePort(), slowPort = await freePort();
  const gw = start(join(buildDir, "cmd/cvl-sim/cvl-sim"), ["-rtu-over-tcp", `127.0.0.1:${gwPort}`, "-demo=false"]);
  const slow = await startSim(slowPort, ["-demo=false", "-delay", "100"]);
  try {
    await waitForPort(gwPort);
    const r = await page.evaluate(async ({ gwPort, slowPort }) => {
      const gw = { host: "127.0.0.1", port: gwPort, framing: "rtu", unit: 1 };
      await v.write({ ...gw, addr: 3, values: [11, 12] });
      const back = await v.read({ ...gw, fn: 3, addr: 3, count: 2 });
      const wrong = await outcome(() => v.read({ ...gw, framing: "ascii", fn: 3, addr: 0, count: 1 }));
      // A watch reaches the gateway the same way.
      const watched = await new Promise((resolve, reject) => {
        const w = v.watch({ ...gw, fn: 3, addr: 3, count: 2, every: 100 });
        w.on("values", ({ values }) => { w.stop(); resolve(values); });
        w.on("stale", ({ error }) => { w.stop(); reject(new Error(error)); });
        w.on("error", (e) => reject(e));
      });
      const dev = { host: "127.0.0.1", port: slowPort, unit: 1, fn: 3, addr: 0, count: 1 };
      const burst = async (inflight) => {
        const t0 = performance.now();
        await Promise.all(Array.from({ length: 8 }, () => v.read({ ...dev, inflight })));
        return performance.now() - t0;
      };
      const one = await burst(1);
      const eight = await burst(8);
      return { back, wrong, watched, one, eight };
    }, { gwPort, slowPort });
    assert.deepEqual(r.back, [11, 12]);
    assert.deepEqual(r.watched, [11, 12]);
    assert.deepEqual([r.wrong.code, r.wrong.retryable], ["io", false]);
    assert.equal(r.wrong.message, 'bad request: framing must be "tcp" or "rtu", not "ascii"');
    assert.ok(r.one >= 750, `eight one at a time took ${r.one} ms`);
    assert.ok(r.eight < r.one / 2, `eight in flight took ${r.eight} ms, one at a time ${r.one} ms`);
  } finally {
    await gw.stop();
    await slow.stop();
  }
});

// The same two target kinds against libmodbus's own servers: its RTU server behind a socat
// gateway (TCP in front of a virtual serial cable), and its TCP server with requests in flight.
test("an RTU over TCP gateway to libmodbus's RTU server, and requests in flight to libmodbus's TCP server", async () => {
  const lineDir = tempDir();
  const line = await serialCable(lineDir);
  const rtu = await libmodbusRtuDevice(line.deviceEnd, 1);
  const gwPort = await freePort(), lmPort = await freePort();
  // Each connection gets a socat of its own that lets go of the cable soon after it ends (-t).
  const gw = start("socat", ["-d", "-d", "-t", "0.05", `TCP-LISTEN:${gwPort},bind=127.0.0.1,fork,reuseaddr`, `FILE:${line.bridgeEnd},raw,echo=0`]);
  const lm = await libmodbusDevice(lmPort);
  try {
    // Not a trial connection: its copy of socat would still hold the cable when the bridge's
    // connection comes, and two readers of one cable take each other's answers.
    await waitFor(() => gw.err.includes("listening on"), "the gateway to listen");
    const r = await page.evaluate(async ({ gwPort, lmPort }) => {
      const gw = { host: "127.0.0.1", port: gwPort, framing: "rtu", unit: 1 };
      await v.write({ ...gw, addr: 5, values: [21, 22, 23] });
      const back = await v.read({ ...gw, fn: 3, addr: 5, count: 3 });
      await v.maskWrite({ ...gw, addr: 5, and: 0xfffe, or: 0 });  // 21 becomes 20
      const masked = await v.read({ ...gw, fn: 3, addr: 5, count: 1 });
      const lm = { host: "127.0.0.1", port: lmPort, unit: 1 };
      await v.write({ ...lm, addr: 0, values: Array.from({ length: 16 }, (_, i) => 500 + i) });
      const each = await Promise.all(Array.from({ length: 16 }, (_, i) => v.read({ ...lm, fn: 3, addr: i, count: 1, inflight: 8 })));
      return { back, masked, each: each.map((x) => x[0]) };
    }, { gwPort, lmPort });
    assert.deepEqual(r.back, [21, 22, 23]);
    assert.deepEqual(r.masked, [20]);
    assert.deepEqual(r.each, Array.from({ length: 16 }, (_, i) => 500 + i));
  } finally {
    await lm.stop();
    await gw.stop();
    await rtu.stop();
    await line.stop();
    removeDir(lineDir);
  }
});

test("every kind of failure rejects with its code, the bridge's words and a retry hint", async () => {
  await page.evaluate(async (port) => {
    window.stranger = await M.connect({ port });  // open, never signed in
    window.gone = await M.connect({ port, token: window.token });
    await gone.close();
  }, ports.bridge);
  const sim = { host: "127.0.0.1", port: ports.sim, unit: 1 };
  const cases = [
    // [what, call (run in the page with v, stranger, gone, sim, silent, serial), code, retryable, words]
    ["a member of the wrong type", "v.request('mb', { ...sim, unit: '1', fn: 3, addr: 0, count: 1 })", "bad_request", false, /^bad request$/],
    ["an operation the bridge does not know", "v.request('frobnicate')", "bad_request", false, /unknown operation "frobnicate"/],
    ["a read with a write function, refused by the client", "v.read({ ...sim, fn: 6, addr: 0 })", "bad_request", false, /read needs function/],
    ["a second code within two seconds", "v.pairBegin().catch(() => {}).then(() => v.pairBegin())", "rate_limited", true, /wait a moment/],
    ["a device request before signing in", "stranger.read({ ...sim, fn: 3, addr: 0, count: 1 })", "not_paired", false, /pair this browser with Corvane Voza first/],
    ["a wrong pairing code", "stranger.pairFinish('000 00')", "bad_code", false, /code/],
    ["a Modbus exception from the device", "v.read({ ...sim, fn: 3, addr: 65535, count: 2 })", "exception", false, /the PLC refused the request: address not available/],
    ["an address outside the local network", "v.read({ host: '192.0.2.1', unit: 1, fn: 3, addr: 0, count: 1 })", "target", false, /not on your local network/],
    ["a port where nothing listens", "v.read({ host: '127.0.0.1', port: closed, unit: 1, fn: 3, addr: 0, count: 1, timeout: 300 })", "io", true, /cannot reach the PLC/],
    ["a count the device cannot give", "v.read({ ...sim, fn: 3, addr: 0, count: 126 })", "io", false, /count must be 1\.\.125/],
    ["a silent RTU device", "v.rtuRaw({ serial, frame: '010300000001', addCrc: true, timeout: 100 })", "timeout", true, /did not answer/],
    ["a scan of a network too large", "new Promise((r) => setTimeout(r, 5200)).then(() => v.scan({ cidr: '127.0.0.0/21' }))", "scan", false, /\/22 or smaller/],
    ["an OpenPLC address that is no web address", "v.openplcUpload({ url: 'ftp://127.0.0.1', st: 'PROGRAM p END_PROGRAM' })", "openplc", false, /type the OpenPLC address/],
    ["a call on a closed client", "gone.read({ ...sim, fn: 3, addr: 0, count: 1 })", "not_connected", true, /./],
    ["a device that accepts and never answers", "v.read({ host: '127.0.0.1', port: silent, unit: 1, fn: 3, addr: 0, count: 1, timeout: 3000 }, { timeoutMs: 400 })", "client_timeout", true, /did not answer mb within 0\.4 s/],
  ];
  for (const [what, call, code, retryable, words] of cases) {
    const r = await page.evaluate(({ call, sim, silent, closed, serial }) =>
      // eslint-disable-next-line no-new-func
      outcome(() => new Function("v", "stranger", "gone", "sim", "silent", "closed", "serial", `return ${call};`)(
        v, stranger, gone, sim, silent, closed, serial)),
    { call, sim, silent: silent.port, closed: ports.closed, serial: cable.bridgeEnd });
    assert.equal(r.ok, false, `${what}: did not fail`);
    assert.equal(r.name, "VozaError", what);
    assert.equal(r.code, code, `${what}: ${r.message}`);
    assert.equal(r.retryable, retryable, `${what}: retryable`);
    assert.match(r.message, words, what);
    if (code === "client_timeout") assert.ok(r.ms >= 350 && r.ms < 2000, `the client's limit held: ${r.ms} ms`);
    if (code === "not_connected") assert.ok(r.ms < 100, `refused at once: ${r.ms} ms`);
  }
  // The silent device held up nothing else: the next read is answered.
  const regs = await page.evaluate((sim) => v.read({ ...sim, fn: 3, addr: 10, count: 1 }), sim);
  assert.deepEqual(regs, [1]);
  await page.evaluate(() => stranger.close());
});

test("after a bridge restart the client reconnects and signs in again", async () => {
  const port = ports.bridge;
  await page.evaluate(async ({ port }) => {
    window.events.length = 0;
    window.r = window.watch(M.createClient({ port, token: window.token }), "r");
    await r.ready();
  }, { port });
  assert.equal(await page.evaluate(() => r.authed), true);

  await bridge.stop();
  await waitFor(() => page.evaluate(() => events.some((x) => x.name === "r" && x.e === "close")), "the close event");
  // While the bridge is away, calls fail at once instead of waiting.
  const down = await page.evaluate((p) => outcome(() => r.read({ host: "127.0.0.1", port: p, unit: 1, fn: 3, addr: 0, count: 1 })), ports.sim);
  assert.equal(down.code, "not_connected");
  assert.ok(down.ms < 100, `refused at once: ${down.ms} ms`);
  const retry = await page.evaluate(() => events.find((x) => x.name === "r" && x.e === "close").arg.retryInMs);
  assert.ok(retry > 0 && retry <= 5000, `first wait ${retry} ms`);

  await new Promise((res) => setTimeout(res, 1500));  // a few attempts fail meanwhile
  bridge = await startBridge({ dir, port, env: { CORVANE_VOZA_SERIAL_PORTS: cable.bridgeEnd } });
  await waitFor(() => page.evaluate(() => events.filter((x) => x.name === "r" && x.e === "authed").length >= 2),
    "signing in again after the restart", 15000);
  const regs = await page.evaluate((p) => r.read({ host: "127.0.0.1", port: p, unit: 1, fn: 3, addr: 10, count: 1 }), ports.sim);
  assert.deepEqual(regs, [1]);
  const closes = await page.evaluate(() => events.filter((x) => x.name === "r" && x.e === "close").length);
  assert.equal(closes, 1, "one close event for one outage, however many attempts failed");
  await page.evaluate(() => r.close());
});

test("a watch holds the latest values with their events, says stale and refused, stops, and is made again after a restart", async () => {
  const port = ports.bridge;
  await page.evaluate(async ({ port, sim, closed }) => {
    window.w = M.createClient({ port, token: window.token });
    await w.ready();
    window.seen = [];
    // A VozaError crosses into the test as its code and message.
    const plain = (arg) => (arg instanceof M.VozaError ? { code: arg.code, message: arg.message } : arg);
    const record = (name, x) => { for (const e of ["values", "stale", "error"]) x.on(e, (arg) => seen.push({ name, e, arg: plain(arg) })); return x; };
    window.live = record("live", w.watch({ host: "127.0.0.1", port: sim, unit: 1, fn: 3, addr: 30, count: 2, every: 100 }));
    window.dead = record("dead", w.watch({ host: "127.0.0.1", port: closed, unit: 1, fn: 3, addr: 0, count: 1, every: 100 }));
    window.wrong = record("wrong", w.watch({ host: "127.0.0.1", port: sim, unit: 1, fn: 3, addr: 0, count: 200 }));
  }, { port, sim: ports.sim, closed: ports.closed });
  const of = (name, e) => page.evaluate(({ name, e }) => seen.filter((x) => x.name === name && x.e === e).map((x) => x.arg), { name, e });
  await waitFor(async () => (await of("live", "values")).length >= 1, "the first values");
  await page.evaluate((p) => w.write({ host: "127.0.0.1", port: p, unit: 1, addr: 30, values: [777, 778] }), ports.sim);
  await waitFor(() => page.evaluate(() => live.values?.[0] === 777 && live.values?.[1] === 778), "the written values");
  const last = (await of("live", "values")).at(-1);
  assert.deepEqual(last.values, [777, 778]);
  assert.ok(Math.abs(last.at - Date.now()) < 5000, `read at ${last.at}`);

  await waitFor(async () => (await of("dead", "stale")).length === 1, "stale for a refused connection");
  const stale = await page.evaluate(() => dead.stale);
  assert.equal(stale.code, "io");
  assert.match(stale.error, /^cannot reach the PLC/);
  const refused = (await of("wrong", "error"))[0];
  assert.equal(refused.code, "io");
  assert.equal(refused.message, "bad request: count must be 1..125");

  // After a restart the watch is made again on the new connection: new values come.
  await bridge.stop();
  await waitFor(() => page.evaluate(() => live.id === null), "the watch lost with its connection");
  bridge = await startBridge({ dir, port, env: { CORVANE_VOZA_SERIAL_PORTS: cable.bridgeEnd } });
  const count = (await of("live", "values")).length;
  await waitFor(async () => (await of("live", "values")).length > count, "values again after the restart", 15000);
  assert.notEqual(await page.evaluate(() => live.id), null);
  assert.deepEqual(await page.evaluate(() => live.values), [777, 778]);

  // stop() ends it on the bridge: a change is not heard of any more.
  await page.evaluate(() => Promise.all([live.stop(), dead.stop(), wrong.stop()]));
  const stopped = (await of("live", "values")).length;
  await page.evaluate((p) => w.write({ host: "127.0.0.1", port: p, unit: 1, addr: 30, values: [1, 2] }), ports.sim);
  await sleep(500);
  assert.equal((await of("live", "values")).length, stopped);
  assert.deepEqual(await page.evaluate(() => live.values), [777, 778]);
  await page.evaluate(() => w.close());
});

// Pairs the client window[name] again, waiting out the spacing of codes; resolves with the token.
async function pairAgain(name) {
  for (let attempt = 0; ; attempt++) {
    const from = bridge.out.length;
    const begun = await page.evaluate((n) => outcome(() => window[n].pairBegin()), name);
    if (begun.ok) {
      const code = await codeFrom(bridge, from);
      return page.evaluate(({ n, code }) => window[n].pairFinish(code), { n: name, code });
    }
    if (begun.code !== "rate_limited" || attempt >= 5) throw new Error(`pair_begin: ${begun.message}`);
    await sleep(1000);
  }
}

const eventsOf = (name) => page.evaluate((n) => events.filter((x) => x.name === n).map(({ e, arg }) => ({ e, arg })), name);

test("pairing again on a signed-in connection hands the new token to the page", async () => {
  await page.evaluate(async ({ port, token }) => {
    window.events.length = 0;
    window.a = window.watch(M.createClient({ port, token }), "a");
    await a.ready();
  }, { port: ports.bridge, token: await page.evaluate(() => window.token) });
  const old = await page.evaluate(() => a.token);
  assert.equal(await page.evaluate(() => a.authed), true);
  const fresh = await pairAgain("a");
  assert.notEqual(fresh, old);
  assert.deepEqual(await page.evaluate(() => ({ token: a.token, authed: a.authed })), { token: fresh, authed: true });
  const heard = (await eventsOf("a")).filter((x) => x.e !== "open");
  assert.deepEqual(heard, [
    { e: "authed", arg: { token: old } },                // the sign-in with the token given
    { e: "token", arg: { token: fresh, previous: old } },  // the new pairing: keep this one
    { e: "authed", arg: { token: fresh } },              // signed in again, with the new token
  ]);
  // What a reload then does: the new token signs in, the replaced one is refused.
  const reload = await page.evaluate(async ({ port, fresh, old }) => {
    const withNew = await M.connect({ port, token: fresh });
    const withOld = await M.connect({ port, token: old });
    const out = { withNew: withNew.authed, withOld: withOld.authed };
    await withNew.close();
    await withOld.close();
    return out;
  }, { port: ports.bridge, fresh, old });
  assert.deepEqual(reload, { withNew: true, withOld: false });
  await page.evaluate((t) => { window.token = t; }, fresh);
});

test("a refused auth() keeps the sign-in; a pairing forgotten elsewhere drops the token", async () => {
  const sim = { host: "127.0.0.1", port: ports.sim, unit: 1 };
  const token = await page.evaluate(() => window.token);
  for (const [what, call] of [
    ["a token that is not this site's", "a.auth('f'.repeat(64))"],
    ["a token too short to be one", "a.auth('abc')"],
    ["no token at all", "a.auth('')"],
  ]) {
    const r = await page.evaluate(async ({ call, sim }) => {
      window.events.length = 0;
      // eslint-disable-next-line no-new-func
      const failed = await outcome(() => new Function("a", `return ${call};`)(a));
      const regs = await outcome(() => a.read({ ...sim, fn: 3, addr: 10, count: 1 }));
      return { failed, regs, authed: a.authed, token: a.token, statusAuthed: a.status.authed, heard: events.map((x) => x.e) };
    }, { call, sim });
    assert.deepEqual([r.failed.ok, r.failed.code], [false, "not_paired"], what);
    assert.deepEqual({ authed: r.authed, token: r.token, statusAuthed: r.statusAuthed, heard: r.heard },
      { authed: true, token, statusAuthed: true, heard: [] }, `${what}: the client still holds its sign-in`);
    assert.deepEqual([r.regs.ok, r.regs.value], [true, [1]], `${what}: the connection is still signed in`);
  }

  // Unlike a refused auth(), a device request refused because another connection unpaired the
  // site does end the sign-in: the token is dropped and the page told.
  const gone = await page.evaluate(async ({ port, token, sim }) => {
    window.events.length = 0;
    const other = await M.connect({ port, token });
    await other.unpair();
    await other.close();
    const read = await outcome(() => a.read({ ...sim, fn: 3, addr: 10, count: 1 }));
    return { code: read.code, authed: a.authed, token: a.token, heard: events.map(({ e, arg }) => ({ e, arg })) };
  }, { port: ports.bridge, token, sim });
  assert.deepEqual(gone, {
    code: "not_paired", authed: false, token: null,
    heard: [
      { e: "token", arg: { token: null, previous: token } },
      { e: "unpaired", arg: { reason: "pair this browser with Corvane Voza first" } },
    ],
  });
  await page.evaluate((t) => { window.token = t; }, await pairAgain("a"));
  await page.evaluate(() => a.close());
});

test("listeners attached after connect() hear the state it reached", async () => {
  const token = await page.evaluate(() => window.token);
  const bad = "f".repeat(64);
  const cases = [
    // [what, token option (by name), state, what a late listener of each event hears]
    ["no token", "none", { connected: true, authed: false, token: null },
      { open: 1, authed: [], unpaired: [], token: [] }],
    ["the site's token", "good", { connected: true, authed: true, token },
      { open: 1, authed: [{ token }], unpaired: [], token: [] }],
    ["a function giving the site's token", "stored", { connected: true, authed: true, token },
      { open: 1, authed: [{ token }], unpaired: [], token: [] }],
    ["a refused token", "bad", { connected: true, authed: false, token: null },
      { open: 1, authed: [], unpaired: [{ reason: "this browser is not paired with Corvane Voza yet" }], token: [{ token: null, previous: bad }] }],
  ];
  for (const [what, kind, state, heard] of cases) {
    const r = await page.evaluate(async ({ port, kind, token, bad }) => {
      const option = { none: null, good: token, stored: () => token, bad }[kind];
      const v = await M.connect({ port, token: option });
      const got = { open: [], authed: [], unpaired: [], token: [] };
      for (const e of Object.keys(got)) v.on(e, (arg) => got[e].push(arg));
      v.on("open", () => got.open.push("heard after removal"))();  // removed at once: hears nothing
      const state = { connected: v.connected, authed: v.authed, token: v.token };
      await new Promise((res) => setTimeout(res, 300));  // nothing is heard twice meanwhile
      await v.close();
      return { state, got };
    }, { port: ports.bridge, kind, token, bad });
    assert.deepEqual(r.state, state, `${what}: the state`);
    assert.equal(r.got.open.length, heard.open, `${what}: open heard ${JSON.stringify(r.got.open)}`);
    assert.equal(r.got.open[0]?.name, "Corvane Voza", `${what}: open carries the hello answer`);
    for (const e of ["authed", "unpaired", "token"]) assert.deepEqual(r.got[e], heard[e], `${what}: ${e}`);
  }
});

// The example of docs/protocol.md's client section, as written there, with the bridge's port
// and the simulator put in for the port and the PLC's address.
function documentedExample() {
  const doc = readFileSync(join(root, "docs/protocol.md"), "utf8");
  const section = doc.slice(doc.indexOf("## 8. Using voza-client.js"));
  const code = /```js\n([\s\S]*?)```/.exec(section)[1];
  const ours = code
    .replace("connect({ port: 8547,", `connect({ port: ${ports.bridge},`)
    .replace("host: '192.168.1.10',", `host: '127.0.0.1', port: ${ports.sim},`);
  assert.equal(ours.split(String(ports.bridge)).length, 2, "the example connects to port 8547");
  assert.equal(ours.split(String(ports.sim)).length, 2, "the example reads 192.168.1.10");
  return ours + "\nwindow.done = { authed: v.authed, token: v.token };\n";
}

test("the client section's example runs as written: pair, reload, a stale stored token", async () => {
  const code = documentedExample();
  const context = await browser.newContext();
  const tab = await context.newPage();
  const errors = [];
  let prompts = 0;
  let from = 0;
  tab.on("pageerror", (e) => errors.push(e.message));
  tab.on("dialog", async (d) => {
    prompts++;
    await d.accept(await codeFrom(bridge, from));  // typed as the bridge shows it
  });
  const run = async () => {
    from = bridge.out.length;
    prompts = 0;
    await tab.evaluate(() => { window.shown = []; window.show = (...a) => window.shown.push(a); });
    await tab.addScriptTag({ type: "module", content: code });
    await waitFor(() => errors.length > 0 || tab.evaluate(() => window.done), "the example to finish");
    assert.deepEqual(errors, []);
    const r = await tab.evaluate(() => ({ ...window.done, stored: localStorage.getItem("voza-token"), shown: window.shown }));
    return { ...r, prompts };
  };
  await tab.goto(`http://localhost:${web.port}/blank.html`);
  await sleep(2100);  // the spacing of codes, after the last pairing
  const first = await run();
  assert.match(first.token ?? "", /^[0-9a-f]{64}$/);
  assert.deepEqual(first, { authed: true, token: first.token, stored: first.token, shown: [], prompts: 1 }, "a first visit pairs");

  await tab.reload();
  const reload = await run();
  assert.deepEqual(reload, { ...first, prompts: 0 }, "a reload signs in with the stored token");

  await tab.evaluate(() => localStorage.setItem("voza-token", "f".repeat(64)));
  await tab.reload();
  await sleep(2100);
  const stale = await run();
  assert.notEqual(stale.token, first.token);
  assert.deepEqual(stale, { authed: true, token: stale.token, stored: stale.token, shown: [], prompts: 1 }, "a stale token: pair again");
  await context.close();
});

test("two tabs of the example page keep the newest pairing: a restart, an unpair and a new pairing", async () => {
  const context = await browser.newContext();
  const key = `corvane-voza-token:${ports.bridge}`;
  const url = `http://localhost:${web.port}/index.html?port=${ports.bridge}&host=127.0.0.1&mbport=${ports.sim}&unit=1&poll=0`;
  const stored = () => tabA.evaluate((k) => localStorage.getItem(k), key);
  const signedIn = (tab) => tab.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  const tokenOf = (tab) => tab.evaluate(() => window.voza.client.token);
  // Pairs through the page's own controls, waiting out the spacing of codes.
  const pairOn = async (tab) => {
    for (let attempt = 0; ; attempt++) {
      const from = bridge.out.length;
      await tab.evaluate(() => { const box = document.getElementById("pair-error"); box.hidden = true; box.textContent = ""; });
      await tab.click("#pair");
      const code = await waitFor(async () => {
        const m = /pairing code:\s+(\d{3} \d{3})/.exec(bridge.out.slice(from));
        if (m) return m[1];
        return /wait a moment/.test(await tab.textContent("#pair-error")) && "later";
      }, "a pairing code or a refusal");
      if (code !== "later") {
        await tab.fill("#code", code);
        await tab.press("#code", "Enter");
        await tab.waitForFunction(() => document.getElementById("code").value === "");
        return;
      }
      if (attempt >= 5) throw new Error("no pairing code");
      await sleep(1000);
    }
  };

  const tabA = await context.newPage();
  await tabA.goto(url);
  await tabA.waitForSelector("#conn-state.on");
  await pairOn(tabA);
  await signedIn(tabA);
  const first = await stored();
  assert.match(first ?? "", /^[0-9a-f]{64}$/);
  const tabB = await context.newPage();
  await tabB.goto(url);
  await signedIn(tabB);
  assert.equal(await tokenOf(tabB), first);

  // Tab A pairs again while signed in: the new token is what is stored.
  await pairOn(tabA);
  const second = await tokenOf(tabA);
  assert.notEqual(second, first);
  assert.equal(await stored(), second);

  // Both tabs reconnect after a restart; tab B, which held the replaced token, takes the stored
  // one instead of clearing it.
  await bridge.stop();
  await tabB.waitForFunction(() => document.getElementById("conn-state").textContent === "not connected");
  bridge = await startBridge({ dir, port: ports.bridge, env: { CORVANE_VOZA_SERIAL_PORTS: cable.bridgeEnd } });
  await Promise.all([signedIn(tabA), signedIn(tabB)]);
  assert.deepEqual([await tokenOf(tabA), await tokenOf(tabB), await stored()], [second, second, second]);

  // Tab A unpairs and pairs again; tab B learns of the unpairing only from its next read, and
  // forgets the token it held, not the one tab A stored since.
  await tabA.click("#unpair");
  await tabA.waitForFunction(() => document.getElementById("auth-state").textContent === "not signed in");
  assert.equal(await stored(), null);
  await pairOn(tabA);
  const third = await tokenOf(tabA);
  assert.equal(await stored(), third);
  await tabB.click("#read");
  await tabB.waitForFunction(() => /not_paired/.test(document.getElementById("read-error").textContent));
  await tabB.waitForFunction(() => document.getElementById("auth-state").textContent === "not signed in");
  assert.equal(await tokenOf(tabB), null);
  assert.equal(await stored(), third);

  // And a reload of either signs in with it, without a new code.
  const from = bridge.out.length;
  await tabA.reload();
  await tabB.reload();
  await Promise.all([signedIn(tabA), signedIn(tabB)]);
  assert.doesNotMatch(bridge.out.slice(from), /pairing code:/);
  assert.deepEqual([await tokenOf(tabA), await tokenOf(tabB), await stored()], [third, third, third]);
  await context.close();
});
