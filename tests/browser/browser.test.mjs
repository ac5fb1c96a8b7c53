// What a new user does, in headless Chromium: open the example page, pair by typing the code as
// the bridge shows it and pressing Enter, watch the simulator's counter, write and read back a
// register, reload and stay signed in, unpair and be refused. Also: a page from a site the bridge
// does not allow is refused. Everything runs on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  buildDir, tempDir, freePort, startBridge, startSim, servePage, launchBrowser, codeFrom, removeDir, waitFor,
} from "./harness.mjs";

let dir, sim, bridge, web, badWeb, browser, ports;

before(async () => {
  dir = tempDir();
  ports = { bridge: await freePort(), sim: await freePort() };
  sim = await startSim(ports.sim);
  bridge = await startBridge({ dir, port: ports.bridge });
  web = await servePage();
  badWeb = await servePage({ host: "127.0.0.2" });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [sim, bridge]) if (p) await p.stop();
  for (const w of [web, badWeb]) if (w) await w.close();
  removeDir(dir);
});

function pageURL(host) {
  return `http://${host}/index.html?port=${ports.bridge}&host=127.0.0.1&mbport=${ports.sim}&unit=1&addr=0&count=4`;
}

const value = (page, addr) => page.textContent(`#reg-table tr[data-addr="${addr}"] td.value`);

test("pair, watch live values, write, reload, unpair", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL(`localhost:${web.port}`));
  await page.waitForSelector("#conn-state.on");
  assert.equal(await page.textContent("#auth-state"), "not signed in");
  assert.equal(await page.textContent("#st-paired"), "this site is not paired yet");

  // A read before pairing is refused beside the register controls.
  await page.click("#read");
  await page.waitForSelector("#read-error:not([hidden])");
  assert.match(await page.textContent("#read-error"), /pair this browser with Corvane Voza first \(not_paired\)/);

  // Pair with the code as the bridge prints it in its own window, blank included, and Enter.
  const before = bridge.out.length;
  await page.click("#pair");
  const code = await codeFrom(bridge, before);
  await page.fill("#code", code);
  await page.press("#code", "Enter");
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  // The site's state comes with the next hello, one exchange after the sign-in.
  await page.waitForFunction(() => document.getElementById("st-paired").textContent === "this site is paired");
  assert.equal(await page.inputValue("#code"), "");

  // The page polls by itself once signed in: the simulator's counter in register 0 rises.
  const first = Number(await waitFor(async () => {
    const t = await value(page, 0);
    return t !== "–" && t;
  }, "a first reading of holding register 0"));
  await waitFor(async () => Number(await value(page, 0)) > first, "the counter to rise");

  // Write holding register 10 in place and read it back.
  await page.click("#poll");  // stop polling
  await page.fill("#addr", "10");
  await page.fill("#count", "1");
  await page.click("#read");
  await page.waitForSelector('#reg-table tr[data-addr="10"]');
  await page.click('#reg-table tr[data-addr="10"] td.value');
  await page.fill('#reg-table tr[data-addr="10"] input.edit', "1234");
  await page.press('#reg-table tr[data-addr="10"] input.edit', "Enter");
  await page.waitForFunction(() => document.querySelector('#reg-table tr[data-addr="10"] td.note-cell').textContent === "written");
  await page.evaluate(() => window.voza.readTable());
  assert.equal(await value(page, 10), "1234");
  mkdirSync(buildDir, { recursive: true });
  await page.screenshot({ path: join(buildDir, "browser-test-paired.png"), fullPage: true });

  // A reload signs in again with the stored token, without a new code.
  const outBefore = bridge.out.length;
  await page.reload();
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  assert.doesNotMatch(bridge.out.slice(outBefore), /pairing code:/);

  // Unpair, and the next read is refused.
  await page.click("#unpair");
  await page.waitForFunction(() => document.getElementById("st-paired").textContent === "this site is not paired yet");
  assert.equal(await page.textContent("#auth-state"), "not signed in");
  await page.click("#poll");  // polling was started again by the sign-in after the reload
  await page.click("#read");
  await page.waitForFunction(() => /not_paired/.test(document.getElementById("read-error").textContent));
  assert.match(await page.textContent("#read-error"), /pair this browser with Corvane Voza first \(not_paired\)/);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), `corvane-voza-token:${ports.bridge}`), null);
  await context.close();
});

test("a wrong or short code is refused beside the code field", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL(`localhost:${web.port}`));
  await page.waitForSelector("#conn-state.on");
  for (const [typed, words] of [["12345", /type the six digits/], ["12 34 5a", /type the six digits/]]) {
    await page.fill("#code", typed);
    await page.press("#code", "Enter");
    await page.waitForSelector("#pair-error:not([hidden])");
    assert.match(await page.textContent("#pair-error"), words, typed);
  }
  await context.close();
});

test("a page from a site that is not allowed is refused", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageURL(`127.0.0.2:${badWeb.port}`));
  await waitFor(() => bridge.out.includes('refused a connection from a site that is not allowed: "http://127.0.0.2:'),
    "the refusal in the bridge's log");
  assert.equal(await page.textContent("#conn-state"), "not connected");
  await context.close();
});
