#!/usr/bin/env python3
"""Resident memory of a server around a flood of unfinished request heads.

    head_flood.py PORT PID COUNT BYTES

Warms the server up with a few requests, opens COUNT connections that each send about
BYTES of header fields and never end them, then closes them all. Prints
"before_kib=N peak_kib=N after_kib=N genuine=STATUS": resident memory before, two
seconds into the flood, and ten seconds after it ended, and the status of a normal
request during the flood.
"""
import socket
import sys
import time


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ask(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
        client.sendall(b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = client.recv(64)
    return reply[9:12].decode() if len(reply) >= 12 else "none"


def main():
    port, pid, count, size = (int(arg) for arg in sys.argv[1:5])
    for _ in range(64):
        ask(port)
    time.sleep(0.5)
    before = resident_kib(pid)
    field = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    head = b"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field * (size // len(field))
    clients = []
    for _ in range(count):
        client = socket.create_connection(("127.0.0.1", port))
        client.setblocking(False)
        try:
            client.send(head)
        except OSError:
            pass
        clients.append(client)
    time.sleep(2)
    peak = resident_kib(pid)
    genuine = ask(port)
    for client in clients:
        client.close()
    time.sleep(10)
    after = resident_kib(pid)
    print(f"before_kib={before} peak_kib={peak} after_kib={after} genuine={genuine}")


main()
