// The example page: a Modbus tool on top of voza-client.js. Everything the page does with the
// bridge goes through the client; this file is the page's own state and its controls.
import { createClient, VozaError, withCrc, crcOk, hexToBytes, bytesToHex } from './voza-client.js';
import { FORMATS, wordsOf, formatValue, numericValue, parseValue, parseBit } from './formats.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

const state = {
  client: null,
  layout: '',            // what the register table was built for
  rows: new Map(),       // address -> { tr, valueCell, timeCell, noteCell, plot, lastGood, editing }
  polling: false,
  pollGen: 0,
  watch: null,           // the bridge's watch of the table, while live values come that way
  inFlight: null,        // the running read, so that no two reads of the table overlap
  nextRead: null,        // the read asked for while one was running
  stats: { ok: 0, err: 0 },
  plotted: new Set(),    // addresses whose values go into the trend
  samples: [],           // { t (seconds), values: Map(address -> number) }
  chart: null,
  uPlot: undefined,      // the chart library once loaded, null when it is not installed
  noMaskWrite: new Set(), // devices that answered function 22 with "function not supported"
};

// ---- small helpers ----

function log(text) {
  const li = document.createElement('li');
  li.textContent = new Date().toLocaleTimeString() + '  ' + text;
  $('log').prepend(li);
  while ($('log').children.length > 60) $('log').lastChild.remove();
}

// Shows an error in the box beside the control that caused it; null clears it.
function showError(boxId, err) {
  const box = $(boxId);
  if (!err) { box.hidden = true; box.textContent = ''; return; }
  box.hidden = false;
  box.replaceChildren();
  box.append(plainWords(err));
  if (err instanceof VozaError) {
    const code = document.createElement('span');
    code.className = 'code';
    code.textContent = ` (${err.code})`;
    box.append(code);
  }
}

function plainWords(err) {
  if (!(err instanceof VozaError)) return String(err.message ?? err);
  switch (err.code) {
    case 'not_connected': return 'Corvane Voza is not reachable: start it on this computer, or check the bridge port above';
    case 'client_timeout': return err.message + '; the device or the bridge may be busy';
    default: return err.message;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const num = (id, fallback = 0) => { const v = Number($(id).value); return Number.isFinite(v) ? v : fallback; };
const clockTime = (t) => new Date(t).toLocaleTimeString();

// ---- connection and pairing ----

function tokenKey() { return 'corvane-voza-token:' + $('port').value; }

function setPill(id, on, text) {
  const pill = $(id);
  pill.textContent = text;
  pill.className = 'pill ' + (on ? 'on' : 'off');
}

function showStatus(s) {
  if (!s) return;
  $('st-version').textContent = `${s.name} ${s.version} (protocol ${s.protocol})`;
  $('st-paired').textContent = s.paired ? 'this site is paired' : 'this site is not paired yet';
}

function startClient() {
  if (state.client) state.client.close();
  const key = tokenKey();
  // The store is read again on every reconnection: another tab may have paired meanwhile.
  const client = createClient({ port: num('port', 8547), token: () => localStorage.getItem(key) });
  state.client = client;
  client.on('token', ({ token, previous }) => {
    if (token) localStorage.setItem(key, token);
    // Only the token this tab held goes: a newer one that another tab stored stays.
    else if (localStorage.getItem(key) === previous) localStorage.removeItem(key);
  });
  client.on('open', (status) => {
    setPill('conn-state', true, 'connected');
    showStatus(status);
    log('connected to ' + client.url);
  });
  client.on('close', ({ retryInMs }) => {
    setPill('conn-state', false, 'not connected');
    setPill('auth-state', false, 'not signed in');
    $('st-paired').textContent = '';
    if (retryInMs != null) log(`no connection to the bridge; trying again in ${(retryInMs / 1000).toFixed(1)} s`);
  });
  client.on('authed', () => {
    setPill('auth-state', true, 'signed in');
    showError('pair-error', null);
    refreshStatus();
  });
  client.on('unpaired', ({ reason }) => {
    setPill('auth-state', false, 'not signed in');
    log('not signed in: ' + reason);
    refreshStatus();
  });
}

async function refreshStatus() {
  try { showStatus(await state.client.hello()); } catch { /* shown by the state pills */ }
}

$('port').onchange = startClient;

$('pair').onclick = async () => {
  try {
    await state.client.pairBegin();
    showError('pair-error', null);
    log('the bridge shows a pairing code in its window');
    $('code').focus();
  } catch (e) { showError('pair-error', e); }
};

async function sendCode() {
  const code = $('code').value.replace(/\s+/g, '');
  if (!/^\d{6}$/.test(code)) {
    showError('pair-error', new Error('type the six digits that the bridge shows'));
    return;
  }
  try {
    await state.client.pairFinish(code);
    $('code').value = '';
    log('paired');
  } catch (e) { showError('pair-error', e); }
}

$('send-code').onclick = sendCode;
$('code').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); sendCode(); } });

