// What the browser tests share: the programs started as a user starts them (bridge, simulator),
// a static server for the example page, a device that accepts and never answers, a virtual
// serial cable with an RTU device on its far end, a fake OpenPLC runtime, and headless Chromium.
// Everything listens on 127.0.0.1 only.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname, normalize, extname } from "node:path";
import { fileURLToPath } from "node:url";
import http from "node:http";
import net from "node:net";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, "../..");
export const buildDir = process.env.CV_BUILD_DIR || join(root, "build");
const browserPath = process.env.CV_CHROMIUM || "/usr/bin/chromium";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix = "cv-browser-") {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on("error", rej);
  });
}

export function waitForPort(port, host = "127.0.0.1", ms = 15000) {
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

export async function waitFor(pred, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = await pred();
    if (v) return v;
    await sleep(50);
  }
  throw new Error("timed out waiting for " + what);
}

// A started program whose output is collected.
export function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, ...env } });
  const proc = {
    child, out: "", err: "",
    exited: new Promise((r) => child.on("exit", r)),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 3000);
      await proc.exited;
      clearTimeout(t);
    },
  };
  child.stdout.on("data", (d) => { proc.out += d; });
  child.stderr.on("data", (d) => { proc.err += d; });
  return proc;
}

export function seedPairing(dir, origin, token) {
  const hash = createHash("sha256").update(token).digest("hex");
  writeFileSync(join(dir, "pairings.json"), JSON.stringify({ [origin]: { hash, created: "2026-01-01T00:00:00Z" } }, null, 2));
}

// The bridge with its settings in `dir`, on `port`; resolves once it accepts connections.
// CV_BRIDGE_LAUNCH runs another build of the bridge instead, as words before the bridge's own
// arguments ("wine build-windows/cmd/corvane-voza/corvane-voza.exe" for the Windows build).
export async function startBridge({ dir, port, env = {} }) {
  const launch = (process.env.CV_BRIDGE_LAUNCH || "").split(" ").filter((w) => w);
  const [cmd, ...pre] = launch.length ? launch : [join(buildDir, "cmd/corvane-voza/corvane-voza")];
  const bridge = start(cmd, [...pre, "-dir", dir, "-port", String(port), "-no-notify"], env);
  await waitForPort(port);
  return bridge;
}

export async function startSim(port, args = []) {
  const sim = start(join(buildDir, "cmd/cvl-sim/cvl-sim"), ["-addr", `127.0.0.1:${port}`, ...args]);
  await waitForPort(port);
  return sim;
}

