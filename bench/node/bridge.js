// The WebSocket-to-Modbus TCP bridge a web developer would write in an afternoon with `ws` and
// `modbus-serial`: a reference for the benchmark only, never shipped. It answers `mb` reads and
// writes in the reply format of our bridge, with one Modbus client per device address, and
// checks nothing (no origin, pairing, rate or target rules).
//
//   node bridge.js PORT      listens on 127.0.0.1:PORT/ws
"use strict";
const { WebSocketServer } = require("ws");
const ModbusRTU = require("modbus-serial");

const port = Number(process.argv[2] || 8548);
const devices = new Map(); // "host:port" -> Promise<ModbusRTU>

function device(host, devPort) {
  const key = `${host}:${devPort}`;
  let d = devices.get(key);
  if (!d) {
    d = (async () => {
      const c = new ModbusRTU();
      await c.connectTCP(host, { port: devPort });
      c.setTimeout(1000);
      c.on("close", () => devices.delete(key));
      return c;
    })();
    devices.set(key, d);
    d.catch(() => devices.delete(key));
  }
  return d;
}

async function mb(req) {
  const c = await device(req.host, req.port || 502);
  c.setID(req.unit ?? 1);
  const addr = req.addr ?? 0;
  const count = req.count ?? 1;
  switch (req.fn) {
    case 1: return { bits: (await c.readCoils(addr, count)).data.slice(0, count).map(Number) };
    case 2: return { bits: (await c.readDiscreteInputs(addr, count)).data.slice(0, count).map(Number) };
    case 3: return { regs: (await c.readHoldingRegisters(addr, count)).data };
    case 4: return { regs: (await c.readInputRegisters(addr, count)).data };
    case 5: await c.writeCoil(addr, Boolean(req.values?.[0])); return {};
    case 6: await c.writeRegister(addr, req.values?.[0] ?? 0); return {};
    case 15: await c.writeCoils(addr, (req.values ?? []).map(Boolean)); return {};
    case 16: await c.writeRegisters(addr, req.values ?? []); return {};
    default: throw new Error("unsupported function code");
  }
}

const wss = new WebSocketServer({ host: "127.0.0.1", port, path: "/ws" });
wss.on("connection", (ws) => {
  ws.on("message", async (data) => {
    let req;
    try {
      req = JSON.parse(data);
    } catch {
      ws.send(JSON.stringify({ ok: false, error: "bad message", code: "bad_request" }));
      return;
    }
    const { id } = req;
    if (req.op !== "mb") {
      ws.send(JSON.stringify({ id, ok: true, result: {} }));
      return;
    }
    try {
      ws.send(JSON.stringify({ id, ok: true, result: await mb(req) }));
    } catch (e) {
      const code = e.modbusCode !== undefined ? "exception" : "io";
      ws.send(JSON.stringify({ id, ok: false, error: String(e.message || e), code }));
    }
  });
});
wss.on("listening", () => console.log(`node bridge on ws://127.0.0.1:${port}/ws`));
