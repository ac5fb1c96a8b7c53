#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/: a few small,
meaningful inputs each (a valid frame, a valid request, a valid pairings.json, ...).
Run it again after changing it; fuzz/run reads the folders."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(frame):
    c = crc16(frame)
    return bytes(frame) + bytes([c & 0xFF, c >> 8])


def ws_frame(op, payload, fin=True, mask=b"\x11\x22\x33\x44"):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    if n < 126:
        hdr = bytes([b0, 0x80 | n])
    elif n < 65536:
        hdr = bytes([b0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        hdr = bytes([b0, 0x80 | 127]) + struct.pack(">Q", n)
    return hdr + mask + bytes(p ^ mask[i % 4] for i, p in enumerate(payload))


def mbap(tid, unit, pdu, proto=0):
    return struct.pack(">HHHB", tid, proto, len(pdu) + 1, unit) + bytes(pdu)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- ws_frame: split byte, then frames ----
write("ws_frame", "text", b"\x00" + ws_frame(1, b'{"id":1,"op":"hello"}'))
write("ws_frame", "fragments_ping",
      b"\x00" + ws_frame(1, b"hel", fin=False) + ws_frame(0, b"lo ", fin=False) + ws_frame(9, b"ping")
      + ws_frame(0, b"world"))
write("ws_frame", "close", b"\x40" + ws_frame(2, b"\x01\x02") + ws_frame(8, b"\x03\xe8bye"))
write("ws_frame", "len126", b"\x80" + ws_frame(1, b"x" * 300))
write("ws_frame", "unmasked", b"\x00" + bytes([0x81, 0x02]) + b"hi")

# ---- http_front: raw client bytes ----
H = "Host: 127.0.0.1:8547\r\n"
O = "Origin: http://localhost:5173\r\n"
write("http_front", "greeting", "GET / HTTP/1.1\r\n" + H + "\r\n")
write("http_front", "status", "GET /status?x=1 HTTP/1.1\r\n" + H + O + "\r\nPOST /status HTTP/1.1\r\n" + H
      + "Origin: https://fuzz.example\r\nContent-Length: 5\r\n\r\nhello")
write("http_front", "preflight", "OPTIONS /nowhere HTTP/1.1\r\nHost: localhost:8547\r\n" + O
      + "Access-Control-Request-Private-Network: true\r\nAccess-Control-Request-Method: GET\r\n\r\n")
write("http_front", "forbidden", "GET /status HTTP/1.1\r\nHost: 192.168.1.2:8547\r\n" + O + "\r\n")
upgrade = ("GET /ws HTTP/1.1\r\n" + H + O + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
write("http_front", "websocket", upgrade + ws_frame(1, b'{"id":1,"op":"hello"}')
      + ws_frame(1, b'{"id":"x","op":"mb","host":"127.0.0.1"}') + ws_frame(1, b"[]") + ws_frame(8, b"\x03\xe8"))
write("http_front", "websocket_bad_version", upgrade.replace(b"Version: 13", b"Version: 8"))
write("http_front", "chunked", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
      + "GET /x HTTP/1.1\r\n" + H + "\r\n")

# ---- envelope: flags (1 authed, 2 dev origin), then one message ----
for name, flags, msg in [
    ("hello", 0, '{"id":1,"op":"hello"}'),
    ("hello_case", 2, '{"ID":{"a":[1,2.5e3,"<&>"]},"OP":"hello"}'),
    ("auth", 2, '{"id":"a","op":"auth","token":"' + "ab" * 32 + '"}'),
    ("pair_finish", 2, '{"id":2,"op":"pair_finish","code":" 123456 "}'),
    ("pair_begin", 2, '{"id":3,"op":"pair_begin"}'),
    ("mb", 1, '{"id":7,"op":"mb","host":"192.168.1.10","unit":1,"fn":3,"addr":0,"count":2,"timeout":500,"retries":1}'),
    ("mb_write", 1, '{"id":8,"op":"mb","host":"8.8.8.8","port":70000,"unit":1,"fn":16,"addr":4,"values":[1,2,65535]}'),
    ("mb_serial", 1, '{"id":9,"op":"mb","serial":"/dev/ttyFUZZ0","baud":9600,"parity":"even","unit":1,"fn":1,"count":8}'),
    ("mb_close", 1, '{"id":null,"op":"mb_close","host":"plc.local","port":0}'),
    ("rtu_raw", 1, '{"id":10,"op":"rtu_raw","serial":"/dev/ttyFUZZ0","frame":"010300000001840A","timeout":0,"boot":true}'),
    ("serial_list", 1, '{"op":"serial_list"}'),
    ("unknown", 1, '{"id":11,"op":"fly\\u0000"}'),
    ("unpair", 1, '{"id":12,"op":"unpair"}'),
    ("null", 0, "null"),
    ("array", 0, "[]"),
    ("op_number", 0, '{"op":5}'),
]:
    write("envelope", name, bytes([flags]) + msg.encode())

# ---- records: table byte, then JSON ----
for name, t, text in [
    ("envelope", 0, '{"id":[1,{"b":null}],"op":"mb"}'),
    ("mb", 1, '{"host":"10.0.0.1","Port":502,"unit":1,"fn":3,"addr":65535,"count":125,"values":[0,65535],'
              '"timeout":-5,"retries":9}'),
    ("mb_types", 1, '{"unit":"1","fn":256,"addr":1.5,"count":1e2,"values":{},"host":null}'),
    ("scan", 3, '{"cidr":"127.0.0.0/30","port":"502","unit":0,"timeout":100}'),
    ("rtu_raw", 4, '{"serial":"COM3","frame":"0103","boot":true,"timeout":60000}'),
    ("openplc", 5, '{"url":"http://127.0.0.1:8080","user":"u","pass":"p","name":"n","description":"d","st":"x","start":false}'),
    ("auth", 6, '{"TOKEN":"\\u00e9\\ud83d\\ude00","code":"000000"}'),
    ("config", 7, '{"port":9000,"allow":["10.1.2.3","203.0.113.0/28"],"origins":["https://a.example/"]}'),
    ("range", 8, '{"n":300,"u":255,"w":65535,"b":true,"pad3":false}'),
]:
    write("records", name, bytes([t]) + text.encode())

# ---- pdu: fn, addr(2), count(2), number of values, answer PDU ----
write("pdu", "read_coils", bytes([1, 0, 0, 0, 10, 0]) + bytes([1, 2, 0xFF, 0x03]))
write("pdu", "read_regs", bytes([3, 0, 0, 0, 2, 0]) + bytes([3, 4, 0, 1, 0, 2]))
write("pdu", "exception", bytes([3, 0, 0, 0, 2, 0]) + bytes([0x83, 2]))
write("pdu", "write_multi", bytes([16, 0, 100, 0, 0, 3]) + bytes([16, 0, 100, 0, 3]))
write("pdu", "write_coils", bytes([15, 0, 1, 0, 0, 0x82]) + bytes([15, 0, 1, 0, 32]))
write("pdu", "device_id", bytes([43, 0, 0, 0, 0, 0]) + bytes([0x2B, 0x0E, 1, 1, 0, 0, 3, 0, 7]) + b"Corvane"
      + bytes([1, 14]) + b"Zera Rizudavad" + bytes([2, 3]) + b"1.0")

# ---- device: mode 0 = one PDU to Handle, mode 1 = a client byte stream ----
write("device", "read_holding", bytes([0, 3, 0, 0, 0, 10]))
write("device", "write_multi", bytes([0, 16, 0, 100, 0, 3, 6, 0, 1, 0, 2, 0, 3]))
write("device", "write_coils", bytes([0, 15, 0, 0, 0, 10, 2, 0xFF, 0x03]))
write("device", "device_id", bytes([0, 43, 14, 1, 0]))
write("device", "bad_fn", bytes([0, 7, 0, 0, 0, 0]))
write("device", "stream", b"\x01" + mbap(1, 1, [3, 0, 0, 0, 2]) + mbap(2, 7, [1, 0xF8, 0x30, 0x07, 0xD0])
      + mbap(3, 0, [43, 14, 1, 0], proto=5) + mbap(4, 1, [6, 0, 1, 0x12, 0x34]))
write("device", "stream_bad_len", b"\x01" + mbap(1, 1, [3, 0, 0, 0, 2]) + struct.pack(">HHHB", 2, 0, 261, 1))

# ---- rtu: mode (bit0 raw, bits1-2 retries / longer frame, bit2 action, bit3 silent end) ----
ans = rtu([1, 3, 4, 0, 1, 0, 2])
write("rtu", "do_read", bytes([0, 1, 3, 0, 0, 0, 2, 0]) + bytes([len(ans) - 1]) + ans)
exc = rtu([1, 0x83, 2])
write("rtu", "do_exception", bytes([4, 1, 3, 0, 0, 0, 10, 0]) + bytes([1]) + exc[:2] + bytes([0x40, 2]) + exc[2:])
bad = bytearray(ans)
bad[-1] ^= 1
write("rtu", "do_retry", bytes([2, 1, 3, 0, 0, 0, 2, 0]) + bytes([len(bad) - 1]) + bytes(bad)
      + bytes([len(ans) - 1]) + ans)
write("rtu", "do_write", bytes([8, 1, 16, 0, 10, 0, 0, 2]) + bytes([7]) + rtu([1, 16, 0, 10, 0, 2]))
req = rtu([1, 3, 0, 0, 0, 1])
write("rtu", "raw", bytes([1, len(req) - 1]) + req + bytes([2, 9, 9, 1]) + bytes([len(ans) - 1]) + ans + bytes([0x40]))
write("rtu", "raw_short", bytes([1, 2]) + b"\x01\x03\x00")

# ---- policy: flags, configured origins, allow entries, lookup answers, port, text ----
def texts(items):
    out = bytes([len(items)])
    for t in items:
        out += bytes([len(t)]) + t.encode()
    return out


for name, flags, conf, allow, answers, port, text in [
    ("origin", 0, ["https://App.Example/"], [], [], 502, "https://app.example"),
    ("dev_origin", 0, [], [], [], 502, "http://localhost:5173"),
    ("host", 2, [], [], [], 8547, "[::1]:8547"),
    ("resolve_ip", 0, [], ["8.8.8.0/24"], [], 502, " [::ffff:192.168.1.10] "),
    ("resolve_zone", 0, [], ["fe80::1%5"], [], 502, "fe80::1%5"),
    ("resolve_name", 4, [], [], ["192.168.1.10", "8.8.8.8"], 502, "plc.local"),
    ("resolve_name_ok", 4, [], [], ["::ffff:10.0.0.7"], 1, "plc"),
    ("resolve_bad", 0, [], [], [], 502, "plc:502"),
]:
    write("policy", name, bytes([flags]) + texts(conf) + texts(allow) + texts(answers) + struct.pack(">H", port)
          + text.encode())

# ---- pairing_file: pairings.json ----
write("pairing_file", "one", '{\n  "http://localhost:5173": {\n    "hash": "' + "0" * 64
      + '",\n    "created": "2026-01-01T00:00:00Z"\n  }\n}')
write("pairing_file", "two", '{"https://app.example":{"hash":"' + "ab" * 32
      + '","created":"2025-06-30T13:45:10.123456789+02:00"},"http://127.0.0.1:3000":{"hash":"x","created":"2024-02-29T23:59:60.5-07:30"}}')
write("pairing_file", "null", "null")
write("pairing_file", "broken", '{"a":{"hash":1}')

# ---- config_file: config.json ----
write("config_file", "full", '{\n  "port": 9000,\n  "allow": [\n    "203.0.113.7"\n  ],\n  "origins": [\n    "https://a.example"\n  ]\n}')
write("config_file", "caps", '{"PORT":8548,"Allow":null,"other":{"x":[1,2]}}')
write("config_file", "empty", "{}")
write("config_file", "bad_type", '{"port":"8547"}')

# ---- openplc_page: an answer page of the OpenPLC runtime ----
write("openplc_page", "upload_answer",
      "<html><body><form action='upload-program-action' method='post'>"
      "<input type='hidden' value='802913.st' id='prog_file' name='prog_file'/>"
      "<input type='hidden' value='1700000123' id='epoch_time' name='epoch_time'/>"
      "<input type='hidden' value='IjNkZTM0.Zx-9_a' name='csrf_token'/></form></body></html>")
write("openplc_page", "key_first",
      '<input id="prog_file" name="prog_file" value="Main Prog.ST"><input NAME="epoch_time" value="42">'
      '<input id="csrf_token" name="csrf_token" type="hidden" value="tok">')
write("openplc_page", "several_values", "<input name='prog_file' value='a.st' value='b.st' value='c'>"
      "<input value='1' value='2' id='epoch_time'>")
write("openplc_page", "mixed_quotes", "<input value='b.st\" name=\"prog_file'><input value=\"\" name='csrf_token'>")
write("openplc_page", "login_form", "<form method='post'><input type='text' name='username'>"
      "<input type='hidden' value='t/abc+1' name='csrf_token'/></form>")