// The pairing code the bridge printed in its window after `from` characters of its output.
export function codeFrom(bridge, from) {
  return waitFor(() => {
    const m = /pairing code:\s+(\d{3}) (\d{3})/.exec(bridge.out.slice(from));
    return m && `${m[1]} ${m[2]}`;
  }, "the pairing code in the bridge's window");
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css", ".ts": "text/plain", ".json": "application/json", ".png": "image/png" };

// Serves examples/web like `python3 -m http.server` does, on 127.0.0.1. With
// `withoutChartLibrary`, node_modules is answered 404, as on a machine where npm ci never ran.
export async function servePage({ host = "127.0.0.1", port = 0, withoutChartLibrary = false } = {}) {
  const www = join(root, "examples/web");
  const server = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(www, path);
    if (!file.startsWith(www) || (withoutChartLibrary && path.includes("node_modules"))) { res.writeHead(404).end(); return; }
    if (path === "/blank.html") { res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>blank</title>"); return; }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(port, host, r));
  return { server, port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}

// A "device" that accepts connections and never answers; counts connections and bytes.
export async function silentDevice({ host = "127.0.0.1", port = 0 } = {}) {
  const sockets = new Set();
  const dev = { connections: 0, bytes: 0 };
  const server = net.createServer((s) => {
    dev.connections++;
    sockets.add(s);
    s.on("data", (d) => { dev.bytes += d.length; });
    s.on("close", () => sockets.delete(s));
    s.on("error", () => {});
  });
  await new Promise((r) => server.listen(port, host, r));
  dev.port = server.address().port;
  dev.close = () => new Promise((r) => { for (const s of sockets) s.destroy(); server.close(r); });
  return dev;
}

// A virtual serial cable: a socat pty pair whose two ends appear as `dir`/bridge and `dir`/device.
export async function serialCable(dir) {
  const a = join(dir, "bridge-end"), b = join(dir, "device-end");
  const socat = start("socat", ["-d", "-d", `pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`]);
  await waitFor(() => existsSync(a) && existsSync(b), "the virtual serial ports");
  return { bridgeEnd: a, deviceEnd: b, stop: () => socat.stop() };
}

// A Modbus RTU device on the far end of the cable (`silent`: reads and never answers).
export async function rtuDevice(path, { unit = 1, silent = false } = {}) {
  const dev = start("python3", [join(here, "rtu_device.py"), path, String(unit), silent ? "silent" : "answer"]);
  await waitFor(() => dev.out.includes("ready"), "the RTU device to open its port");
  return dev;
}

// libmodbus's own Modbus TCP server (modbus_reply over a mapping of 100 of each) on 127.0.0.1:port.
export async function libmodbusDevice(port) {
  const dev = start("python3", [join(here, "libmodbus_device.py"), String(port)]);
  await waitFor(() => dev.out.includes("ready") || dev.child.exitCode !== null, "libmodbus's server to listen");
  if (dev.child.exitCode !== null) throw new Error("libmodbus's server did not start: " + dev.err);
  return dev;
}

// libmodbus's own RTU server for `unit` on a serial port (19200 baud, 8N1), from the same mapping.
export async function libmodbusRtuDevice(path, unit = 1) {
  const dev = start("python3", [join(here, "libmodbus_device.py"), "rtu", path, String(unit)]);
  await waitFor(() => dev.out.includes("ready") || dev.child.exitCode !== null, "libmodbus's RTU server to open its port");
  if (dev.child.exitCode !== null) throw new Error("libmodbus's RTU server did not start: " + dev.err);
  return dev;
}

// A fake OpenPLC runtime that answers as the runtime's web interface does: login with a session
// cookie, the upload page naming the stored file, the save form, the compiler and its log, the
// dashboard with the PLC's state and the file compiled last.
export async function fakeOpenPLC({ user = "openplc", pass = "openplc", failCompile = false } = {}) {
  const seen = [];
  let polls = 0;
  let running = false, file = "blank_program.st";
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const url = new URL(req.url, "http://x");
      seen.push({ method: req.method, path: url.pathname + url.search, body });
      const signedIn = (req.headers.cookie || "").includes("session=ok");
      if (req.method === "POST" && url.pathname === "/login") {
        const f = new URLSearchParams(body);
        if (f.get("username") === user && f.get("password") === pass) {
          res.writeHead(302, { Location: "/dashboard", "Set-Cookie": "session=ok; Path=/" }).end();
        } else {
          res.writeHead(200, { "Content-Type": "text/html" }).end("<form action='login'>bad credentials</form>");
        }
        return;
      }
      if (!signedIn) { res.writeHead(302, { Location: "/login" }).end(); return; }
      switch (url.pathname) {
        case "/stop_plc": case "/start_plc":
          running = url.pathname === "/start_plc";
          res.writeHead(302, { Location: "/dashboard" }).end();
          return;
        case "/dashboard":
          if (polls < 2) {  // the compiler runs until the log has its last line
            res.writeHead(200, { "Content-Type": "text/html" }).end("<h2>Compiling program</h2>");
            return;
          }
          res.writeHead(200, { "Content-Type": "text/html" }).end(
            `<h2>Dashboard</h2><p><b>Status: <font color='Red'>${running ? "Running" : "Stopped"}</font></b></p>` +
            `<p><b>File:</b> ${file}</p>`);
          return;
        case "/upload-program":
          res.writeHead(200, { "Content-Type": "text/html" }).end(
            "<form><input type='hidden' value='690412.st' id='prog_file' name='prog_file'/>" +
            "<input type='hidden' value='1767052800' id='epoch_time' name='epoch_time'/></form>");
          return;
        case "/upload-program-action": res.writeHead(302, { Location: "/compile-program?file=690412.st" }).end(); return;
        case "/compile-program": polls = 0; file = url.searchParams.get("file"); running = false; res.writeHead(200, { "Content-Type": "text/html" }).end("<p>compiling</p>"); return;
        case "/compilation-logs":
          polls++;
          res.writeHead(200, { "Content-Type": "text/plain" }).end(
            polls < 2 ? "Compiling main.st\n" : failCompile
              ? "Compiling main.st\nError: line 3: unknown variable 'countr'\nCompilation finished with errors!\n"
              : "Compiling main.st\nGenerating C code\nCompilation finished successfully!\n");
          return;
        default: res.writeHead(404).end("not found");
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { seen, port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}

export async function launchBrowser() {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  // Chromium's sandbox refuses to run as root; everywhere else it stays on.
  const root = process.getuid && process.getuid() === 0;
  return chromium.launch({ executablePath: browserPath, args, chromiumSandbox: !root });
}

export function removeDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true });
}
