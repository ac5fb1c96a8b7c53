// What a user does, in headless Chromium: open the example page, pair with the code the bridge
// prints in its window, watch the simulator's counter, write and read back a register, reload
// and stay signed in, unpair and be refused. Also: a page from a site the bridge does not
// allow is refused. Everything runs on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const buildDir = process.env.CV_BUILD_DIR || join(root, "build");
const browserPath = process.env.CV_CHROMIUM || "/usr/bin/chromium";

function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on("error", rej);
  });
}

function waitForPort(port, host = "127.0.0.1", ms = 15000) {
  const deadline = Date.now() + ms;
  return new Promise((res, rej) => {
    const tryOnce = () => {
      const s = net.connect(port, host, () => { s.destroy(); res(); });
      s.on("error", () => {
        s.destroy();
        if (Date.now() > deadline) rej(new Error(`nothing listens on ${host}:${port}`));
        else setTimeout(tryOnce, 50);
      });
    };
    tryOnce();
  });
}

// A started program whose output is collected.
function start(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"] });
  const proc = { child, out: "", err: "" };
  child.stdout.on("data", (d) => { proc.out += d; });
  child.stderr.on("data", (d) => { proc.err += d; });
  return proc;
}

async function waitFor(pred, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = await pred();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
}

let dir, sim, bridge, web, badWeb, browser, ports;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "cv-browser-"));
  ports = { bridge: await freePort(), sim: await freePort(), web: await freePort(), bad: await freePort() };
  sim = start(join(buildDir, "cmd/cvl-sim/cvl-sim"), ["-addr", `127.0.0.1:${ports.sim}`]);
  bridge = start(join(buildDir, "cmd/corvane-voza/corvane-voza"), ["-dir", dir, "-port", String(ports.bridge), "-no-notify"]);
  const www = join(root, "examples/web");
  web = start("python3", ["-m", "http.server", "--bind", "127.0.0.1", "--directory", www, String(ports.web)]);
  badWeb = start("python3", ["-m", "http.server", "--bind", "127.0.0.2", "--directory", www, String(ports.bad)]);
  await Promise.all([
    waitForPort(ports.sim), waitForPort(ports.bridge), waitForPort(ports.web), waitForPort(ports.bad, "127.0.0.2"),
  ]);
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  browser = await chromium.launch({ executablePath: browserPath, args });
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [sim, bridge, web, badWeb]) if (p) p.child.kill("SIGTERM");
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function pageURL(host) {
  return `http://${host}/index.html?port=${ports.bridge}&host=127.0.0.1&mbport=${ports.sim}&unit=1`;
}

test("pair, watch live values, write, reload, unpair", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL(`localhost:${ports.web}`));
  await page.waitForSelector("#conn-state.on");
  assert.equal(await page.textContent("#st-paired"), "no");

  // Pair with the code the bridge prints in its own window.
  const before = bridge.out.length;
  await page.click("#pair");
  const code = await waitFor(() => {
    const m = /pairing code:\s+(\d{3}) (\d{3})/.exec(bridge.out.slice(before));
    return m && m[1] + m[2];
  }, "the pairing code in the bridge's window");
  await page.fill("#code", code);
  await page.click("#send-code");
  await page.waitForFunction(() => document.getElementById("st-authed").textContent === "yes");
  assert.equal(await page.textContent("#st-paired"), "yes");

  // The simulator's counter in holding register 0 rises.
  const first = Number(await waitFor(async () => {
    const t = await page.textContent("#reg0");
    return t !== "–" && t;
  }, "a first reading of holding register 0"));
  await waitFor(async () => Number(await page.textContent("#reg0")) > first, "the counter to rise");
  const f = Number(await page.textContent("#float"));
  assert.ok(f >= 25 && f <= 75, `float ${f} out of range`);

  // Write holding register 10 and read it back.
  await page.fill("#addr", "10");
  await page.fill("#count", "1");
  await page.fill("#values", "1234");
  await page.click("#write");
  await page.waitForFunction(() => document.getElementById("result").textContent === "{}");
  await page.click("#read");
  await page.waitForFunction(() => document.getElementById("result").textContent === '{"regs":[1234]}');
  mkdirSync(buildDir, { recursive: true });
  await page.screenshot({ path: join(buildDir, "browser-test-paired.png"), fullPage: true });

  // A reload signs in again with the stored token, without a new code.
  const outBefore = bridge.out.length;
  await page.reload();
  await page.waitForFunction(() => document.getElementById("st-authed").textContent === "yes");
  assert.doesNotMatch(bridge.out.slice(outBefore), /pairing code:/);

  // Unpair, and the next read is refused.
  await page.click("#unpair");
  await page.waitForFunction(() => document.getElementById("st-paired").textContent === "no");
  await page.click("#read");
  await page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.match(await page.textContent("#error"), /pair this browser with Corvane Voza first \(not_paired\)/);

  await page.screenshot({ path: join(buildDir, "browser-test.png"), fullPage: true });
  await context.close();
});

test("a page from a site that is not allowed is refused", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL(`127.0.0.2:${ports.bad}`));
  await waitFor(() => bridge.out.includes('refused a connection from a site that is not allowed: "http://127.0.0.2:'),
    "the refusal in the bridge's log");
  assert.equal(await page.textContent("#conn-state"), "not connected");
  await context.close();
});
