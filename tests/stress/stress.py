#!/usr/bin/env python3
"""The stress suite: drives a real kavrik (foreground mode, loopback only) with the load tool
kavrik_stress and with hand-made faults, and checks that the daemon keeps every byte right,
ends only the connections that were made to fail, and comes back to its idle descriptors
and memory afterwards.

Usage: stress.py --kavrik BIN --tool KAVRIK_STRESS [--full]
The short form (the default) is the one CTest runs; --full gives the figures of
docs/reliability.md."""
import argparse
import functools
import json
import os
import re
import resource
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []


@functools.lru_cache(maxsize=None)
def runtime_symbols(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return {name for name in (b"__asan_init", b"__tsan_init") if name in data}


def sanitized(binary):
    """Whether the binary carries the address sanitizer, whose allocator keeps freed memory
    in quarantine and whose runtime needs spare descriptors of its own."""
    return b"__asan_init" in runtime_symbols(binary)


def thread_sanitized(binary):
    """Whether the binary carries the thread sanitizer: every memory access goes through its
    runtime (many times slower), its allocator is its own (freed memory does not go back to
    the system through malloc_trim) and its shadow takes several times the memory that the
    program itself touches."""
    return b"__tsan_init" in runtime_symbols(binary)


def sanitizer_allocator(binary):
    """Whether memory comes from a sanitizer's allocator, which keeps what is freed (the
    address sanitizer's quarantine, the thread sanitizer's own heap): memory that the daemon
    gives back cannot be seen in its RSS then."""
    return sanitized(binary) or thread_sanitized(binary)


# What a sanitizer's runtime writes to standard error when it finds a fault. A daemon's
# standard error is searched for these once it has ended.
SANITIZER_REPORTS = (b"WARNING: ThreadSanitizer:", b"ERROR: AddressSanitizer:",
                     b"ERROR: LeakSanitizer:")


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port, timeout=20):
    """Listeners open after "Start successfully.", so a refusal is tried again."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            select.select([], [], [], 0.005)


class Daemon:
    def __init__(self, kavrik, config, preexec=None):
        self.proc = subprocess.Popen([kavrik, "--foreground", "--mono", "--config", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        DAEMONS[self.proc.pid] = self

    def _read(self):
        while True:
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.err += chunk

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if text.encode() in self.err:
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError(f"no {text!r}; stderr: {self.err[-2000:]!r}")

    def count(self, text):
        with self.lock:
            return self.err.count(text.encode())

    def wait_count(self, text, n, timeout=60):
        """Waits until text has come n times; False when the daemon ended or time ran out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(text) >= n:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        return self.count(text) >= n

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(timeout=30)  # the rest of its standard error, up to its end
        return rc

    def sanitizer_report(self):
        """The first sanitizer report on the daemon's standard error, or None."""
        with self.lock:
            at = min((i for i in (self.err.find(m) for m in SANITIZER_REPORTS) if i >= 0),
                     default=-1)
            return None if at < 0 else self.err[at:at + 6000].decode(errors="replace")