$('unpair').onclick = async () => {
  try {
    await state.client.unpair();
    showError('pair-error', null);
    log('unpaired');
  } catch (e) { showError('pair-error', e); }
};

// ---- device target ----

function transport() { return $('t-serial').checked ? 'serial' : 'tcp'; }

function target() {
  const unit = num('unit', 1);
  if (transport() === 'serial') {
    return { serial: $('serial').value, baud: num('baud', 19200), parity: $('parity').value, unit };
  }
  return { host: $('host').value.trim(), port: num('mbport', 502), unit };
}

function showTransport() {
  $('tcp-fields').hidden = transport() !== 'tcp';
  $('serial-fields').hidden = transport() !== 'serial';
  if (transport() === 'serial' && $('serial').options.length === 0) listPorts();
}

async function listPorts() {
  try {
    const ports = await state.client.serialList();
    const keep = $('serial').value;
    $('serial').replaceChildren(...ports.map((p) => new Option(p, p)));
    if (ports.includes(keep)) $('serial').value = keep;
    showError('target-error', ports.length ? null : new Error('no serial ports on this computer'));
  } catch (e) { showError('target-error', e); }
}

for (const r of document.querySelectorAll('input[name=transport]')) r.onchange = showTransport;
$('serial-refresh').onclick = listPorts;

// ---- register table ----

function tableShape() {
  const fn = num('fn', 3);
  const bits = fn <= 2;
  const format = bits ? 'unsigned' : $('format').value;
  return { fn, bits, addr: num('addr', 0), count: num('count', 1), format, order: $('order').value, writable: fn === 1 || fn === 3 };
}

function buildTable(shape) {
  const key = JSON.stringify(shape);
  if (key === state.layout) return;
  state.layout = key;
  state.rows.clear();
  const body = $('reg-table').querySelector('tbody');
  body.replaceChildren();
  const step = shape.bits ? 1 : wordsOf(shape.format);
  for (let off = 0; off + step <= shape.count; off += step) {
    const address = shape.addr + off;
    const tr = document.createElement('tr');
    tr.dataset.addr = String(address);
    const a = document.createElement('td');
    a.textContent = step === 2 ? `${address}–${address + 1}` : String(address);
    const valueCell = document.createElement('td');
    valueCell.className = 'value';
    valueCell.textContent = '–';
    const timeCell = document.createElement('td');
    timeCell.className = 'muted when';
    const plotCell = document.createElement('td');
    const plot = document.createElement('input');
    plot.type = 'checkbox';
    plot.className = 'plot';
    plot.checked = state.plotted.has(address);
    plot.onchange = () => { if (plot.checked) state.plotted.add(address); else state.plotted.delete(address); resetChart(); };
    plotCell.append(plot);
    const bitCell = document.createElement('td');
    bitCell.className = 'bit-cell';
    const noteCell = document.createElement('td');
    noteCell.className = 'note-cell';
    tr.append(a, valueCell, timeCell, plotCell, bitCell, noteCell);
    body.append(tr);
    const row = { tr, valueCell, timeCell, noteCell, plot, lastGood: null, editing: false, offset: off };
    if (shape.writable) {
      valueCell.classList.add('editable');
      valueCell.title = 'click to change';
      valueCell.onclick = () => startEdit(address, row, shape);
    }
    if (shape.fn === 3 && step === 1) bitControls(bitCell, address, row);
    state.rows.set(address, row);
  }
  // Only addresses still in the table stay plotted.
  for (const a of [...state.plotted]) if (!state.rows.has(a)) state.plotted.delete(a);
  resetChart();
}

