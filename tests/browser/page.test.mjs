// The example page as an engineer uses it, in headless Chromium against the real bridge: the
// register table's formats on the simulator's float and on written values, stale marking when
// the simulator stops, live values from a watch, one poll at a time against a silent device, the scan panel, the OpenPLC
// panel against a fake runtime, Modbus RTU and raw frames through a virtual serial cable, and
// the trend plot with and without its chart library installed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import {
  root, tempDir, freePort, startBridge, startSim, servePage, silentDevice, serialCable, rtuDevice, fakeOpenPLC,
  launchBrowser, seedPairing, removeDir, waitFor,
} from "./harness.mjs";

const TOKEN = "c0ffee".repeat(11).slice(0, 64);
let dir, sim, bridge, web, bare, cable, rtu, browser, ports;

before(async () => {
  dir = tempDir();
  ports = { bridge: await freePort(), sim: await freePort() };
  web = await servePage();
  bare = await servePage({ withoutChartLibrary: true });
  // Both page origins are paired already: these tests are about the tool, not the pairing.
  seedPairing(dir, `http://localhost:${web.port}`, TOKEN);
  const file = `${dir}/pairings.json`;
  const { readFileSync, writeFileSync } = await import("node:fs");
  const both = JSON.parse(readFileSync(file, "utf8"));
  both[`http://localhost:${bare.port}`] = both[`http://localhost:${web.port}`];
  writeFileSync(file, JSON.stringify(both, null, 2));
  cable = await serialCable(dir);
  rtu = await rtuDevice(cable.deviceEnd, { unit: 1 });
  sim = await startSim(ports.sim);
  bridge = await startBridge({ dir, port: ports.bridge, env: { CORVANE_VOZA_SERIAL_PORTS: cable.bridgeEnd } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [sim, bridge, rtu]) if (p) await p.stop();
  if (cable) await cable.stop();
  for (const w of [web, bare]) if (w) await w.close();
  removeDir(dir);
});

// A signed-in page with the given presets (see the end of app.js).
async function openPage(query = {}, server = web) {
  const context = await browser.newContext();
  await context.addInitScript(([key, token]) => localStorage.setItem(key, token), [`corvane-voza-token:${ports.bridge}`, TOKEN]);
  const page = await context.newPage();
  const q = new URLSearchParams({ port: ports.bridge, host: "127.0.0.1", mbport: ports.sim, unit: 1, ...query });
  await page.goto(`http://localhost:${server.port}/index.html?${q}`);
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  return { page, context };
}

const row = (addr) => `#reg-table tr[data-addr="${addr}"]`;
const valueAt = (page, addr) => page.textContent(`${row(addr)} td.value`);
const noteAt = (page, addr) => page.textContent(`${row(addr)} td.note-cell`);

// Lays the table out and reads it once.
async function showTable(page, { fn = "3", addr, count, format = "unsigned", order = "high" }) {
  await page.selectOption("#fn", fn);
  await page.fill("#addr", String(addr));
  await page.fill("#count", String(count));
  await page.selectOption("#format", format);
  await page.selectOption("#order", order);
  await page.evaluate(() => window.voza.readTable());
}

async function edit(page, addr, text) {
  await page.click(`${row(addr)} td.value`);
  await page.fill(`${row(addr)} input.edit`, text);
  await page.press(`${row(addr)} input.edit`, "Enter");
}

test("register formats: the simulator's float, and values written in each format read back in the others", async () => {
  const { page, context } = await openPage({ poll: "0" });

  await showTable(page, { addr: 2, count: 2, format: "float", order: "high" });
  const f = Number(await valueAt(page, 2));
  assert.ok(f >= 25 && f <= 75, `the simulator's float reads ${f}`);
  assert.equal(await page.textContent(`${row(2)} td:first-child`), "2–3");
  await showTable(page, { addr: 2, count: 2, format: "hex" });
  assert.match(await valueAt(page, 2), /^0x4[12][0-9A-F]{2}$/, "the high word of a float from 25 to 75");

  const cases = [
    // [typed in format/order at address, then shown as format/order: {address: text}]
    { write: ["float", "high", 20, "12.5"], show: ["unsigned", "high", { 20: "16712", 21: "0" }] },
    { write: ["float", "low", 22, "-1.5"], show: ["hex", "high", { 22: "0x0000", 23: "0xBFC0" }] },
    { write: ["float", "low", 22, "-1.5"], show: ["float", "low", { 22: "-1.5" }] },
    { write: ["signed", "high", 24, "-2"], show: ["unsigned", "high", { 24: "65534" }] },
    { write: ["signed", "high", 24, "-2"], show: ["binary", "high", { 24: "1111 1111 1111 1110" }] },
    { write: ["i32", "high", 26, "-100000"], show: ["unsigned", "high", { 26: "65534", 27: "31072" }] },
    { write: ["i32", "high", 26, "-100000"], show: ["u32", "high", { 26: "4294867296" }] },
    { write: ["u32", "low", 26, "305419896"], show: ["hex", "high", { 26: "0x5678", 27: "0x1234" }] },
    { write: ["hex", "high", 28, "0x1A2B"], show: ["unsigned", "high", { 28: "6699" }] },
    { write: ["binary", "high", 29, "1010"], show: ["signed", "high", { 29: "10" }] },
  ];
  for (const { write: [wf, wo, addr, typed], show: [sf, so, expected] } of cases) {
    const what = `${typed} as ${wf}/${wo} at ${addr}, shown as ${sf}/${so}`;
    await showTable(page, { addr: 20, count: 10, format: wf, order: wo });
    await edit(page, addr, typed);
    await waitFor(async () => (await noteAt(page, addr)) === "written", `${what}: written`);
    await showTable(page, { addr: 20, count: 10, format: sf, order: so });
    for (const [a, text] of Object.entries(expected)) assert.equal(await valueAt(page, a), text, what);
  }

  // A value the format cannot hold is refused beside the field, and nothing is written.
  await showTable(page, { addr: 20, count: 10, format: "signed" });
  await edit(page, 24, "40000");
  assert.equal(await noteAt(page, 24), "the value must be -32768 to 32767");
  await page.press(`${row(24)} input.edit`, "Escape");
  await page.evaluate(() => window.voza.readTable());
  assert.equal(await valueAt(page, 24), "-2");
  await context.close();
});

// Set and Clear beside a holding register: the device changes the one bit itself (function 22);
// a device that answers 22 with "function not supported" gets a read and a write-back
// (functions 3 and 6) instead, and the page says so.
test("one bit of a register set and cleared with a mask write, or read and written back where the device has none", async () => {
  const ports2 = { masks: await freePort(), none: await freePort() };
  const masks = await startSim(ports2.masks, ["-demo=false", "-log"]);
  const none = await startSim(ports2.none, ["-demo=false", "-log", "-exception", "22:40:1"]);
  try {
    const bit = async (page, addr, n, which) => {
      await page.fill(`${row(addr)} input.bit-no`, String(n));
      await page.click(`${row(addr)} button.bit-${which}`);
    };
    const { page, context } = await openPage({ poll: "0", mbport: ports2.masks });
    await page.evaluate((p) => window.voza.client.write({ host: "127.0.0.1", port: p, unit: 1, fn: 16, addr: 40, values: [0x00f0, 0x8001] }), ports2.masks);
    await showTable(page, { addr: 40, count: 2, format: "binary" });
    assert.equal(await valueAt(page, 40), "0000 0000 1111 0000");
    await bit(page, 40, 0, "set");
    await waitFor(async () => (await valueAt(page, 40)) === "0000 0000 1111 0001", "bit 0 set");
    assert.equal(await noteAt(page, 40), "bit 0 set");
    await bit(page, 41, 15, "clear");
    await waitFor(async () => (await valueAt(page, 41)) === "0000 0000 0000 0001", "bit 15 cleared");
    assert.equal(await noteAt(page, 41), "bit 15 cleared");
    await page.fill(`${row(40)} input.bit-no`, "16");
    await page.click(`${row(40)} button.bit-set`);
    assert.equal(await noteAt(page, 40), "the bit must be 0 to 15");
    assert.equal(await page.isVisible("#bit-note"), false);
    // Input registers and 32-bit values have no bit controls.
    await showTable(page, { addr: 40, count: 2, format: "u32" });
    assert.equal(await page.$(`${row(40)} button.bit-set`), null);
    await showTable(page, { fn: "4", addr: 40, count: 2 });
    assert.equal(await page.$(`${row(40)} button.bit-set`), null);
    assert.match(masks.err, / function 22: /);
    assert.doesNotMatch(masks.err, / function 6: /);
    await context.close();

    const second = await openPage({ poll: "0", mbport: ports2.none });
    const p2 = second.page;
    await p2.evaluate((p) => window.voza.client.write({ host: "127.0.0.1", port: p, unit: 1, fn: 6, addr: 40, values: [0x00f0] }), ports2.none);
    await showTable(p2, { addr: 40, count: 2, format: "binary" });
    await bit(p2, 40, 1, "set");
    await waitFor(async () => (await valueAt(p2, 40)) === "0000 0000 1111 0010", "bit 1 set by read and write-back");
    assert.equal(await noteAt(p2, 40), "bit 1 set by reading and writing back the register (no function 22)");
    assert.equal(await p2.isVisible("#bit-note"), true);
    assert.match(await p2.textContent("#bit-note"), /does not have function 22/);
    assert.match(await p2.textContent("#log"), /has no function 22 \(mask write\)/);
    // From then on this device is not asked for 22 again.
    const asked = (none.err.match(/ function 22: /g) || []).length;
    await bit(p2, 40, 4, "clear");
    await waitFor(async () => (await valueAt(p2, 40)) === "0000 0000 1110 0010", "bit 4 cleared by read and write-back");
    assert.equal((none.err.match(/ function 22: /g) || []).length, asked);
    assert.equal(asked, 1);
    assert.match(none.err, / function 6: /);
    await second.context.close();
  } finally {
    await masks.stop();
    await none.stop();
  }
});

test("values turn stale with the time of their last good reading when the device stops, and live again", async () => {
  const port = await freePort();
  let own = await startSim(port);
  const { page, context } = await openPage({ mbport: port, addr: 0, count: 4, interval: 200 });
  await waitFor(async () => (await valueAt(page, 0)) !== "–", "a first reading");
  assert.equal(await page.$(`${row(0)}.stale`), null);

  await own.stop();
  await page.waitForSelector(`${row(0)}.stale`);
  assert.match(await noteAt(page, 0), /^stale: cannot reach the PLC|^stale: the PLC closed the connection/);
  assert.match(await page.textContent(`${row(0)} td.when`), /^last good \d/);
  assert.ok(Number(await page.textContent("#stat-err")) >= 1);
  assert.equal(await page.isVisible("#read-error"), true);

  own = await startSim(port);
  await page.waitForSelector(`${row(0)}:not(.stale)`);
  assert.equal(await noteAt(page, 0), "");
  assert.equal(await page.isVisible("#read-error"), false);
  await own.stop();
  await context.close();
});

test("live values come from one watch of the table: no polls, written values come back by themselves, a new layout a new watch", async () => {
  const { page, context } = await openPage({ poll: "0", addr: 40, count: 4, interval: 100 });
  const sent = [];
  const pushes = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => sent.push(JSON.parse(payload)));
    ws.on("framereceived", ({ payload }) => {
      const m = JSON.parse(payload);
      if (m.event) pushes.push(m);
    });
  });
  // A fresh socket, so that every frame of this page is seen.
  await page.reload();
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  await page.click("#poll");
  await waitFor(async () => (await valueAt(page, 40)) !== "–", "a first pushed reading");
  await edit(page, 41, "4321");
  await waitFor(async () => (await noteAt(page, 41)) === "written", "written");
  await waitFor(async () => (await valueAt(page, 41)) === "4321", "the written value pushed back");
  const ops = (op) => sent.filter((m) => m.op === op);
  assert.equal(ops("watch").length, 1);
  assert.equal(ops("mb").filter((m) => m.fn === 3).length, 0, "no reads of the table by the page");
  assert.ok(pushes.every((m) => m.event === "values" && m.watch === pushes[0].watch), JSON.stringify(pushes));

  // Another layout: the old watch ends, a new one covers the new rows.
  await page.fill("#count", "2");
  await page.dispatchEvent("#count", "change");
  await waitFor(() => ops("watch").length === 2 && ops("unwatch").length === 1, "a new watch for the new layout");
  assert.equal(ops("watch")[1].count, 2);
  await waitFor(async () => (await page.$(row(42))) === null && (await valueAt(page, 41)) === "4321", "two rows, live");
  await page.click("#poll");
  // (Leaving the count field may have asked for one more watch of the same layout first.)
  await waitFor(() => ops("unwatch").length === ops("watch").length, "every watch ended with the live values");
  await context.close();
});