def settle(pid, idle_fds, timeout=30):
    """Waits until the daemon holds no more descriptors than when idle; returns the count."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = fds(pid)
        if n <= idle_fds:
            return n
        time.sleep(0.05)
    return fds(pid)


def steady_fds(pid):
    """The descriptor count once it has stayed the same for half a second."""
    last, since = fds(pid), time.monotonic()
    while time.monotonic() - since < 0.5:
        time.sleep(0.05)
        n = fds(pid)
        if n != last:
            last, since = n, time.monotonic()
    return last


def quiet_rss(pid, timeout=10):
    """RSS once the daemon has gone quiet and given memory back (it checks once a second)."""
    low = rss_kb(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.5)
        low = min(low, rss_kb(pid))
    return low


class Recorder:
    """A plain backend that records what each connection brought and how it ended."""

    def __init__(self, answer=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.got = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        data, end = b"", "eof"
        try:
            if self.answer:
                self.answer(c)
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            end = "reset"
        except OSError:
            end = "error"
        finally:
            c.close()
        with self.lock:
            self.got.append((data, end))

    def wait(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.got) >= n:
                    return list(self.got)
            time.sleep(0.01)
        with self.lock:
            return list(self.got)

    def find(self, data, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if any(d == data for d, _ in self.got):
                    return True
            time.sleep(0.01)
        return False

    def seen(self, part):
        with self.lock:
            return any(part in d for d, _ in self.got)

    def drain(self, pid, idle_fds):
        """Waits until the daemon has ended every connection, then forgets what came."""
        settle(pid, idle_fds)
        self.clear()

    def clear(self):
        with self.lock:
            self.got.clear()


def make_cert(d):
    key, crt = os.path.join(d, "k.pem"), os.path.join(d, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                    "-subj", "/CN=localhost", "-days", "30"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


def tunnel(lport, cport, cert=None, tls_out=False):
    t = {"listen": {"address": "127.0.0.1", "port": lport},
         "connect": {"address": "127.0.0.1", "port": cport, "timeout": 60}}
    if cert:
        t["listen"]["certs"] = [{"cert": cert[0], "key": cert[1]}]
    if tls_out:
        t["connect"].update({"tls": True, "server-verify": "skip"})
    return t


def client_ctx():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_bytes(port):
    """A TLS session over a plain socket through memory BIOs, so that the test decides which
    of its records go out: returns (socket, SSLObject, incoming, outgoing) after the
    handshake."""
    s = connect(port)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_ctx().wrap_bio(inc, out, server_hostname="localhost")
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            s.sendall(out.read())
            data = s.recv(65536)
            if not data:
                raise AssertionError("handshake cut")
            inc.write(data)
    s.sendall(out.read())
    return s, obj, inc, out


def record(obj, out, data):
    obj.write(data)
    return out.read()


def ended(s, timeout=10):
    """True when the daemon ends the connection (EOF or reset) within the time-out."""
    s.settimeout(timeout)
    try:
        while s.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def relay_works(port, backend):
    with connect(port) as c:
        c.sendall(b"still serving")
        c.shutdown(socket.SHUT_WR)
        ended(c)
    return backend.find(b"still serving")


def client_hello():
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_ctx().wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def run_tool(args, tool, cert, daemon, label):
    """Runs the load tool; ports_for(backend ports) gives the four listener ports. Samples the
    daemon's descriptors and memory while it runs."""
    p = subprocess.Popen([tool, "run", cert[0], cert[1], str(args[0]), str(args[1]),
                          str(args[2])], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    plain, tls = map(int, p.stdout.readline().split()[1:])
    ports = daemon(plain, tls)
    peak = {"fds": 0, "rss": 0}
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak["fds"] = max(peak["fds"], fds(ports["pid"]))
                peak["rss"] = max(peak["rss"], rss_kb(ports["pid"]))
            except OSError:
                return
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    p.stdin.write(" ".join(str(x) for x in ports["listen"]) + "\n")
    p.stdin.flush()
    out = p.stdout.read()
    rc = p.wait()
    done.set()
    sampler.join()
    print(out, end="", flush=True)
    check(rc == 0, f"{label}: every byte right, only injected failures")
    if rc != 0:
        warnings = state_of_daemon(ports["pid"])
        print("daemon's last lines:", warnings, flush=True)
    return peak


DAEMONS = {}


def state_of_daemon(pid):
    d = DAEMONS.get(pid)
    if d is None:
        return ""
    with d.lock:
        return d.err[-1500:].decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kavrik", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--full", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kavrik stress ")
    cert = make_cert(work)
    figures = {}
    try:
        phases(a, work, cert, figures)
    finally:
        # A sanitizer's report fails the run whatever the daemon's exit code says (the daemon
        # ends with _exit, which skips the sanitizers' own verdict at exit), and it is shown
        # even when a phase broke off because the report had ended the daemon.
        for d in DAEMONS.values():
            d.stop()
        reports = [(pid, d.sanitizer_report()) for pid, d in DAEMONS.items()]
        for pid, report in reports:
            if report:
                print(f"--- sanitizer report of daemon {pid}:\n{report}", flush=True)
        check(not any(r for _, r in reports),
              f"no sanitizer report from any of the {len(reports)} daemons")

    print(json.dumps(figures), flush=True)
    print(f"{'all passed' if not FAILURES else 'FAILED: ' + '; '.join(FAILURES)}")
    return 1 if FAILURES else 0


def phases(a, work, cert, figures):
    count, conc = (10000, 1500) if a.full else (2500, 500)
    if (sanitized(a.kavrik) or thread_sanitized(a.kavrik)) and not a.full:
        count, conc = 1000, 200  # the sanitizers slow every handshake many times over

    # One daemon serves the four tunnel kinds to the tool, plus a recorder for the hand-made
    # faults (a TLS listener in front of it, and a plain one).
    rec = Recorder()
    lp = [free_port() for _ in range(6)]
    state = {}

    def start_daemon(plain, tls):
        cfg = {"tunnels": [tunnel(lp[0], plain), tunnel(lp[1], plain, cert),
                           tunnel(lp[2], tls, tls_out=True),
                           tunnel(lp[3], tls, cert, tls_out=True),
                           tunnel(lp[4], rec.port, cert), tunnel(lp[5], rec.port)]}
        path = os.path.join(work, "stress.json")
        with open(path, "w") as f:
            json.dump(cfg, f, indent=2)
        d = Daemon(a.kavrik, path)
        d.wait_for("Start successfully.")
        for port in lp:
            connect(port).close()
        rec.wait(2)
        state["d"] = d
        state["idle_fds"] = steady_fds(d.pid)
        state["idle_rss"] = quiet_rss(d.pid, timeout=3)
        return {"pid": d.pid, "listen": lp[:4]}

    peak = run_tool((count, conc, 1), a.tool, cert, start_daemon, "four tunnel kinds")
    d = state["d"]
    after_fds = settle(d.pid, state["idle_fds"])
    after_rss = quiet_rss(d.pid)
    figures["traffic"] = {"idle_fds": state["idle_fds"], "peak_fds": peak["fds"],
                          "after_fds": after_fds, "idle_rss_kb": state["idle_rss"],
                          "peak_rss_kb": peak["rss"], "after_rss_kb": after_rss}
    print("descriptors idle/peak/after", state["idle_fds"], peak["fds"], after_fds,
          "| RSS KiB idle/peak/after", state["idle_rss"], peak["rss"], after_rss, flush=True)
    # At most the idle count: the idle daemon may also have held splice pipes that the quiet
    # daemon has since given back.
    check(after_fds <= state["idle_fds"], "descriptors back at idle after the traffic")
    # Memory: once quiet, the daemon gives back at least half of what the load took (the
    # allocator's arenas are trimmed; what stays is mostly thread stacks and per-thread state).
    if not sanitizer_allocator(a.kavrik):
        check(after_rss - state["idle_rss"] <= (peak["rss"] - state["idle_rss"]) / 2,
              "memory given back once quiet")

    faults(a, d, lp, rec, state, figures)
    handshake_flood(d, lp, rec, state, figures, 2000 if a.full else 500)
    never_reading_reader(a, d, state, figures)

    check(d.stop() == 0, "stop signal ends the daemon with 0")
    exhaustion(a, work, figures)
    memory_after_tls_load(a, cert, work, figures, 2000 if a.full else 500)
    reload_under_load(a, cert, work, figures, count, conc)
    zero_downtime(a, cert, work, figures, 100, 20000 if a.full else 4000)
    silent_clients(a, cert, work, figures, 2000)
    stop_under_load(a, cert, work)


def faults(a, d, lp, rec, state, figures):
    """Malformed TLS on a TLS listener: each ends its own connection only."""
    tls_port, plain_port = lp[4], lp[5]
    hello = client_hello()
    cases = {
        "garbage": lambda s: s.sendall(os.urandom(4096)),
        "cut ClientHello": lambda s: (s.sendall(hello[:len(hello) // 2]),
                                      s.shutdown(socket.SHUT_WR)),
        # An SSLv2-format ClientHello: two-byte length with the top bit set, type 1,
        # version 3.1, then cipher specs, no session id, a challenge.
        "SSLv2 ClientHello": lambda s: s.sendall(
            bytes([0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10])
            + bytes.fromhex("0000390000380000350000160000130000 0a0700c0".replace(" ", ""))[:21]
            + os.urandom(16)),
    }
    for name, act in cases.items():
        with connect(tls_port) as s:
            act(s)
            check(ended(s), f"{name}: the daemon ends the connection")
    # Records after close_notify: only the bytes before it reach the backend.
    rec.drain(d.pid, state["idle_fds"])
    s, obj, inc, out = tls_bytes(tls_port)
    early = record(obj, out, b"before")
    late = record(obj, out, b"after close_notify")
    try:
        obj.unwrap()
    except ssl.SSLWantReadError:
        pass
    s.sendall(early + out.read() + late)
    check(ended(s), "records after close_notify: the connection ends")
    s.close()
    check(rec.find(b"before") and not rec.seen(b"after"),
          "records after close_notify: the backend got only what came before")
    # A record cut by EOF: the whole record before it arrives, the cut one does not.
    rec.drain(d.pid, state["idle_fds"])
    s, obj, inc, out = tls_bytes(tls_port)
    whole = record(obj, out, b"whole record")
    cut = record(obj, out, b"cut record")
    s.sendall(whole + cut[:len(cut) // 2])
    s.shutdown(socket.SHUT_WR)
    check(ended(s), "record cut by EOF: the connection ends")
    s.close()
    check(rec.find(b"whole record") and not rec.seen(b"cut record"),
          "record cut by EOF: only the whole record reaches the backend")
    # Renegotiation is off.
    r = subprocess.run([a.tool, "renegotiate", str(tls_port)], capture_output=True, text=True,
                       timeout=30)
    check(r.returncode == 0, f"renegotiation refused ({r.stdout.strip()})")
    check(relay_works(plain_port, rec), "served normally after the malformed inputs")
    check(settle(d.pid, state["idle_fds"]) <= state["idle_fds"],
          "descriptors back at idle after the malformed inputs")


def silent_clients(a, cert, work, figures, n):
    """n TLS clients connect to a listener that verifies client certificates and never say a
    word: the handshake deadline (1 s here) ends every one of them, and none was ever given a
    backend connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1000), hard))
    rec = Recorder()
    lport = free_port()
    t = tunnel(lport, rec.port, cert)
    t["listen"].update({"client-auth": "required", "ca": [cert[0]], "handshake-timeout": 1})
    path = os.path.join(work, "silent.json")
    with open(path, "w") as f:
        json.dump({"tunnels": [t]}, f, indent=2)
    d = Daemon(a.kavrik, path)
    d.wait_for("Start successfully.")
    connect(lport).close()
    idle = steady_fds(d.pid)
    socks = [connect(lport) for _ in range(n)]
    start = time.monotonic()
    gone = sum(1 for s in socks if ended(s, timeout=max(1, 30 - (time.monotonic() - start))))
    took = time.monotonic() - start
    for s in socks:
        s.close()
    after = settle(d.pid, idle)
    dialled = len(rec.wait(1, timeout=0.5))
    figures["silent_clients"] = {"clients": n, "ended": gone, "seconds": round(took, 2),
                                 "backend_connections": dialled, "idle_fds": idle,
                                 "after_fds": after}
    check(gone == n, f"silent TLS clients: {gone} of {n} ended by the handshake deadline")
    check(dialled == 0, f"silent TLS clients: {dialled} backend connections on a verifying listener")
    check(after <= idle, "silent TLS clients: descriptors back at idle")
    check(d.stop() == 0, "silent TLS clients: stop signal ends the daemon with 0")


def handshake_flood(d, lp, rec, state, figures, n):
    """n clients at once send a ClientHello (whole, or cut) and reset."""
    hello = client_hello()
    socks = []
    for i in range(n):
        s = connect(lp[4])
        s.sendall(hello if i % 2 else hello[:len(hello) // 3])
        socks.append(s)
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    after = settle(d.pid, state["idle_fds"])
    figures["handshake_flood"] = {"clients": n, "after_fds": after}
    check(after <= state["idle_fds"], f"handshake flood of {n} with resets: descriptors back")
    check(relay_works(lp[5], rec), "served normally after the handshake flood")


def never_reading_reader(a, d, state, figures):
    """A backend sends without end to a client that never reads: the daemon's memory stays
    bounded (one relay chunk per direction; the rest waits in the kernel's socket buffers),
    however much the backend has pushed."""
    pushed = [0]
    stop = threading.Event()

    def flood(c):
        c.setblocking(True)
        chunk = b"x" * 65536
        while not stop.is_set():
            try:
                pushed[0] += c.send(chunk)
            except OSError:
                return

    port = free_port()
    be = Recorder(answer=flood)
    cfg_path = os.path.join(tempfile.mkdtemp(prefix="kavrik stress "), "reader.json")
    with open(cfg_path, "w") as f:
        json.dump({"tunnels": [tunnel(port, be.port)]}, f)
    r = Daemon(a.kavrik, cfg_path)
    r.wait_for("Start successfully.")
    with connect(port) as probe:
        probe.close()
    time.sleep(0.3)
    before = rss_kb(r.pid)
    clients = [connect(port) for _ in range(20)]
    for c in clients:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Wait until the backends cannot push any more (the relay has stopped reading).
    last = -1
    while pushed[0] != last:
        last = pushed[0]
        time.sleep(0.5)
    grown = rss_kb(r.pid) - before
    figures["never_reading"] = {"clients": 20, "pushed_mib": pushed[0] // (1 << 20),
                                "rss_growth_kb": grown}
    print(f"never-reading readers: backend pushed {pushed[0] >> 20} MiB, daemon grew "
          f"{grown} KiB", flush=True)
    # Bound: 20 relays x one 64 KiB chunk, and allocator slack. Under the thread sanitizer
    # every word the daemon touches also has shadow memory, four times its size: five times
    # the bound, which is still a small part of what holding the pushed bytes would take.
    bound = 20 * 64 + 4096
    if thread_sanitized(a.kavrik):
        bound *= 5
    check(grown < bound, "a reader that never reads: the daemon's memory is bounded")
    stop.set()
    for c in clients:
        c.close()
    check(r.stop() == 0, "never-reading daemon stops with 0")


def exhaustion(a, work, figures):
    """Descriptors: a soft limit below the hard one is raised; with a small hard limit the
    daemon starts no more loops than fit and serves every client; when descriptors run out
    it neither spins nor stays broken. (Only lowered limits: raising a hard limit needs a
    privilege that a container's root may not have.)"""
    rec = Recorder(answer=lambda c: c.sendall(b"hi"))
    port = free_port()
    cfg = os.path.join(work, "limits.json")
    with open(cfg, "w") as f:
        json.dump({"tunnels": [tunnel(port, rec.port)]}, f)
    d = Daemon(a.kavrik, cfg,
               preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
    d.wait_for("Start successfully.")
    connect(port).close()
    base = steady_fds(d.pid)
    clients = [connect(port) for _ in range(12)]
    served = sum(1 for c in clients if c.recv(2) == b"hi")
    check(served == 12, f"12 concurrent clients under a limit of 64: {served} served")
    if sanitized(a.kavrik):
        for c in clients:
            c.close()
    else:
        exhaust(d, port, clients, base, figures)
    check(d.stop() == 0, "exhausted daemon stops with 0")
    raised_limit(a, cfg)


def exhaust(d, port, clients, base, figures):
    # Hold relays until nothing is left: each costs two descriptors.
    more = [connect(port) for _ in range(40)]
    time.sleep(0.5)
    held = fds(d.pid)
    cpu0 = cpu_seconds(d.pid)
    time.sleep(2)
    spent = cpu_seconds(d.pid) - cpu0
    figures["exhaustion"] = {"limit": 64, "held_fds": held, "cpu_s_in_2s": round(spent, 3)}
    check(held >= 60, f"descriptors exhausted ({held} of 64 held)")
    check(spent < 0.5, f"descriptors exhausted: no spin ({spent:.2f} s CPU in 2 s)")
    for c in clients:
        c.close()
    # Each waiting client is either served or, when its backend could not be dialled for want
    # of a descriptor, closed at once; none is left hanging.
    resolved = 0
    for c in more:
        c.settimeout(20)
        try:
            c.recv(2)
            resolved += 1
        except ConnectionResetError:
            resolved += 1
        except socket.timeout:
            pass
        c.close()
    check(resolved == 40, f"every waiting client served or closed: {resolved} of 40")
    settle(d.pid, base)
    again = [connect(port) for _ in range(12)]
    served = sum(1 for c in again if c.recv(2) == b"hi")
    for c in again:
        c.close()
    check(served == 12, f"served again once descriptors are free: {served} of 12")


def raised_limit(a, cfg):
    """A soft limit below the hard one is raised at start."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    d = Daemon(a.kavrik, cfg,
               preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard)))
    d.wait_for("Start successfully.")
    soft, _ = resource.prlimit(d.pid, resource.RLIMIT_NOFILE)
    check(soft == hard, f"soft descriptor limit raised to the hard one ({soft}/{hard})")
    check(d.stop() == 0, "stops with 0")


def memory_after_tls_load(a, cert, work, figures, n):
    """n TLS relays at once through one TLS->plain tunnel: the daemon's memory idle, at the
    peak and once it has gone quiet again."""
    p = subprocess.Popen([a.tool, "run", cert[0], cert[1], str(n), str(n), "3"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    plain, _ = map(int, p.stdout.readline().split()[1:])
    port = free_port()
    cfg = os.path.join(work, "memory.json")
    with open(cfg, "w") as f:
        json.dump({"tunnels": [tunnel(port, plain, cert)]}, f)
    d = Daemon(a.kavrik, cfg)
    d.wait_for("Start successfully.")
    connect(port).close()
    idle = quiet_rss(d.pid, 3)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(d.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    p.stdin.write(f"0 {port} 0 0\n")
    p.stdin.flush()
    out = p.stdout.read()
    check(p.wait() == 0, f"{n} TLS relays at once: every byte right")
    done.set()
    sampler.join()
    after = quiet_rss(d.pid, 6)
    figures["tls_memory"] = {"relays": n, "idle_rss_kb": idle, "peak_rss_kb": peak[0],
                             "after_rss_kb": after}
    print(out.splitlines()[0])
    print(f"{n} TLS relays: RSS KiB idle {idle} peak {peak[0]} after {after}", flush=True)
    if not sanitizer_allocator(a.kavrik):
        check(after - idle <= (peak[0] - idle) / 2, f"{n} TLS relays: memory given back")
    check(d.stop() == 0, "stops with 0")


def echo(c):
    while True:
        data = c.recv(65536)
        if not data:
            return
        c.sendall(data)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def scrape(port):
    """The metrics endpoint's text."""
    with connect(port) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\nHost: kavrik\r\n\r\n")
        reply = b""
        while chunk := c.recv(65536):
            reply += chunk
    return reply.split(b"\r\n\r\n", 1)[1].decode()


def metric(text, name, tunnel):
    """The sum of a metric's values for one tunnel (over every reason, for the counters that
    have one)."""
    found = re.findall(rf'^{name}{{tunnel="{tunnel}",[^}}]*}} (\d+)$', text, re.M)
    return sum(int(v) for v in found) if found else None


def sessions(port, rounds, got, stop=None):
    """One client: a TLS session begun, then resumed on each next connection (the latest
    session offered each time), every connection echoing a few bytes through the tunnel.
    Appends (round, resumed, echoed) to got; runs rounds rounds, or until stop is set."""
    ctx = client_ctx()
    session = None
    i = 0
    while (stop is None and i < rounds) or (stop is not None and not stop.is_set()):
        try:
            with ctx.wrap_socket(connect(port), server_hostname="localhost",
                                 session=session) as s:
                payload = os.urandom(64)
                s.sendall(payload)
                # A TLS 1.3 ticket comes in before the echo, so the session then holds it.
                echoed = recv_exact(s, len(payload)) == payload
                got.append((i, s.session_reused, echoed))
                session = s.session
        except OSError as e:
            print(f"session client on {port}: {e!r}", flush=True)
            got.append((i, False, False))
            return
        i += 1


def resumption(ports, label, clients=4, rounds=8):
    """clients clients at once on each listener of ports (name -> port), each beginning one
    session and resuming it rounds - 1 times: every resumption is taken, on whichever event
    loop accepted the connection, and every echo is right."""
    got = {name: [] for name in ports}
    threads = [threading.Thread(target=sessions, args=(port, rounds, got[name]))
               for name, port in ports.items() for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, rows in got.items():
        resumed = sum(1 for i, r, _ in rows if i > 0 and r)
        check(len(rows) == clients * rounds and all(e for _, _, e in rows),
              f"{label}: {name}: {len(rows)} connections, every echo right")
        check(all(r == (i > 0) for i, r, _ in rows),
              f"{label}: {name}: {resumed} of {clients * (rounds - 1)} sessions resumed")


def listening_ports(pid):
    """The TCP ports on which the process itself has a listening socket."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def on_free_ports(a, path, config, names, tries=3):
    """Starts a daemon on the configuration config(ports) (written to path), ports naming a
    free port for each of names. A port that another process takes before the daemon binds it
    would leave its tunnel down, and its clients talking to a stranger: the daemon is then
    started again on other ports. Returns (daemon, ports)."""
    for _ in range(tries):
        ports = {name: free_port() for name in names}
        with open(path, "w") as f:
            json.dump(config(ports), f, indent=2)
        d = Daemon(a.kavrik, path)
        d.wait_for("Start successfully.")
        deadline = time.monotonic() + 30
        while (d.count("Failed to start") == 0 and time.monotonic() < deadline
               and not set(ports.values()) <= listening_ports(d.pid)):
            time.sleep(0.01)
        if set(ports.values()) <= listening_ports(d.pid):
            return d, ports
        print("a port was taken meanwhile; once more on other ports", flush=True)
        d.stop()
    raise AssertionError(f"no free ports for {path}: {d.err[-2000:]!r}")


def reload_under_load(a, cert, work, figures, count, conc):
    """SIGHUP after SIGHUP while the load tool runs through a TLS->plain tunnel with a
    connection limit, which every event loop's accept loop shares, and through a TLS->TLS
    tunnel; the connections are logged, the metrics scraped all along, and more TLS clients
    resume their sessions meanwhile on two other listeners: by session ID, from the cache the
    loops share (TLS 1.2 without tickets), and by ticket (TLS 1.3). Every byte stays right,
    every SIGHUP is answered, the limit holds, the counters and the log add up, and sessions
    resume on whichever loop takes the next connection, before the reloads and after them."""
    limit = 8
    p = subprocess.Popen([a.tool, "run", cert[0], cert[1], str(count), str(conc), "11"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    plain, tls = map(int, p.stdout.readline().split()[1:])
    be = Recorder(answer=echo)
    log = os.path.join(work, "reload.log")

    def config(port):
        limited = tunnel(port["limited"], plain, cert)
        limited["listen"]["max-connections"] = limit
        ids = tunnel(port["ids"], be.port, cert)
        ids["listen"]["custom"] = "maxVersion: tls1.2; SessionTicketsDisabled: true"
        return {"log": log, "metrics": {"address": "127.0.0.1", "port": port["metrics"]},
                "tunnels": [limited, tunnel(port["tls"], tls, cert, tls_out=True), ids,
                            tunnel(port["tickets"], be.port, cert)]}

    d, port = on_free_ports(a, os.path.join(work, "reload.json"), config,
                            ("limited", "tls", "ids", "tickets", "metrics"))
    for name in ("limited", "tls", "ids", "tickets"):
        connect(port[name]).close()
    idle = steady_fds(d.pid)
    listeners = {"session IDs": port["ids"], "tickets": port["tickets"]}
    resumption(listeners, "sessions before the reloads")

    stop = threading.Event()
    hups = {"sent": 0, "under_load": 0}
    peak = {"active": 0, "scrapes": 0}
    during = {name: [] for name in listeners}

    def reloads():
        while not stop.is_set():
            loaded = p.poll() is None
            d.proc.send_signal(signal.SIGHUP)
            hups["sent"] += 1
            hups["under_load"] += 1 if loaded else 0
            if not d.wait_count("Configuration reloaded.", hups["sent"]):
                return
            time.sleep(0.05)  # room for the loops between two rebuilds of every context

    def scrapes():
        while not stop.is_set():
            try:
                text = scrape(port["metrics"])
            except OSError as e:
                print(f"metrics: {e!r}", flush=True)
                return
            active = metric(text, "kavrik_connections_active", 0)
            peak["active"] = max(peak["active"], active or 0)
            peak["scrapes"] += 1
            time.sleep(0.01)

    helpers = [threading.Thread(target=reloads), threading.Thread(target=scrapes)]
    helpers += [threading.Thread(target=sessions, args=(listeners[name], 0, during[name], stop))
                for name in listeners for _ in range(2)]
    p.stdin.write(f"0 {port['limited']} 0 {port['tls']}\n")
    p.stdin.flush()
    for t in helpers:  # from here until the tool ends, it is under load
        t.start()
    out = p.stdout.read()
    rc = p.wait()
    stop.set()
    for t in helpers:
        t.join()
    print(out, end="", flush=True)
    check(rc == 0, "SIGHUPs under load: every byte right, only injected failures")
    check(hups["under_load"] > 0 and d.count("Configuration reloaded.") == hups["sent"],
          f"SIGHUPs under load: {hups['sent']} sent ({hups['under_load']} while the load ran), "
          f"{d.count('Configuration reloaded.')} answered")
    check(d.count("Failed to reload") == 0, "SIGHUPs under load: every tunnel reloaded")
    check(0 < peak["active"] <= limit,
          f"connection limit {limit} across the event loops: at most {peak['active']} active "
          f"in {peak['scrapes']} scrapes")
    for name, rows in during.items():
        check(bool(rows) and all(e for _, _, e in rows),
              f"SIGHUPs under load: {name}: {len(rows)} connections, every echo right, "
              f"{sum(1 for _, r, _ in rows if r)} resumed")
    resumption(listeners, "sessions after the reloads")

    check(settle(d.pid, idle) <= idle, "SIGHUPs under load: descriptors back at idle")
    # A connection is counted as ended just after its sockets close.
    deadline = time.monotonic() + 30
    while True:
        text = scrape(port["metrics"])
        accepted = metric(text, "kavrik_connections_accepted_total", 0)
        ended = metric(text, "kavrik_connections_ended_total", 0)
        if accepted == ended or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    # The tool's connections and the probe.
    check(accepted == ended == count + 1 and metric(text, "kavrik_connections_active", 0) == 0,
          f"limited tunnel's counters: {accepted} accepted, {ended} ended of {count + 1}")
    figures["reload_under_load"] = {"connections": count, "limit": limit,
                                    "sighups": hups["sent"], "peak_active": peak["active"],
                                    "resumed_during": {n: sum(1 for _, r, _ in rows if r)
                                                       for n, rows in during.items()}}
    check(d.stop() == 0, "SIGHUPs under load: stop signal ends the daemon with 0")
    with open(log) as f:
        lines = sum(1 for line in f if line.split(" ", 2)[1:2] == ["tunnel=0"])
    check(lines == count + 1, f"limited tunnel's log: {lines} lines of {count + 1}")


def tool_totals(out):
    """The failed and wrong counts of the load tool's report lines, summed."""
    failed = sum(int(m) for m in re.findall(r" failed (\d+) wrong", out))
    wrong = sum(int(m) for m in re.findall(r" wrong (\d+)", out))
    return failed, wrong


def zero_downtime(a, cert, work, figures, reloads, count, conc=20):
    """A bounded client loop (count connections, at most conc at once) through a plain and a
    TLS endpoint that every reload keeps, while reloads come one after another: each SIGHUP
    only once the previous one's "Configuration reloaded." line has come (lines counted, not
    signals). Each reload changes the file: the kept endpoints' limit and idle time-out, a
    tunnel removed and another added. Every connection is byte-checked by the load tool: none
    may be refused, cut or wrong."""
    p = subprocess.Popen([a.tool, "run", cert[0], cert[1], str(count), str(conc), "21"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    plain, tls = map(int, p.stdout.readline().split()[1:])
    be = Recorder(answer=echo)
    path = os.path.join(work, "zero.json")

    def config(port, turn=0):
        kept_plain, kept_tls = tunnel(port["plain"], plain), tunnel(port["tls"], plain, cert)
        for t in (kept_plain, kept_tls):
            t["listen"]["max-connections"] = 2 * conc + turn % 2
            t["idle-timeout"] = 300 + turn % 2
        other = tunnel(port["a"] if turn % 2 else port["b"], be.port)
        return {"tunnels": [kept_plain, kept_tls, other]}

    d, port = on_free_ports(a, path, config, ("plain", "tls", "b"))
    port["a"] = free_port()  # the tunnel that every other reload adds
    done = {"reloads": 0, "under_load": 0}

    def storm():
        for turn in range(1, reloads + 1):
            with open(path + ".tmp", "w") as f:
                json.dump(config(port, turn), f, indent=2)
            os.replace(path + ".tmp", path)
            loaded = p.poll() is None
            d.proc.send_signal(signal.SIGHUP)
            if not d.wait_count("Configuration reloaded.", turn):
                return
            done["reloads"] += 1
            done["under_load"] += 1 if loaded and p.poll() is None else 0

    helper = threading.Thread(target=storm)
    p.stdin.write(f"{port['plain']} {port['tls']} 0 0\n")
    p.stdin.flush()
    helper.start()
    out = p.stdout.read()
    rc = p.wait()
    helper.join()
    print(out, end="", flush=True)
    failed, wrong = tool_totals(out)
    check(rc == 0 and failed == 0 and wrong == 0,
          f"zero downtime: {count * 2} connections, {failed} refused or cut, {wrong} wrong")
    check(done["reloads"] == reloads and d.count("Failed to reload") == 0,
          f"zero downtime: {done['reloads']} of {reloads} reloads answered")
    check(done["under_load"] == reloads,
          f"zero downtime: {done['under_load']} reloads while the clients ran")
    figures["zero_downtime"] = {"connections": count * 2, "concurrency": conc,
                                "reloads": done["reloads"], "under_load": done["under_load"],
                                "refused_or_cut": failed, "wrong": wrong}
    check(d.stop() == 0, "zero downtime: stop signal ends the daemon with 0")


def stop_under_load(a, cert, work):
    """SIGTERM, SIGINT and SIGQUIT in the middle of load end the daemon with 0; the first two
    at once, the last after a drain, in which every event loop closes its listeners while
    its relays run on."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        drains = sig == signal.SIGQUIT
        p = subprocess.Popen([a.tool, "run", cert[0], cert[1], "100000", "200", "7"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        plain, tls = map(int, p.stdout.readline().split()[1:])
        ports = [free_port() for _ in range(2)]
        cfg = os.path.join(work, "stop.json")
        log = os.path.join(work, f"stop-{sig}.log")
        with open(cfg, "w") as f:
            json.dump({"log": log, "drain-timeout": 10 if drains else 0,
                       "tunnels": [tunnel(ports[0], plain),
                                   tunnel(ports[1], tls, cert, tls_out=True)]}, f)
        d = Daemon(a.kavrik, cfg)
        d.wait_for("Start successfully.")
        for port in ports:
            connect(port).close()
        p.stdin.write(f"{ports[0]} 0 0 {ports[1]}\n")
        p.stdin.flush()
        # Under load once a good number of connections went through.
        deadline = time.monotonic() + 10
        loaded = False
        while not loaded and time.monotonic() < deadline:
            loaded = fds(d.pid) >= 100
            time.sleep(0.01)
        name = signal.Signals(sig).name
        check(d.stop(sig) == 0, f"{name} under load: exit code 0")
        # A stop without a drain writes the line of every connection still running, from the
        # list of live connections that every event loop joins and leaves meanwhile.
        with open(log) as f:
            stopped = sum(1 for line in f if line.endswith(" reason=stop\n"))
        if loaded and not drains:
            check(stopped > 0, f"{name} under load: {stopped} running connections logged")
        p.kill()
        p.wait()


if __name__ == "__main__":
    sys.exit(main())
