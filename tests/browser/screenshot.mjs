// Takes the README's picture of the example page, docs/example-page.png, on the default ports
// (simulator 5020, bridge 8547, page 5173). Run it inside a private network namespace, so that
// those ports are free and nothing leaves the computer:
//   unshare -n bash -c 'ip link set lo up && node tests/browser/screenshot.mjs'
import { join } from "node:path";
import { tempDir, startBridge, startSim, servePage, seedPairing, launchBrowser, removeDir, waitFor, sleep, root } from "./harness.mjs";

const token = "5ca1ab1e".repeat(8);
const dir = tempDir();
seedPairing(dir, "http://localhost:5173", token);
const sim = await startSim(5020);
const bridge = await startBridge({ dir, port: 8547 });
const web = await servePage({ port: 5173 });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript((t) => localStorage.setItem("corvane-voza-token:8547", t), token);
  const page = await context.newPage();
  await page.goto("http://localhost:5173/?format=float&count=8&interval=250&cidr=127.0.0.0/29");
  await page.waitForFunction(() => document.getElementById("auth-state").textContent === "signed in");
  await waitFor(async () => (await page.textContent('#reg-table tr[data-addr="2"] td.value')) !== "–", "live values");
  await page.check('#reg-table tr[data-addr="2"] input.plot');
  await page.fill("#scan-port", "5020");
  await page.click("#scan-go");
  await page.waitForFunction(() => /addresses probed/.test(document.getElementById("scan-count").textContent));
  await sleep(14000);  // about one swing of the simulator's float
  await page.screenshot({ path: join(root, "docs/example-page.png"), fullPage: true });
  console.log("written docs/example-page.png");
} finally {
  await browser.close();
  await Promise.all([sim.stop(), bridge.stop(), web.close()]);
  removeDir(dir);
}
