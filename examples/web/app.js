// A small client of the Corvane Voza bridge: one WebSocket, JSON requests with an id, replies
// matched by id. The pairing token is kept in this page's local storage and presented with
// `auth` on every new connection.
"use strict";

const $ = (id) => document.getElementById(id);

const state = {
  ws: null,
  nextId: 1,
  pending: new Map(), // id -> {resolve, op}
  authed: false,
  reconnectTimer: null,
  liveTimer: null,
  simTimer: null,
};

function tokenKey() { return "corvane-voza-token:" + $("port").value; }

function log(text) {
  const li = document.createElement("li");
  li.textContent = new Date().toLocaleTimeString() + "  " + text;
  $("log").prepend(li);
  while ($("log").children.length > 50) $("log").lastChild.remove();
}

function showError(reply) {
  const box = $("error");
  box.hidden = false;
  box.textContent = reply.error + " (" + reply.code + ")";
  log("error: " + reply.error + " [" + reply.code + "]");
}

function clearError() { $("error").hidden = true; }

// Sends one request and resolves with the whole reply envelope.
function request(op, members = {}) {
  return new Promise((resolve) => {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) {
      resolve({ ok: false, error: "not connected to Corvane Voza", code: "io" });
      return;
    }
    const id = state.nextId++;
    state.pending.set(id, { resolve, op });
    state.ws.send(JSON.stringify({ id, op, ...members }));
  });
}

function setConnected(on) {
  const pill = $("conn-state");
  pill.textContent = on ? "connected" : "not connected";
  pill.className = "pill " + (on ? "on" : "off");
}

function showStatus(h) {
  $("st-version").textContent = h.name + " " + h.version + " (protocol " + h.protocol + ")";
  $("st-paired").textContent = h.paired ? "yes" : "no";
  $("st-authed").textContent = h.authed ? "yes" : "no";
  $("st-features").textContent = (h.features || []).join(", ");
  state.authed = h.authed;
}

async function refreshHello() {
  const r = await request("hello");
  if (r.ok) showStatus(r.result);
  return r;
}

function connect() {
  clearTimeout(state.reconnectTimer);
  const url = "ws://127.0.0.1:" + $("port").value + "/ws";
  const ws = new WebSocket(url);
  state.ws = ws;
  ws.onopen = async () => {
    setConnected(true);
    log("connected to " + url);
    const token = localStorage.getItem(tokenKey());
    if (token) {
      const r = await request("auth", { token });
      if (!r.ok) {
        showError(r);
        if (r.code === "not_paired") localStorage.removeItem(tokenKey());
      } else {
        clearError();
      }
    }
    await refreshHello();
    startSimPoll();
  };
  ws.onmessage = (ev) => {
    let reply;
    try { reply = JSON.parse(ev.data); } catch { return; }
    const p = state.pending.get(reply.id);
    if (p) {
      state.pending.delete(reply.id);
      p.resolve(reply);
    } else if (!reply.ok) {
      showError(reply);
    }
  };
  ws.onclose = () => {
    if (state.ws !== ws) return;
    setConnected(false);
    state.authed = false;
    for (const p of state.pending.values()) p.resolve({ ok: false, error: "the connection to Corvane Voza closed", code: "io" });
    state.pending.clear();
    stopSimPoll();
    state.reconnectTimer = setTimeout(connect, 1000);
  };
}

// ---- pairing ----

$("pair").onclick = async () => {
  const r = await request("pair_begin");
  if (r.ok) { clearError(); log("the bridge shows a pairing code in its window"); $("code").focus(); }
  else showError(r);
};

$("send-code").onclick = async () => {
  const r = await request("pair_finish", { code: $("code").value });
  if (!r.ok) { showError(r); return; }
  clearError();
  localStorage.setItem(tokenKey(), r.result.token);
  $("code").value = "";
  log("paired");
  await refreshHello();
};

$("unpair").onclick = async () => {
  const r = await request("unpair");
  if (!r.ok) { showError(r); return; }
  localStorage.removeItem(tokenKey());
  log("unpaired");
  await refreshHello();
};