function showValues(shape, values, at) {
  const sample = new Map();
  for (const [address, row] of state.rows) {
    const text = shape.bits ? String(values[row.offset]) : formatValue(values, row.offset, shape.format, shape.order);
    row.lastGood = at;
    row.tr.classList.remove('stale');
    row.timeCell.textContent = clockTime(at);
    if (!row.editing) row.valueCell.textContent = text;
    if (row.staleNote) { row.noteCell.textContent = ''; row.staleNote = false; }
    if (state.plotted.has(address)) {
      sample.set(address, shape.bits ? values[row.offset] : numericValue(values, row.offset, shape.format, shape.order));
    }
  }
  if (sample.size) addSample(at / 1000, sample);
}

function markStale(err) {
  for (const row of state.rows.values()) {
    row.tr.classList.add('stale');
    row.timeCell.textContent = row.lastGood ? 'last good ' + clockTime(row.lastGood) : 'never read';
    if (!row.editing) {
      row.noteCell.textContent = 'stale: ' + plainWords(err);
      row.noteCell.classList.remove('bad');
      row.staleNote = true;
    }
  }
}

function updateStats(rttMs) {
  $('stat-ok').textContent = String(state.stats.ok);
  $('stat-err').textContent = String(state.stats.err);
  if (rttMs != null) $('stat-rtt').textContent = rttMs.toFixed(1) + ' ms';
}

// One read of the whole table. Never two at a time: a caller that finds a read running gets
// one more read after it (callers arriving meanwhile share that one).
function readTable() {
  if (state.inFlight) {
    state.nextRead ??= state.inFlight.then(() => { state.nextRead = null; return readTable(); });
    return state.nextRead;
  }
  state.inFlight = (async () => {
    const shape = tableShape();
    try {
      buildTable(shape);
    } catch (e) { showError('read-error', e); return; }
    showBitNote(deviceKey(target()));
    const started = performance.now();
    try {
      const values = await state.client.read({
        ...target(), fn: shape.fn, addr: shape.addr, count: shape.count,
        timeout: num('poll-timeout', 1000), retries: num('retries', 0),
      });
      state.stats.ok++;
      updateStats(performance.now() - started);
      showError('read-error', null);
      showValues(shape, values, Date.now());
    } catch (e) {
      state.stats.err++;
      updateStats(e.code === 'client_timeout' || e.code === 'not_connected' ? null : performance.now() - started);
      showError('read-error', e);
      markStale(e);
    }
  })().finally(() => { state.inFlight = null; });
  return state.inFlight;
}

async function pollLoop(gen) {
  while (state.polling && gen === state.pollGen) {
    const started = performance.now();
    await readTable();
    const wait = Math.max(0, num('interval', 500) - (performance.now() - started));
    await sleep(wait);
  }
}

// Live values the bridge reads and pushes: one watch of the whole table, made again whenever the
// table changes. A device that must be asked one way at a time can be polled by the page instead.
function startWatch() {
  stopWatch();
  const shape = tableShape();
  try {
    buildTable(shape);
  } catch (e) { showError('read-error', e); return; }
  const w = state.client.watch({
    ...target(), fn: shape.fn, addr: shape.addr, count: shape.count, every: num('interval', 500),
    timeout: num('poll-timeout', 1000), retries: num('retries', 0),
  });
  state.watch = w;
  w.on('values', ({ values, at }) => {
    state.stats.ok++;
    updateStats(null);
    showError('read-error', null);
    showValues(shape, values, at);
  });
  w.on('stale', ({ code, error }) => {
    const e = new VozaError(code, error, { op: 'watch' });
    state.stats.err++;
    updateStats(null);
    showError('read-error', e);
    markStale(e);
  });
  w.on('error', (e) => {
    state.stats.err++;
    updateStats(null);
    showError('read-error', e);
    markStale(e);
  });
}

