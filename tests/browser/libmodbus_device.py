#!/usr/bin/env python3
"""libmodbus's own Modbus TCP server as a device, for the browser tests.

usage: libmodbus_device.py PORT

Listens on 127.0.0.1:PORT and answers every request with modbus_reply from a mapping of 100
coils, discrete inputs, holding and input registers, all 0 at the start: a peer that nobody
here wrote, with its own reading of each function. One client at a time; prints "ready" once
it listens. Ends on SIGTERM.
"""
import ctypes
import signal
import sys


def main():
    port = int(sys.argv[1])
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
