#!/usr/bin/env python3
"""A small Modbus RTU device on one end of a virtual serial cable, for the browser tests.

usage: rtu_device.py PORT UNIT answer|silent

It answers read holding/input registers (3, 4), write single register (6) and write multiple
registers (16) for its unit, from 100 registers that start as 1000 + address; other functions
get exception 1, addresses past the table exception 2. "silent" reads everything and never
answers. Frames are told apart by their length, which the function code decides.
"""
import os
import select
import sys
import termios
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def request_length(buf):
    """How long the request at the start of buf is, or None while that is not known yet."""
    if len(buf) < 2:
        return None
    fn = buf[1]
    if fn in (1, 2, 3, 4, 5, 6):
        return 8
    if fn in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else None
    return 4  # unknown function: address, function, CRC


def main():
    path, unit, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    regs = [1000 + i for i in range(100)]
    print("ready", flush=True)
    buf = b""
    while True:
        r, _, _ = select.select([fd], [], [], 0.05)
        if not r:
            buf = b""  # a pause ends a frame
            continue
        chunk = os.read(fd, 512)
        if not chunk:
            return
        if mode == "silent":
            continue
        buf += chunk
        n = request_length(buf)
        while n is not None and len(buf) >= n:
            frame, buf = buf[:n], buf[n:]
            n = request_length(buf)
            if crc16(frame[:-2]) != frame[-2:] or frame[0] != unit:
                continue
            fn = frame[1]
            addr = int.from_bytes(frame[2:4], "big")
            if fn in (3, 4):
                count = int.from_bytes(frame[4:6], "big")
                if addr + count > len(regs):
                    pdu = bytes([fn | 0x80, 2])
                else:
                    pdu = bytes([fn, 2 * count]) + b"".join(v.to_bytes(2, "big") for v in regs[addr:addr + count])
            elif fn == 6:
                regs[addr] = int.from_bytes(frame[4:6], "big") if addr < len(regs) else 0
                pdu = frame[1:6]
            elif fn == 16:
                count = int.from_bytes(frame[4:6], "big")
                for i in range(count):
                    if addr + i < len(regs):
                        regs[addr + i] = int.from_bytes(frame[7 + 2 * i:9 + 2 * i], "big")
                pdu = frame[1:6]
            else:
                pdu = bytes([fn | 0x80, 1])
            answer = bytes([unit]) + pdu
            os.write(fd, answer + crc16(answer))


if __name__ == "__main__":
    main()