function stopWatch() {
  state.watch?.stop();
  state.watch = null;
}

const watching = () => $('live').value === 'watch';

function setPolling(on) {
  state.polling = on;
  state.pollGen++;
  $('poll').textContent = on ? 'Stop live values' : 'Start live values';
  $('poll').classList.toggle('active', on);
  stopWatch();
  if (!on) return;
  if (watching()) startWatch(); else pollLoop(state.pollGen);
}

$('read').onclick = () => readTable();
$('poll').onclick = () => setPolling(!state.polling);
for (const id of ['fn', 'addr', 'count', 'format', 'order']) {
  $(id).addEventListener('change', () => {
    try { buildTable(tableShape()); } catch { /* shown on the next read */ }
    if (!state.polling) readTable(); else if (state.watch) startWatch();
  });
}
// What the watch reads, or how it reads it, changed: a new watch (or the other way to read).
for (const id of ['live', 'interval', 'poll-timeout', 'retries', 'host', 'mbport', 'unit', 'serial', 'baud', 'parity', 't-tcp', 't-serial']) {
  $(id).addEventListener('change', () => { if (state.polling) setPolling(true); });
}

// Editing a value in place: the cell becomes a field; Enter writes, Escape gives up.
function startEdit(address, row, shape) {
  if (row.editing) return;
  row.editing = true;
  const old = row.valueCell.textContent;
  const field = document.createElement('input');
  field.className = 'edit';
  field.value = old === '–' ? '' : old;
  row.valueCell.replaceChildren(field);
  field.focus();
  field.select();
  const finish = (text) => { row.editing = false; row.valueCell.textContent = text; };
  field.addEventListener('keydown', async (ev) => {
    if (ev.key === 'Escape') { finish(old); row.noteCell.textContent = ''; return; }
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    let values;
    try {
      values = shape.bits ? [parseBit(field.value)] : parseValue(field.value, shape.format, shape.order);
    } catch (e) {
      row.noteCell.textContent = e.message;
      row.noteCell.classList.add('bad');
      return;
    }
    const fn = shape.bits ? 5 : values.length === 1 ? 6 : 16;
    try {
      field.disabled = true;
      await state.client.write({ ...target(), fn, addr: address, values, timeout: num('poll-timeout', 1000), retries: num('retries', 0) });
      row.noteCell.classList.remove('bad');
      row.noteCell.textContent = 'written';
      log(`written: ${address} = ${field.value} (${shape.bits ? 'coil' : FORMATS[shape.format].label})`);
      finish(field.value.trim());
      if (!state.polling) readTable();
    } catch (e) {
      field.disabled = false;
      row.noteCell.textContent = plainWords(e);
      row.noteCell.classList.add('bad');
    }
  });
  field.addEventListener('blur', () => { if (row.editing && !field.disabled) setTimeout(() => { if (row.editing && document.activeElement !== field) finish(old); }, 150); });
}

// ---- one bit of a holding register ----

// The device as the requests name it, for what the page has learnt about it.
function deviceKey(t) {
  return t.serial ? `serial ${t.serial} ${t.baud} ${t.parity} unit ${t.unit}` : `${t.host}:${t.port} unit ${t.unit}`;
}

