#!/usr/bin/env python3
"""libmodbus's own Modbus TCP server as a device, for the browser tests.

usage: libmodbus_device.py PORT
       libmodbus_device.py rtu SERIAL_PATH UNIT

Listens on 127.0.0.1:PORT and answers every request with modbus_reply from a mapping of 100
coils, discrete inputs, holding and input registers, all 0 at the start: a peer that nobody
here wrote, with its own reading of each function. One client at a time; prints "ready" once
it listens. Ends on SIGTERM.

With "rtu" it is libmodbus's RTU server for UNIT on a serial port (one end of a virtual cable,
19200 baud, 8N1), from the same kind of mapping; it prints "ready" once the port is open.
"""
import ctypes
import signal
import sys


def serve_rtu(lib, path, unit):
    lib.modbus_new_rtu.restype = ctypes.c_void_p
    lib.modbus_new_rtu.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char, ctypes.c_int, ctypes.c_int]
    lib.modbus_set_slave.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.modbus_connect.argtypes = [ctypes.c_void_p]
    ctx = lib.modbus_new_rtu(path.encode(), 19200, b"N", 8, 1)
    mapping = lib.modbus_mapping_new(100, 100, 100, 100)
    if not ctx or not mapping or lib.modbus_set_slave(ctx, unit) != 0 or lib.modbus_connect(ctx) != 0:
        sys.exit(f"libmodbus: cannot serve unit {unit} on {path}")
    print("ready", flush=True)
    query = ctypes.create_string_buffer(256)
    while True:
        n = lib.modbus_receive(ctx, query)
        if n > 0:
            lib.modbus_reply(ctx, query, n, mapping)


def main():
    port = int(sys.argv[1]) if sys.argv[1] != "rtu" else 0
    lib = ctypes.CDLL("libmodbus.so.5")
    lib.modbus_new_tcp.restype = ctypes.c_void_p
    lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.modbus_mapping_new.restype = ctypes.c_void_p
    lib.modbus_mapping_new.argtypes = [ctypes.c_int] * 4
    lib.modbus_tcp_listen.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.modbus_tcp_accept.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.modbus_receive.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.modbus_reply.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    lib.modbus_close.argtypes = [ctypes.c_void_p]

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if sys.argv[1] == "rtu":
        # libmodbus waits for a request inside C, where a Python handler would not run.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        return serve_rtu(lib, sys.argv[2], int(sys.argv[3]))
    ctx = lib.modbus_new_tcp(b"127.0.0.1", port)
    mapping = lib.modbus_mapping_new(100, 100, 100, 100)
    if not ctx or not mapping:
        sys.exit("libmodbus: cannot make the context or the mapping")
    server = ctypes.c_int(lib.modbus_tcp_listen(ctx, 1))
    if server.value < 0:
        sys.exit(f"libmodbus: cannot listen on 127.0.0.1:{port}")
    print("ready", flush=True)
    query = ctypes.create_string_buffer(260)
    while True:
        if lib.modbus_tcp_accept(ctx, ctypes.byref(server)) < 0:
            continue
        while True:
            n = lib.modbus_receive(ctx, query)
            if n < 0:
                break  # the client went away: wait for the next one
            if n > 0:
                lib.modbus_reply(ctx, query, n, mapping)
        lib.modbus_close(ctx)


if __name__ == "__main__":
    main()
