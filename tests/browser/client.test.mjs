// voza-client.js in headless Chromium against the real bridge and simulator: pairing with the
// code as the bridge shows it, reads and writes, a scan of a loopback network, an error of each
// kind with its retry hint, a silent device running into the client's own time limit, and
// reconnection with sign-in after the bridge was restarted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  tempDir, freePort, startBridge, startSim, servePage, silentDevice, serialCable, rtuDevice,
  launchBrowser, codeFrom, removeDir, waitFor,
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
      for (const e of ["open", "close", "authed", "unpaired"]) v.on(e, (arg) => window.events.push({ name, e, arg }));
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
  assert.deepEqual(first.status.features, ["modbus-tcp", "scan", "serial", "openplc", "serial-raw"]);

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