// A bit number (0 = least significant) and Set / Clear buttons for one register.
function bitControls(cell, address, row) {
  const no = document.createElement('input');
  no.type = 'number';
  no.min = '0';
  no.max = '15';
  no.value = '0';
  no.className = 'bit-no';
  no.setAttribute('aria-label', `bit of register ${address}`);
  const set = document.createElement('button');
  set.className = 'secondary small bit-set';
  set.textContent = 'Set';
  const clear = document.createElement('button');
  clear.className = 'secondary small bit-clear';
  clear.textContent = 'Clear';
  const go = async (on) => {
    const bit = Number(no.value);
    if (!Number.isInteger(bit) || bit < 0 || bit > 15) {
      row.noteCell.textContent = 'the bit must be 0 to 15';
      row.noteCell.classList.add('bad');
      return;
    }
    set.disabled = clear.disabled = true;
    try { await changeBit(address, row, bit, on); } finally { set.disabled = clear.disabled = false; }
  };
  set.onclick = () => go(true);
  clear.onclick = () => go(false);
  cell.append(no, set, clear);
}

function showBitNote(key) {
  const note = $('bit-note');
  note.hidden = !state.noMaskWrite.has(key);
  note.textContent = note.hidden ? '' :
    'This device does not have function 22 (mask write): Set and Clear read the register and write it back with function 6, so a change the device makes to its other bits in between is lost.';
}

// Sets or clears one bit. The device changes it itself with function 22 (mask write), which
// leaves the other bits alone even when the device changes them meanwhile; a device that
// answers 22 with "function not supported" gets a read of the register and a write of it
// (function 6) instead, from then on, and the page says so.
async function changeBit(address, row, bit, on) {
  const t = target();
  const key = deviceKey(t);
  const common = { ...t, addr: address, timeout: num('poll-timeout', 1000), retries: num('retries', 0) };
  const mask = 1 << bit;
  const done = on ? `bit ${bit} set` : `bit ${bit} cleared`;
  try {
    if (!state.noMaskWrite.has(key)) {
      try {
        await state.client.maskWrite({ ...common, and: 0xffff & ~mask, or: on ? mask : 0 });
        row.noteCell.classList.remove('bad');
        row.noteCell.textContent = done;
        log(`${done} in register ${address}`);
        if (!state.polling) readTable();
        return;
      } catch (e) {
        if (!(e instanceof VozaError && e.code === 'exception' && /: function not supported$/.test(e.message))) throw e;
        state.noMaskWrite.add(key);
        log(`${key} has no function 22 (mask write): bits are changed by reading the register and writing it back (function 6)`);
      }
    }
    const [now] = await state.client.read({ ...common, fn: 3, count: 1 });
    const next = on ? now | mask : now & ~mask;
    await state.client.write({ ...common, fn: 6, values: [next & 0xffff] });
    row.noteCell.classList.remove('bad');
    row.noteCell.textContent = `${done} by reading and writing back the register (no function 22)`;
    log(`${done} in register ${address}, by reading it and writing it back (function 6)`);
    if (!state.polling) readTable();
  } catch (e) {
    row.noteCell.textContent = plainWords(e);
    row.noteCell.classList.add('bad');
  } finally {
    showBitNote(key);
  }
}

// ---- trend ----

async function chartLibrary() {
  if (state.uPlot !== undefined) return state.uPlot;
  try {
    state.uPlot = (await import('./node_modules/uplot/dist/uPlot.esm.js')).default;
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = 'node_modules/uplot/dist/uPlot.min.css';
    document.head.append(css);
  } catch {
    state.uPlot = null;
    const note = $('chart-note');
    note.hidden = false;
    note.textContent = 'The trend plot needs its chart library, which is not installed: run “npm ci” in examples/web (./dev run does it). Everything else on this page works without it.';
  }
  return state.uPlot;
}

function addSample(t, values) {
  state.samples.push({ t, values });
  const oldest = t - 15 * 60;
  while (state.samples.length && state.samples[0].t < oldest) state.samples.shift();
  drawChart();
}

function resetChart() {
  if (state.chart) { state.chart.destroy(); state.chart = null; }
  drawChart();
}

