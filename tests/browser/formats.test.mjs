// The example page's value formats and the client's RTU checksum helpers, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { formatValue, parseValue, parseBit } from "../../examples/web/formats.js";
import { crc16, withCrc, crcOk, hexToBytes, defaultTimeoutMs } from "../../examples/web/voza-client.js";

test("registers shown in each format and word order", () => {
  const cases = [
    // [registers, format, order, text of the value starting at register 0]
    [[0x4148, 0x0000], "float", "high", "12.5"],
    [[0x0000, 0x4148], "float", "low", "12.5"],
    [[0x4248, 0x0000], "float", "low", "2.377723e-41"],  // the wrong word order shows nonsense, not an error
    [[0x7fc0, 0x0000], "float", "high", "NaN"],
    [[0xff80, 0x0000], "float", "high", "-Infinity"],
    [[0x3dcc, 0xcccd], "float", "high", "0.1"],
    [[0xffff, 0xfffe], "i32", "high", "-2"],
    [[0xfffe, 0xffff], "i32", "low", "-2"],
    [[0xffff, 0xfffe], "u32", "high", "4294967294"],
    [[0x1234, 0x5678], "u32", "low", String(0x56781234)],
    [[0x8000], "signed", "high", "-32768"],
    [[0x7fff], "signed", "high", "32767"],
    [[0xfffe], "unsigned", "high", "65534"],
    [[0x00ab], "hex", "high", "0x00AB"],
    [[0x00a5], "binary", "high", "0000 0000 1010 0101"],
    [[0x4148], "float", "high", ""],  // the second register is missing
  ];
  for (const [regs, format, order, text] of cases) {
    assert.equal(formatValue(regs, 0, format, order), text, `${regs} as ${format}/${order}`);
  }
});

test("typed values become registers, and what cannot be written is refused in plain words", () => {
  const good = [
    ["12.5", "float", "high", [0x4148, 0x0000]],
    ["12,5", "float", "low", [0x0000, 0x4148]],
    ["-1.5", "float", "high", [0xbfc0, 0x0000]],
    ["-2", "signed", "high", [0xfffe]],
    ["-32768", "signed", "high", [0x8000]],
    ["65535", "unsigned", "high", [0xffff]],
    ["0x1a2B", "hex", "high", [0x1a2b]],
    ["ff", "hex", "high", [0xff]],
    ["1010 0101", "binary", "high", [0xa5]],
    ["0b1", "binary", "high", [1]],
    ["-100000", "i32", "high", [0xfffe, 0x7960]],
    ["4294967295", "u32", "low", [0xffff, 0xffff]],
    ["305419896", "u32", "low", [0x5678, 0x1234]],
  ];
  for (const [text, format, order, regs] of good) {
    assert.deepEqual(parseValue(text, format, order), regs, `${text} as ${format}/${order}`);
  }
  const bad = [
    ["", "unsigned", /type a value/],
    ["65536", "unsigned", /the value must be 0 to 65535/],
    ["-1", "unsigned", /the value must be 0 to 65535/],
    ["40000", "signed", /the value must be -32768 to 32767/],
    ["1.5", "unsigned", /type a whole number/],
    ["0x12345", "hex", /up to four hex digits/],
    ["102", "binary", /binary digits/],
    ["4294967296", "u32", /0 to 4294967295/],
    ["abc", "float", /type a number/],
    ["1e39", "float", /too large for a 32-bit float/],
  ];
  for (const [text, format, words] of bad) {
    assert.throws(() => parseValue(text, format, "high"), words, `${text} as ${format}`);
  }
  // Every 16-bit value written in a format reads back as itself.
  for (const format of ["unsigned", "signed", "hex", "binary"]) {
    for (const r of [0, 1, 0x7fff, 0x8000, 0xfffe, 0xffff]) {
      assert.deepEqual(parseValue(formatValue([r], 0, format), format), [r], `${r} through ${format}`);
    }
  }
  assert.equal(parseBit(" ON "), 1);
  assert.equal(parseBit("0"), 0);
  assert.throws(() => parseBit("2"), /type 1 or 0/);
});

test("RTU checksums", () => {
  // Known frames: read two holding registers from unit 1, and read one from unit 1.
  assert.equal(withCrc("01 03 00 00 00 02"), "010300000002c40b");
  assert.equal(withCrc("010300000001"), "010300000001840a");
  assert.equal(crc16(hexToBytes("010300000001")), 0x0a84);
  assert.equal(crcOk("010300000001840a"), true);
  assert.equal(crcOk("010300000001840b"), false);
  assert.equal(crcOk("01"), false);
  assert.throws(() => hexToBytes("0g"), /hex digits/);
  assert.throws(() => hexToBytes("abc"), /hex digits/);
});

test("each call's time limit covers the bridge's own longest time for it", () => {
  const cases = [
    // [op, members, at least (ms), at most (ms)]
    ["mb", {}, 1000, 8000],
    ["mb", { timeout: 10 }, 50, 8000],
    ["mb", { timeout: 60000, retries: 9 }, 6 * 10000, 6 * 10000 + 8000],
    ["rtu_raw", { timeout: 0 }, 50 + 1500, 8000],
    ["scan", { cidr: "192.168.1.0/24" }, 4 * 1800, 4 * 1800 + 5000],
    ["scan", { cidr: "10.0.0.0/22", timeout: 5000 }, 16 * 12000, 16 * 12000 + 5000],
    ["openplc_upload", { timeout: 0 }, 10000 + 7 * 30000, 10000 + 9 * 30000],
    ["openplc_upload", { timeout: 3600 }, 600000, 600000 + 9 * 30000],
  ];
  for (const [op, members, lo, hi] of cases) {
    const t = defaultTimeoutMs(op, members);
    assert.ok(t >= lo && t <= hi, `${op} ${JSON.stringify(members)}: ${t} ms`);
  }
});
