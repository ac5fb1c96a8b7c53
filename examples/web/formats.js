// How register values are shown and typed on the example page: 16-bit values as unsigned,
// signed, hex or binary, and 32-bit values (integers and floats) over two registers in either
// word order. Pure functions, no page state.

export const FORMATS = {
  unsigned: { label: 'unsigned', words: 1 },
  signed: { label: 'signed', words: 1 },
  hex: { label: 'hex', words: 1 },
  binary: { label: 'binary', words: 1 },
  u32: { label: '32-bit unsigned', words: 2 },
  i32: { label: '32-bit signed', words: 2 },
  float: { label: '32-bit float', words: 2 },
};

// How many registers one value of the format takes.
export function wordsOf(format) {
  const f = FORMATS[format];
  if (!f) throw new Error(`unknown format ${format}`);
  return f.words;
}

function join32(a, b, order) {
  const [hi, lo] = order === 'low' ? [b, a] : [a, b];
  return ((hi << 16) | lo) >>> 0;
}

function split32(u, order) {
  const hi = (u >>> 16) & 0xffff;
  const lo = u & 0xffff;
  return order === 'low' ? [lo, hi] : [hi, lo];
}

function floatText(f) {
  if (Number.isNaN(f)) return 'NaN';
  if (!Number.isFinite(f)) return f > 0 ? 'Infinity' : '-Infinity';
  return String(Number(f.toPrecision(7)));
}

// The text of one value that starts at regs[i] (two registers for 32-bit formats; a missing
// second register gives an empty text).
export function formatValue(regs, i, format, order = 'high') {
  const r = regs[i];
  switch (format) {
    case 'unsigned': return String(r);
    case 'signed': return String(r >= 0x8000 ? r - 0x10000 : r);
    case 'hex': return '0x' + r.toString(16).toUpperCase().padStart(4, '0');
    case 'binary': return r.toString(2).padStart(16, '0').replace(/(\d{4})(?=\d)/g, '$1 ');
  }
  if (i + 1 >= regs.length) return '';
  const u = join32(r, regs[i + 1], order);
  switch (format) {
    case 'u32': return String(u);
    case 'i32': return String(u | 0);
    case 'float': {
      const view = new DataView(new ArrayBuffer(4));
      view.setUint32(0, u);
      return floatText(view.getFloat32(0));
    }
  }
  throw new Error(`unknown format ${format}`);
}

// The number that a value shows, for plotting (NaN when it is not a number).
export function numericValue(regs, i, format, order = 'high') {
  if (format === 'hex' || format === 'binary') return regs[i];
  return Number(formatValue(regs, i, format, order));
}

function wholeNumber(text, lo, hi, what) {
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) throw new Error(`type a whole number from ${lo} to ${hi}`);
  const n = Number(t);
  if (n < lo || n > hi) throw new Error(`${what} must be ${lo} to ${hi}`);
  return n;
}

// The register values that a typed text stands for, in the format; throws an Error whose
// message says what is wrong with the text.
export function parseValue(text, format, order = 'high') {
  const t = String(text).trim();
  if (t === '') throw new Error('type a value');
  switch (format) {
    case 'unsigned': return [wholeNumber(t, 0, 65535, 'the value')];
    case 'signed': return [wholeNumber(t, -32768, 32767, 'the value') & 0xffff];
    case 'hex': {
      const h = t.replace(/^0x/i, '').replace(/[\s_]/g, '');
      if (!/^[0-9a-f]{1,4}$/i.test(h)) throw new Error('type up to four hex digits, for example 0x1A2B');
      return [parseInt(h, 16)];
    }
    case 'binary': {
      const b = t.replace(/^0b/i, '').replace(/[\s_]/g, '');
      if (!/^[01]{1,16}$/.test(b)) throw new Error('type up to sixteen binary digits (0 and 1)');
      return [parseInt(b, 2)];
    }
    case 'u32': return split32(wholeNumber(t, 0, 4294967295, 'the value'), order);
    case 'i32': return split32(wholeNumber(t, -2147483648, 2147483647, 'the value') >>> 0, order);
    case 'float': {
      const f = Number(t.replace(',', '.'));
      if (t === '' || !Number.isFinite(f)) throw new Error('type a number, for example 12.5');
      if (Math.abs(f) > 3.4028234663852886e38) throw new Error('the number is too large for a 32-bit float');
      const view = new DataView(new ArrayBuffer(4));
      view.setFloat32(0, f);
      return split32(view.getUint32(0), order);
    }
  }
  throw new Error(`unknown format ${format}`);
}

// A coil or discrete input as typed: 1/0, on/off, true/false.
export function parseBit(text) {
  const t = String(text).trim().toLowerCase();
  if (['1', 'on', 'true'].includes(t)) return 1;
  if (['0', 'off', 'false'].includes(t)) return 0;
  throw new Error('type 1 or 0');
}