async function drawChart() {
  const lib = await chartLibrary();
  if (!lib) return;
  const addrs = [...state.plotted].sort((a, b) => a - b);
  if (addrs.length === 0) {
    if (state.chart) { state.chart.destroy(); state.chart = null; }
    $('chart').textContent = 'Tick “Plot” beside a value to draw it here.';
    return;
  }
  const from = Date.now() / 1000 - num('trend-minutes', 5) * 60;
  const shown = state.samples.filter((s) => s.t >= from);
  const data = [shown.map((s) => s.t), ...addrs.map((a) => shown.map((s) => (s.values.has(a) ? s.values.get(a) : null)))];
  if (!state.chart) {
    $('chart').replaceChildren();
    const colors = ['#0b6bcb', '#d92d20', '#067647', '#b54708', '#6941c6', '#0e9384'];
    state.chart = new lib({
      width: Math.max(320, $('chart').clientWidth || 640), height: 220,
      series: [{}, ...addrs.map((a, i) => ({ label: `${a}`, stroke: colors[i % colors.length], width: 2, spanGaps: false }))],
      axes: [{}, { size: 60 }],
      scales: { x: { time: true } },
    }, data, $('chart'));
  } else {
    state.chart.setData(data);
  }
}

$('trend-minutes').onchange = () => drawChart();

// ---- scan ----

let lastScan = null;

function renderScan() {
  const body = $('scan-results').querySelector('tbody');
  body.replaceChildren();
  if (!lastScan) return;
  const only = $('modbus-only').checked;
  for (const d of lastScan.devices) {
    if (only && !d.modbus) continue;
    const tr = document.createElement('tr');
    tr.className = 'pick';
    tr.title = 'use this device';
    for (const v of [d.ip, d.port, d.modbus ? 'yes' : 'no', d.vendor || '', d.product || '', d.revision || '']) {
      const td = document.createElement('td');
      td.textContent = v;
      tr.append(td);
    }
    tr.onclick = () => {
      $('t-tcp').checked = true;
      showTransport();
      $('host').value = d.ip;
      $('mbport').value = d.port;
      log(`device chosen: ${d.ip}:${d.port}`);
      $('target').scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    };
    body.append(tr);
  }
}

$('modbus-only').onchange = renderScan;

$('scan-go').onclick = async () => {
  const cidr = $('cidr').value.trim();
  if (!cidr) { showError('scan-error', new Error('type the network to scan, for example 192.168.1.0/24')); return; }
  $('scan-go').disabled = true;
  showError('scan-error', null);
  const started = performance.now();
  const tick = setInterval(() => { $('scan-count').textContent = `scanning… ${((performance.now() - started) / 1000).toFixed(1)} s`; }, 100);
  try {
    lastScan = await state.client.scan({ cidr, port: num('scan-port', 502), unit: num('unit', 1), timeout: num('scan-timeout', 300) });
    const secs = ((performance.now() - started) / 1000).toFixed(1);
    const modbus = lastScan.devices.filter((d) => d.modbus).length;
    $('scan-count').textContent = `${lastScan.scanned} addresses probed in ${secs} s: ${lastScan.devices.length} answered, ${modbus} with Modbus`;
  } catch (e) {
    $('scan-count').textContent = '';
    showError('scan-error', e);
  } finally {
    clearInterval(tick);
    $('scan-go').disabled = false;
    renderScan();
  }
};

// ---- raw RTU ----

const spaced = (hex) => hex.replace(/(..)(?=.)/g, '$1 ');

$('rtu-send').onclick = async () => {
  const serial = $('serial').value;
  if (!serial) { showError('rtu-error', new Error('choose a serial port under Device first (Serial, then List ports)')); return; }
  let frame;
  try {
    frame = bytesToHex(hexToBytes($('rtu-frame').value));
    if ($('rtu-crc').checked) frame = withCrc(frame);
  } catch (e) { showError('rtu-error', e); return; }
  $('rtu-sent').textContent = spaced(frame);
  $('rtu-answer').textContent = '…';
  $('rtu-check').textContent = '–';
  $('rtu-send').disabled = true;
  try {
    const answer = await state.client.rtuRaw({ serial, baud: num('baud', 19200), frame, timeout: num('rtu-timeout', 1000), boot: $('rtu-boot').checked });
    showError('rtu-error', null);
    $('rtu-answer').textContent = spaced(answer);
    $('rtu-check').textContent = crcOk(answer) ? 'correct' : 'wrong (the answer may be garbled)';
  } catch (e) {
    $('rtu-answer').textContent = '–';
    showError('rtu-error', e);
  } finally { $('rtu-send').disabled = false; }
};

