#!/usr/bin/env python3
"""Resident memory per idle relay: N connections through the relay, each carried one byte
each way and then left idle. Usage: bench/idle_memory.py KAVRIK_BIN [N]. Compares HAProxy
when it is installed."""
import json
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))


def measure(label, argv, port, backend, n):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except ConnectionRefusedError:
                time.sleep(0.01)
        backend.accept()[0].close()
        time.sleep(0.3)
        before = rss(p.pid)
        held = []
        for _ in range(n):
            c = socket.create_connection(("127.0.0.1", port))
            b, _ = backend.accept()
            c.sendall(b"x")
            b.recv(1)
            b.sendall(b"y")
            c.recv(1)
            held += [c, b]
        time.sleep(0.3)
        after = rss(p.pid)
        print(f"| {label} | {n} | {before} | {after} | {(after - before) * 1024 // n} |")
        for s in held:
            s.close()
    finally:
        p.kill()
        p.wait()


def main():
    kavrik = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    backend = socket.create_server(("127.0.0.1", 0), backlog=4096)
    bport = backend.getsockname()[1]
    tmp = tempfile.mkdtemp()
    print("| Relay | Idle connections | RSS before kB | RSS after kB | Bytes per connection |")
    print("|---|---:|---:|---:|---:|")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    cfg = f"{tmp}/kavrik.json"
    with open(cfg, "w") as f:
        json.dump({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                "connect": {"address": "127.0.0.1", "port": bport}}]}, f)
    measure("kavrik", [kavrik, "--foreground", "--mono", "--config", cfg], port, backend, n)
    if shutil.which("haproxy"):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(f"{tmp}/haproxy.cfg", "w") as f:
            f.write(f"global\n  maxconn {2 * n + 100}\ndefaults\n  mode tcp\n"
                    "  timeout connect 5s\n  timeout client 600s\n  timeout server 600s\n"
                    f"listen relay\n  bind 127.0.0.1:{port}\n  server s 127.0.0.1:{bport}\n")
        measure("haproxy", ["haproxy", "-db", "-f", f"{tmp}/haproxy.cfg"], port, backend, n)
    shutil.rmtree(tmp)


main()