test("against a silent device the next poll starts only after the previous one answered", async () => {
  const dev = await silentDevice();
  const { page, context } = await openPage({ mbport: dev.port, addr: 0, count: 2, interval: 50, timeout: 300, poll: "0", live: "poll" });
  const open = new Set();
  let most = 0, sent = 0;
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      const m = JSON.parse(payload);
      if (m.op !== "mb") return;
      sent++;
      open.add(m.id);
      most = Math.max(most, open.size);
    });
    ws.on("framereceived", ({ payload }) => open.delete(JSON.parse(payload).id));
  });
  // The page's own socket opened before the listener; start polling on a fresh one.
  await page.reload();
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  await page.click("#poll");
  await new Promise((r) => setTimeout(r, 2500));
  await page.click("#poll");
  assert.ok(sent >= 4, `${sent} polls in 2.5 s with a 300 ms limit`);
  assert.equal(most, 1, "polls in flight at once");
  await waitFor(() => open.size === 0, "the last poll's answer");
  assert.equal(Number(await page.textContent("#stat-err")), sent);
  assert.equal(await page.textContent(`${row(0)} td.when`), "never read");
  assert.match(await noteAt(page, 0), /stale: the PLC did not answer in time/);
  await dev.close();
  await context.close();
});

test("scan: elapsed time while it runs, the Modbus filter, and a click that fills the device", async () => {
  // A port that accepts and stays silent on 127.0.0.2, beside the simulator on 127.0.0.1.
  const other = await silentDevice({ host: "127.0.0.2", port: ports.sim });
  const { page, context } = await openPage({ poll: "0", cidr: "127.0.0.0/29" });
  await page.fill("#scan-port", String(ports.sim));
  await page.fill("#scan-timeout", "200");
  await page.fill("#host", "");
  await page.click("#scan-go");
  await page.waitForFunction(() => /^scanning… \d+\.\d s$/.test(document.getElementById("scan-count").textContent));
  await page.waitForFunction(() => /addresses probed/.test(document.getElementById("scan-count").textContent), null, { timeout: 15000 });
  assert.match(await page.textContent("#scan-count"), /^7 addresses probed in \d+\.\d s: 2 answered, 1 with Modbus$/);
  const rows = () => page.$$eval("#scan-results tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent + " " + tr.cells[2].textContent));
  assert.deepEqual(await rows(), ["127.0.0.1 yes"]);
  await page.uncheck("#modbus-only");
  assert.deepEqual(await rows(), ["127.0.0.1 yes", "127.0.0.2 no"]);
  await page.click("#scan-results tbody tr:first-child");
  assert.equal(await page.inputValue("#host"), "127.0.0.1");
  assert.equal(await page.inputValue("#mbport"), String(ports.sim));
  // A second scan at once: the bridge's pause, shown beside the scan button.
  await page.click("#scan-go");
  await page.waitForSelector("#scan-error:not([hidden])");
  assert.match(await page.textContent("#scan-error"), /wait a few seconds before scanning again \(scan\)/);
  await other.close();
  await context.close();
});

test("OpenPLC panel: each step, the compiler log, and failures in plain words", async () => {
  const cases = [
    { what: "upload, compile and start", runtime: {}, pass: "openplc", start: true,
      steps: ["log in ✓", "upload the program ✓", "start the compiler ✓", "compile ✓", "start the PLC ✓"],
      log: /Compilation finished successfully/, error: null },
    { what: "compile without starting", runtime: {}, pass: "openplc", start: false,
      steps: ["log in ✓", "upload the program ✓", "start the compiler ✓", "compile ✓"], log: /finished successfully/, error: null },
    { what: "a wrong password", runtime: {}, pass: "nope", start: true,
      steps: ["log in", "upload the program", "start the compiler", "compile", "start the PLC"], log: null,
      error: /OpenPLC did not accept the user name and password \(openplc\)/ },
    // A failure shows how far the upload got.
    { what: "a program that does not compile", runtime: { failCompile: true }, pass: "openplc", start: true,
      steps: ["log in ✓", "upload the program ✓", "start the compiler ✓", "compile", "start the PLC"], log: /unknown variable 'countr'/,
      error: /OpenPLC could not compile the program/ },
  ];
  const { page, context } = await openPage({ poll: "0" });
  for (const c of cases) {
    const runtime = await fakeOpenPLC(c.runtime);
    await page.fill("#op-url", `http://127.0.0.1:${runtime.port}`);
    await page.fill("#op-user", "openplc");
    await page.fill("#op-pass", c.pass);
    await page.setChecked("#op-start", c.start);
    await page.click("#op-go");
    await page.waitForFunction(() => !document.getElementById("op-go").disabled, null, { timeout: 30000 });
    assert.deepEqual(await page.$$eval("#op-steps li", (lis) => lis.map((li) => li.textContent)), c.steps, c.what);
    if (c.error) assert.match(await page.textContent("#op-error"), c.error, c.what);
    else assert.equal(await page.isVisible("#op-error"), false, c.what);
    if (c.log) assert.match(await page.textContent("#op-log"), c.log, c.what);
    const paths = runtime.seen.map((s) => s.path);
    assert.equal(paths.includes("/start_plc"), c.start && !c.error, `${c.what}: /start_plc requested`);
    if (!c.error) {
      assert.match(await page.textContent("#op-elapsed"), /stored as 690412\.st/);
      const up = runtime.seen.find((s) => s.path === "/upload-program");
      assert.match(up.body, /PROGRAM main/, "the typed program was uploaded");
    }
    await runtime.close();
  }
  await context.close();
});

test("Modbus RTU and raw frames through a virtual serial cable", async () => {
  const { page, context } = await openPage({ poll: "0" });
  await page.check("#t-serial");
  await page.waitForFunction((p) => [...document.getElementById("serial").options].some((o) => o.value === p), cable.bridgeEnd);
  await page.selectOption("#serial", cable.bridgeEnd);
  await page.selectOption("#baud", "19200");
  await page.selectOption("#parity", "none");

  // The register table over RTU, written in place and read back.
  await showTable(page, { addr: 0, count: 2 });
  assert.deepEqual([await valueAt(page, 0), await valueAt(page, 1)], ["1000", "1001"]);
  await edit(page, 1, "4242");
  await waitFor(async () => (await noteAt(page, 1)) === "written", "the RTU write");
  await page.evaluate(() => window.voza.readTable());
  assert.equal(await valueAt(page, 1), "4242");
  // Live values over RTU come from a watch as well: a value written shows up by itself.
  await page.click("#poll");
  for (const v of ["17", "4242"]) {
    await edit(page, 1, v);
    await waitFor(async () => (await valueAt(page, 1)) === v, `the RTU watch's values: ${v}`);
  }
  await page.click("#poll");

  const cases = [
    // [frame typed, add CRC, answer shown or error]
    ["01 03 00 00 00 02", true, { answer: /^01 03 04 03 e8 10 92 [0-9a-f]{2} [0-9a-f]{2}$/, check: "correct" }],
    ["0106000a0007", true, { answer: /^01 06 00 0a 00 07 [0-9a-f]{2} [0-9a-f]{2}$/, check: "correct" }],
    ["010300000002", false, { error: /the PLC did not answer in time \(timeout\)/ }],  // no CRC: the device ignores it
    ["01 0g", true, { error: /the frame must be hex digits/ }],
  ];
  for (const [frame, crc, want] of cases) {
    await page.fill("#rtu-frame", frame);
    await page.setChecked("#rtu-crc", crc);
    await page.fill("#rtu-timeout", "300");
    await page.click("#rtu-send");
    await page.waitForFunction(() => !document.getElementById("rtu-send").disabled && document.getElementById("rtu-answer").textContent !== "…");
    if (want.error) {
      assert.match(await page.textContent("#rtu-error"), want.error, frame);
    } else {
      assert.equal(await page.isVisible("#rtu-error"), false, frame);
      assert.match(await page.textContent("#rtu-answer"), want.answer, frame);
      assert.equal(await page.textContent("#rtu-check"), want.check, frame);
    }
  }
  await context.close();
});

test("the trend plot draws polled values, and the page says so and works on when its chart library is missing", async (t) => {
  const installed = existsSync(join(root, "examples/web/node_modules/uplot/dist/uPlot.esm.js"));
  if (!installed) t.diagnostic("examples/web has no node_modules (npm ci there): only the page without its chart library is tried");
  for (const [server, hasLibrary] of installed ? [[web, true], [bare, false]] : [[bare, false]]) {
    const { page, context } = await openPage({ addr: 0, count: 4, interval: 100 }, server);
    await waitFor(async () => (await valueAt(page, 0)) !== "–", "live values");
    await page.check(`${row(0)} input.plot`);
    if (hasLibrary) {
      await page.waitForSelector("#chart canvas");
      assert.equal(await page.isVisible("#chart-note"), false);
    } else {
      await page.waitForSelector("#chart-note:not([hidden])");
      assert.match(await page.textContent("#chart-note"), /not installed: run “npm ci” in examples\/web/);
      const before = Number(await valueAt(page, 0));
      await waitFor(async () => Number(await valueAt(page, 0)) !== before, "the values to keep updating");
    }
    await context.close();
  }
});