// ---- OpenPLC ----

const OPENPLC_STEPS = [['logged in', 'log in'], ['uploaded', 'upload the program'], ['compiling', 'start the compiler'], ['compiled', 'compile'], ['started', 'start the PLC']];

function showSteps(done, running) {
  const list = $('op-steps');
  list.replaceChildren();
  for (const [key, label] of OPENPLC_STEPS) {
    if (key === 'started' && !$('op-start').checked && !done.includes('started')) continue;
    const li = document.createElement('li');
    const ok = done.includes(key);
    li.className = ok ? 'done' : running ? 'waiting' : 'not-done';
    li.textContent = label + (ok ? ' ✓' : running ? ' …' : '');
    list.append(li);
  }
}

$('op-file').onchange = async () => {
  const f = $('op-file').files[0];
  if (!f) return;
  if (f.size > 524288) { showError('op-error', new Error('the program file is larger than 512 KiB')); return; }
  $('op-st').value = await f.text();
  if ($('op-name').value === '' || $('op-name').value === 'Corvane program') $('op-name').value = f.name.replace(/\.[^.]*$/, '');
  showError('op-error', null);
};

$('op-go').onclick = async () => {
  $('op-go').disabled = true;
  showError('op-error', null);
  $('op-log').hidden = true;
  showSteps([], true);
  const started = performance.now();
  const tick = setInterval(() => { $('op-elapsed').textContent = `working… ${((performance.now() - started) / 1000).toFixed(0)} s`; }, 500);
  try {
    const r = await state.client.openplcUpload({
      url: $('op-url').value.trim(), user: $('op-user').value, pass: $('op-pass').value,
      name: $('op-name').value, description: $('op-descr').value, st: $('op-st').value,
      start: $('op-start').checked, timeout: 120,
    });
    showSteps(r.steps, false);
    $('op-elapsed').textContent = `done in ${((performance.now() - started) / 1000).toFixed(1)} s, stored as ${r.file}`;
    $('op-log').hidden = false;
    $('op-log').textContent = r.log;
    log(`OpenPLC: program ${r.file} compiled${r.started ? ' and started' : ''}`);
  } catch (e) {
    showSteps(e.steps ?? [], false);
    $('op-elapsed').textContent = '';
    showError('op-error', e);
    const m = /Compiler log: ([\s\S]*)$/.exec(e.message);
    if (m) { $('op-log').hidden = false; $('op-log').textContent = m[1]; }
  } finally {
    clearInterval(tick);
    $('op-go').disabled = false;
  }
};

// ---- start ----

// Fields can be preset from the address, for example ?port=8547&host=127.0.0.1&mbport=5020&unit=1
const PRESETS = {
  port: 'port', host: 'host', mbport: 'mbport', unit: 'unit', cidr: 'cidr', interval: 'interval', timeout: 'poll-timeout',
  retries: 'retries', format: 'format', order: 'order', addr: 'addr', count: 'count', fn: 'fn', live: 'live',
};
for (const [key, value] of params) if (PRESETS[key]) $(PRESETS[key]).value = value;

setPill('conn-state', false, 'not connected');
setPill('auth-state', false, 'not signed in');
buildTable(tableShape());
startClient();
if (params.get('poll') !== '0') {
  // Start polling once signed in, so that a fresh page shows live values at once.
  const unsubscribe = state.client.on('authed', () => { unsubscribe(); if (!state.polling) setPolling(true); });
}

// For the browser tests and for trying things from the console.
window.voza = { state, get client() { return state.client; }, readTable, setPolling };
