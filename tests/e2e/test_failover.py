"""Several backends per tunnel (`connect.alternates`): round robin and priority order over
labelled Python backends, the passive marks and their expiry, a backend that times out, a TLS
backend whose certificate does not verify, every backend down, and their warnings, log lines
and metrics."""
import os
import re
import select
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import (BIN, Backend, connect, free_port, recv_all, reload, run, start_daemon,
                      write_config)
from test_ops import scrape
from test_tls import Pki, link_pki, server_ctx


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


class Labelled:
    """A backend on 127.0.0.1:port that answers every connection with its label and closes; it
    can be stopped (its port then refuses) and started again on the same port."""

    def __init__(self, label, port=None):
        self.label = label.encode()
        self.port = port or free_port()
        self.count = 0
        self.sock = None
        self.start()

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        self.sock = s
        threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.count += 1
            with conn:
                conn.sendall(self.label)

    def stop(self):
        # shutdown wakes the accepting thread; a close alone would leave it waiting.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


@pytest.fixture
def backends():
    made = []

    def make(*labels, ports=()):
        got = [Labelled(label, port) for label, port in zip(labels, [*ports, *[None] * 9])]
        made.extend(got)
        return got

    yield make
    for b in made:
        b.stop()


def name_of(lport, first):
    return f"<127.0.0.1:{lport} -> 127.0.0.1:{first}>"


def failover_tunnel(ports, **connect_extra):
    lport = free_port()
    ct = {"address": "127.0.0.1", "port": ports[0], "timeout": 5,
          "alternates": [{"address": "127.0.0.1", "port": p} for p in ports[1:]]}
    ct.update(connect_extra)
    return {"listen": {"address": "127.0.0.1", "port": lport}, "connect": ct}


def start(daemons, tmp_path, tunnel, **top):
    cfg = {"log": "-", **top, "tunnels": [tunnel]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg)


def fetch(port):
    """One client: what the backend answered (b"" when the tunnel closed it)."""
    with connect(port) as c:
        return recv_all(c)


def log_lines(d, count):
    """The first count connection log lines, once they are written."""
    deadline = time.monotonic() + 20
    while True:
        lines = [l for l in d.err.decode().splitlines() if l.startswith("time=")]
        if len(lines) >= count:
            return lines[:count]
        assert time.monotonic() < deadline, d.err
        d._pump(0.2)


def warnings(d, name, want):
    """How many dial warnings name has, once want of them have come (or the deadline passed):
    the status lines reach standard error on a thread of their own, after the log's."""
    line = f"WARNING: Failed to dial to backend server: {name}.".encode()
    deadline = time.monotonic() + 20
    while d.err.count(line) < want and time.monotonic() < deadline:
        d._pump(0.1)
    return d.err.count(line)


def test_round_robin_spreads_and_a_stopped_backend_share_moves(daemons, tmp_path, backends):
    a, b, c = backends("A", "B", "C")
    mport = free_port()
    t = failover_tunnel([a.port, b.port, c.port], failover="rr", **{"fail-timeout": 600})
    lport = t["listen"]["port"]
    d = start(daemons, tmp_path, t, metrics={"port": mport})
    got = [fetch(lport) for _ in range(30)]
    assert {x: got.count(x) for x in (b"A", b"B", b"C")} == {b"A": 10, b"B": 10, b"C": 10}
    body = scrape(mport)[1].decode()
    assert [(metric(body, "kavrik_backend_up", be.port),
             metric(body, "kavrik_backend_dial_failures_total", be.port))
            for be in (a, b, c)] == [(1, 0)] * 3
    lines = log_lines(d, 30)
    assert all(" attempts=1 " in l for l in lines), lines
    for label, be in ((b"A", a), (b"B", b), (b"C", c)):
        assert sum(f" backend=127.0.0.1:{be.port} " in l for l in lines) == 10
    b.stop()
    got = [fetch(lport) for _ in range(30)]
    # No client failed; the stopped backend's share went to the others.
    assert b"" not in got and b"B" not in got and len(got) == 30
    assert got.count(b"A") + got.count(b"C") == 30
    d.wait_for(f"WARNING: Failed to dial to backend server: {name_of(lport, a.port)}.\n"
               f"         Error: dial tcp 127.0.0.1:{b.port}: connect: Connection refused.")
    assert warnings(d, name_of(lport, a.port), 1) == 1
    lines = log_lines(d, 60)[30:]
    assert sum(" attempts=2 " in l for l in lines) == 1, lines
    # Marked, it was tried once only.
    body = scrape(mport)[1].decode()
    assert [(metric(body, "kavrik_backend_up", be.port),
             metric(body, "kavrik_backend_dial_failures_total", be.port))
            for be in (a, b, c)] == [(1, 0), (0, 1), (1, 0)]


def metric(text, name, port):
    m = re.search(rf'^{name}{{tunnel="0",name="[^"]*",backend="127.0.0.1:{port}"}} (\d+)$',
                  text, re.M)
    return int(m.group(1)) if m else None


