#!/usr/bin/env python3
"""The zero-downtime phase of the stress suite run against stunnel and HAProxy, for the record
in docs/reliability.md: the same bounded, byte-checked client loop through the peer while 100
reloads come one after another, each signal only once the peer has said the previous reload
is done (stunnel: "Configuration successful", HAProxy's master: "Loading success.").

Usage: peers_reload.py --tool KAVRIK_STRESS [--count N]
Prints one JSON line per peer: connections, reloads, refused or cut, wrong."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stress  # noqa: E402


class Peer:
    def __init__(self, argv, done_line):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.done_line = done_line.encode()
        self.out = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.out += chunk

    def count(self):
        with self.lock:
            return self.out.count(self.done_line)

    def wait_count(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.count() >= n:
                return True
            time.sleep(0.005)
        return self.count() >= n

    def takes(self, sig, timeout=20):
        """Waits until the peer no longer blocks sig: HAProxy's master blocks its signals
        while it starts and while it reloads, and a signal sent then waits for the next one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(f"/proc/{self.proc.pid}/status") as f:
                blocked = int(f.read().split("SigBlk:")[1].split()[0], 16)
            if not blocked & (1 << (sig - 1)):
                return
            time.sleep(0.001)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def storm(tool, cert, count, conc, start, reload_signal, kind, reloads):
    """start(backend ports) -> (Peer, listen port); kind: the tool's four ports line."""
    p = subprocess.Popen([tool, "run", cert[0], cert[1], str(count), str(conc), "21"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    plain, tls = map(int, p.stdout.readline().split()[1:])
    peer, port = start(plain)
    base = peer.count()
    done = {"reloads": 0, "under_load": 0}

    def signals():
        for turn in range(1, reloads + 1):
            loaded = p.poll() is None
            peer.takes(reload_signal)
            peer.proc.send_signal(reload_signal)
            if not peer.wait_count(base + turn):
                return
            done["reloads"] += 1
            done["under_load"] += 1 if loaded and p.poll() is None else 0

    helper = threading.Thread(target=signals)
    p.stdin.write(kind(port) + "\n")
    p.stdin.flush()
    helper.start()
    out = p.stdout.read()
    p.wait()
    helper.join()
    if done["reloads"] < reloads:
        print(peer.out[-3000:].decode(errors="replace"), flush=True)
    peer.stop()
    failed, wrong = stress.tool_totals(out)
    return {"connections": count, "concurrency": conc, "reloads": done["reloads"],
            "under_load": done["under_load"], "refused_or_cut": failed, "wrong": wrong}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--reloads", type=int, default=100)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kavrik peers ")
    cert = stress.make_cert(work)
    results = {}
    try:
        if shutil.which("stunnel4"):
            def stunnel(backend):
                port = stress.free_port()
                path = os.path.join(work, "stunnel.conf")
                with open(path, "w") as f:
                    f.write(f"foreground = yes\npid =\ndebug = 5\n[t]\naccept = 127.0.0.1:{port}\n"
                            f"connect = 127.0.0.1:{backend}\ncert = {cert[0]}\nkey = {cert[1]}\n")
                peer = Peer(["stunnel4", path], "Configuration successful")
                peer.wait_count(1)
                return peer, port
            results["stunnel"] = storm(a.tool, cert, a.count, 20, stunnel, signal.SIGHUP,
                                       lambda port: f"0 {port} 0 0", a.reloads)
        if shutil.which("haproxy"):
            def haproxy(backend):
                port = stress.free_port()
                path = os.path.join(work, "haproxy.cfg")
                with open(path, "w") as f:
                    f.write("global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 60s\n"
                            "  timeout client 120s\n  timeout server 120s\n"
                            f"listen t\n  bind 127.0.0.1:{port}\n"
                            f"  server b 127.0.0.1:{backend}\n")
                peer = Peer(["haproxy", "-W", "-db", "-f", path], "Loading success.")
                peer.wait_count(1)
                # The master takes a reload once its worker serves.
                while True:
                    try:
                        stress.connect(port).close()
                        break
                    except OSError:
                        time.sleep(0.01)
                return peer, port
            results["haproxy"] = storm(a.tool, cert, a.count, 20, haproxy, signal.SIGUSR2,
                                       lambda port: f"{port} 0 0 0", a.reloads)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, r in results.items():
        print(name, json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