$("port").onchange = () => { if (state.ws) state.ws.close(); };

// ---- registers ----

function target() {
  return { host: $("host").value, port: Number($("mbport").value) || 0, unit: Number($("unit").value) };
}

function show(result) {
  $("result").textContent = result === undefined ? "–" : JSON.stringify(result);
}

async function readOnce() {
  const fn = Number($("fn").value);
  if (fn > 4) { show({ note: "choose a read function (1 to 4) to read" }); return; }
  const r = await request("mb", { ...target(), fn, addr: Number($("addr").value), count: Number($("count").value) });
  if (r.ok) { clearError(); show(r.result); } else { showError(r); }
}

$("read").onclick = readOnce;

$("live").onchange = () => {
  clearInterval(state.liveTimer);
  if ($("live").checked) state.liveTimer = setInterval(readOnce, 500);
};

$("write").onclick = async () => {
  let fn = Number($("fn").value);
  const values = $("values").value.split(/[\s,;]+/).filter((v) => v !== "").map(Number);
  if (values.some((v) => !Number.isInteger(v) || v < 0 || v > 65535)) {
    showError({ error: "values must be whole numbers from 0 to 65535", code: "bad_request" });
    return;
  }
  if (fn <= 2) fn = values.length > 1 ? 15 : 5;       // reading coils: write coils
  else if (fn <= 4) fn = values.length > 1 ? 16 : 6;  // reading registers: write registers
  const r = await request("mb", { ...target(), fn, addr: Number($("addr").value), values });
  if (r.ok) { clearError(); log("written: fn " + fn + " at " + $("addr").value + " = " + values.join(", ")); show(r.result); }
  else showError(r);
};

// ---- simulator view ----

function regsToFloat(hi, lo) {
  const view = new DataView(new ArrayBuffer(4));
  view.setUint16(0, hi);
  view.setUint16(2, lo);
  return view.getFloat32(0);
}

async function pollSim() {
  if (!state.authed) return;
  const r = await request("mb", { ...target(), fn: 3, addr: 0, count: 4 });
  if (!r.ok) return;
  const regs = r.result.regs;
  for (let i = 0; i < 4; i++) $("reg" + i).textContent = regs[i];
  $("float").textContent = regsToFloat(regs[2], regs[3]).toFixed(3);
}

function startSimPoll() { stopSimPoll(); state.simTimer = setInterval(pollSim, 500); }
function stopSimPoll() { clearInterval(state.simTimer); }

// ---- scan ----

$("scan").onclick = async () => {
  $("scan").disabled = true;
  $("scan-count").textContent = "scanning…";
  const r = await request("scan", { cidr: $("cidr").value, port: Number($("mbport").value) || 502, unit: Number($("unit").value) });
  $("scan").disabled = false;
  const body = $("scan-results").querySelector("tbody");
  body.replaceChildren();
  if (!r.ok) { $("scan-count").textContent = ""; showError(r); return; }
  clearError();
  $("scan-count").textContent = r.result.scanned + " addresses probed";
  for (const d of r.result.devices || []) {
    const tr = document.createElement("tr");
    for (const v of [d.ip, d.port, d.modbus ? "yes" : "no", d.vendor || "", d.product || "", d.revision || ""]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.append(td);
    }
    body.append(tr);
  }
};

// ---- serial ----

$("serial-list").onclick = async () => {
  const r = await request("serial_list");
  const list = $("ports");
  list.replaceChildren();
  if (!r.ok) { showError(r); return; }
  clearError();
  if (r.result.ports.length === 0) {
    const li = document.createElement("li");
    li.textContent = "no serial ports on this computer";
    list.append(li);
  }
  for (const p of r.result.ports) {
    const li = document.createElement("li");
    li.textContent = p;
    list.append(li);
  }
};

// Fields can be preset from the address: index.html?port=8547&host=127.0.0.1&mbport=5020
for (const [key, value] of new URLSearchParams(location.search)) {
  const field = { port: "port", host: "host", mbport: "mbport", unit: "unit" }[key];
  if (field) $(field).value = value;
}

connect();