def test_prio_stays_on_the_first_fails_over_and_comes_back(daemons, tmp_path, backends):
    a, b, c = backends("A", "B", "C")
    mport = free_port()
    t = failover_tunnel([a.port, b.port, c.port], **{"fail-timeout": 1})
    lport = t["listen"]["port"]
    d = start(daemons, tmp_path, t, metrics={"port": mport})
    assert [fetch(lport) for _ in range(5)] == [b"A"] * 5
    a.stop()
    assert [fetch(lport) for _ in range(5)] == [b"B"] * 5
    assert c.count == 0
    lines = log_lines(d, 10)
    assert all(f" backend=127.0.0.1:{a.port} attempts=1 " in l for l in lines[:5]), lines
    # A relay's line is written when both its sides have ended, which may come after the next
    # client's: the five after the stop in any order, the first of them with two attempts.
    after = sorted(re.search(r" backend=(\S+) attempts=(\d) ", l).groups() for l in lines[5:])
    assert after == [(f"127.0.0.1:{b.port}", "1")] * 4 + [(f"127.0.0.1:{b.port}", "2")], lines
    a.start()
    # Once its mark has expired, the first backend is tried first again.
    deadline = time.monotonic() + 20
    while fetch(lport) != b"A":
        assert time.monotonic() < deadline, d.err
        threading.Event().wait(0.05)
    assert fetch(lport) == b"A"
    assert metric(scrape(mport)[1].decode(), "kavrik_backend_up", a.port) == 1


def test_a_reload_keeps_the_marks_while_the_backends_stay_the_same(daemons, tmp_path, backends):
    a, b, c = backends("A", "B", "C")
    t = failover_tunnel([a.port, b.port], **{"fail-timeout": 600})
    lport = t["listen"]["port"]
    path = tmp_path / "kavrik.json"
    d = start(daemons, tmp_path, t)
    a.stop()
    assert fetch(lport) == b"B"  # A fails and is marked for ten minutes
    t["connect"]["timeout"] = 4  # the same backends: the mark stays
    write_config(path, {"log": "-", "tunnels": [t]})
    reload(d)
    assert fetch(lport) == b"B"
    t["connect"]["alternates"].append({"address": "127.0.0.1", "port": c.port})
    write_config(path, {"log": "-", "tunnels": [t]})
    reload(d, times=2)  # other backends: the marks start anew, A is tried first again
    assert fetch(lport) == b"B"
    lines = log_lines(d, 3)
    # Two dials that met A (the first, and the one after the marks started anew), one that
    # skipped it; a relay's line may come after the next one's.
    assert sorted(re.search(r" attempts=(\d) ", l).group(1) for l in lines) == ["1", "2", "2"], lines
    assert warnings(d, name_of(lport, a.port), 2) == 2


def fill_backlog(sock):
    """Connects to sock (listening with a backlog of 0) until the kernel drops further SYNs:
    until a non-blocking connect is still pending when the one before it has completed. Returns
    the connections that hold the queue."""
    held = []
    port = sock.getsockname()[1]
    while True:
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        # On loopback a connection the queue takes completes at once; one it drops stays
        # pending (its SYN is retried after a second).
        _, writable, _ = select.select([], [c], [], 0.5)
        if not writable:
            c.close()
            return held
        held.append(c)
        assert len(held) < 64, "the listen queue never filled"


def test_a_backend_that_times_out_fails_over_once_then_is_skipped(daemons, tmp_path, backends):
    slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    slow.bind(("127.0.0.1", 0))
    slow.listen(0)
    held = fill_backlog(slow)
    try:
        (b,) = backends("B")
        sport = slow.getsockname()[1]
        t = failover_tunnel([sport, b.port], timeout=1)
        lport = t["listen"]["port"]
        d = start(daemons, tmp_path, t)
        assert fetch(lport) == b"B"
        d.wait_for(f"WARNING: Failed to dial to backend server: {name_of(lport, sport)}.\n"
                   f"         Error: dial tcp 127.0.0.1:{sport}: i/o timeout.")
        assert fetch(lport) == b"B"
        # The first connection (the one that met the time-out, as the warning above shows)
        # tried both, the second went to B at once; a relay's line may come after the next one's.
        lines = log_lines(d, 2)
        assert all(f" backend=127.0.0.1:{b.port} " in l for l in lines), lines
        assert sorted(re.search(r" attempts=(\d) ", l).group(1) for l in lines) == ["1", "2"], lines
    finally:
        for c in held:
            c.close()
        slow.close()


@pytest.mark.parametrize("first, tunnel_name, alternate_name", [
    # A certificate from no trusted issuer.
    (("rogue.pem", "rogue.key"), "localhost", None),
    # A trusted certificate for another name; the alternate is verified against its own.
    (("server-chain.pem", "server.key"), "elsewhere.test", "localhost"),
])
def test_a_tls_backend_with_a_wrong_certificate_fails_over(daemons, pki, tmp_path, first,
                                                           tunnel_name, alternate_name):
    def label(text):
        return lambda conn: conn.sendall(text)

    bad = Backend(label(b"bad"), tls=server_ctx(pki, *first))
    good = Backend(label(b"good"), tls=server_ctx(pki))
    try:
        link_pki(pki, tmp_path)
        t = failover_tunnel([bad.port, good.port], tls=True, ca=["ca.pem"],
                            **{"server-name": tunnel_name})
        if alternate_name:
            t["connect"]["alternates"][0]["server-name"] = alternate_name
        lport = t["listen"]["port"]
        d = start(daemons, tmp_path, t)
        assert fetch(lport) == b"good"
        d.wait_for(f"WARNING: Failed to dial to backend server: {name_of(lport, bad.port)}.\n"
                   "         Error: ")
        assert "certificate verify failed" in d.err.decode()
        assert f" backend=127.0.0.1:{good.port} attempts=2 " in log_lines(d, 1)[0]
        assert d.err.decode().count("WARNING:") == 1, d.err
    finally:
        bad.close()
        good.close()


def test_every_backend_down_closes_the_client_and_serves_on(daemons, tmp_path, backends):
    ports = [free_port(), free_port()]  # held, not listening: both refuse
    t = failover_tunnel(ports, failover="rr")
    lport = t["listen"]["port"]
    d = start(daemons, tmp_path, t)
    name = name_of(lport, ports[0])
    for _ in range(3):
        assert fetch(lport) == b""
    d.wait_for(f"WARNING: Failed to dial to backend server: {name}.\n"
               "         Error: every backend failed, the last with: dial tcp ")
    lines = log_lines(d, 3)
    assert all(" attempts=2 " in l and " reason=\"dial:every backend failed" in l
               for l in lines), lines
    # One warning per backend for its window, and one more for each client.
    assert warnings(d, name, 2 + 3) == 2 + 3
    backends("C", ports=[ports[1]])
    assert fetch(lport) == b"C"
    assert d.proc.poll() is None


def test_a_backend_that_closes_at_once_is_no_failure(daemons, tmp_path):
    closing = Backend(lambda conn: None)
    (b,) = [Labelled("B")]
    try:
        t = failover_tunnel([closing.port, b.port])
        lport = t["listen"]["port"]
        d = start(daemons, tmp_path, t)
        assert fetch(lport) == b""
        assert fetch(lport) == b""
        assert b.count == 0
        assert "Failed to dial" not in d.err.decode()
    finally:
        closing.close()
        b.stop()


def test_alternates_on_unix_sockets_and_the_display(daemons, tmp_path):
    sock = tmp_path / "s"
    sock.mkdir()
    path = str(sock / "b.sock")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(8)

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"unix")

    threading.Thread(target=serve, daemon=True).start()
    try:
        dead = free_port()
        lport = free_port()
        t = {"listen": {"address": "127.0.0.1", "port": lport},
             "connect": {"address": "127.0.0.1", "port": dead,
                         "alternates": [{"unix": "s/b.sock"}], "failover": "prio"}}
        cfg_path = write_config(tmp_path / "kavrik.json", {"log": "-", "tunnels": [t]})
        shown = run(["--mono", "--showcfg", "--config", cfg_path]).stdout.decode()
        assert ('                "custom": "",\n'
                '                "alternates": [\n'
                '                    {\n'
                '                        "address": "",\n'
                '                        "port": 0,\n'
                '                        "unix": "s/b.sock"\n'
                '                    }\n'
                '                ],\n'
                '                "failover": "prio"\n'
                '            }\n') in shown, shown
        d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg_path],
                         {"tunnels": [t]})
        assert fetch(lport) == b"unix"
        assert f" backend=unix:{path} attempts=2 " in log_lines(d, 1)[0]
    finally:
        srv.close()


@pytest.mark.parametrize("connect_extra, cause", [
    ({"failover": "random"}, "invalid failover \"random\" (prio or rr)"),
    ({"failover": "rr", "tls": True, "server-name": "",
      "alternates": [{"unix": "/nowhere.sock"}]},
     "alternate 1 (unix:/nowhere.sock) is a TLS backend on a UNIX socket with no host name: "
     "server-name is required unless server-verify is skip"),
])
def test_invalid_failover_settings_end_the_start(tmp_path, connect_extra, cause):
    lport = free_port()
    ct = {"address": "127.0.0.1", "port": 9, **connect_extra}
    path = write_config(tmp_path / "k.json",
                        {"tunnels": [{"listen": {"address": "127.0.0.1", "port": lport},
                                      "connect": ct}]})
    check = os.environ.get("KAVRIK_CHECK_BIN") or os.path.join(os.path.dirname(BIN), "kavrik-check")
    for r in (run(["--foreground", "--mono", "--config", path]),
              subprocess.run([check, "--mono", "--config", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)):
        assert r.returncode == 2, r.stderr
        assert (f"ABORTED: Tunnel <127.0.0.1:{lport} -> 127.0.0.1:9> connect settings is "
                f"invalid.\n         Error: {cause}.") in r.stderr.decode()
