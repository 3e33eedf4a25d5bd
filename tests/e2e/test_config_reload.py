"""SIGHUP reloads the whole configuration file, end to end with real clients: tunnels matched
with the running ones by listen endpoint (kept ones keep their listening socket, removed ones
close while their relays go on, new ones open), a failed reload that changes nothing, the
certificates-only reload when the file cannot be opened, the settings a running process keeps,
the reload metrics, and SIGUSR1, which opens the connection log again and reads nothing else."""
import os
import shutil
import signal
import socket
import threading
import time

import pytest

from conftest import (Backend, connect, copy_keys, echo, free_port, recv_exact, start_daemon,
                      wait_listening, write_config)
from test_ops import scrape
from test_tls import Pki, client_ctx, fails, tls_connect

OK = b"SUCCESS: Configuration reloaded.\n"
FAILED = b"WARNING: Failed to reload configuration file: "
CERTIFICATES = b"SUCCESS: Certificates reloaded.\n"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def plain(port, backend):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend}}


def tls(port, backend, cert="server-chain.pem", key="server.key", **listen):
    t = plain(port, backend)
    t["listen"].update({"certs": [{"cert": cert, "key": key}], **listen})
    return t


def name(t):
    lt, ct = t["listen"], t["connect"]
    return f"<{lt['address']}:{lt['port']} -> {ct['address']}:{ct['port']}>"


def listener_inode(port):
    """The inode of the socket listening on 127.0.0.1:port, or None."""
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                return cols[9]
    return None


def listen_backlog(port):
    """How many connections wait in the backlog of the socket listening on port."""
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                return int(cols[4].split(":")[1], 16)
    return None


def echoes(s, payload=b"through"):
    s.sendall(payload)
    return recv_exact(s, len(payload)) == payload


def big_echo(s, size=1 << 20):
    """Sends size bytes of a pattern and reads them all back while sending."""
    data = bytes(i * 7 % 251 for i in range(size))
    sender = threading.Thread(target=s.sendall, args=(data,))
    sender.start()
    got = recv_exact(s, size)
    sender.join()
    return got == data


def refused(port):
    try:
        connect(port).close()
    except ConnectionRefusedError:
        return True
    return False


class Live:
    """A foreground daemon on a configuration file the test rewrites before each SIGHUP."""

    def __init__(self, daemons, tmp_path, cfg, **popen):
        self.dir = tmp_path
        self.path = tmp_path / "kavrik.json"
        write_config(self.path, cfg)
        self.d = start_daemon(daemons, ["--foreground", "--mono", "--config", str(self.path)],
                              cfg, **popen)

    def reload(self, cfg=None, want=OK):
        """Writes cfg (a dict, or a text) and sends SIGHUP; waits for the reload's success or
        failure line, checks it is want, and returns what the daemon wrote meanwhile."""
        if cfg is not None:
            write_config(self.path, cfg)
        before = len(self.d.err)
        counts = self.d.err.count(OK), self.d.err.count(FAILED)
        self.d.proc.send_signal(signal.SIGHUP)
        while (self.d.err.count(OK), self.d.err.count(FAILED)) == counts:
            assert self.d.proc.poll() is None, self.d.err
            self.d._pump(0.5)
        said = self.d.err[before:]
        assert want in said, said
        return said

    def serving(self, ports):
        wait_listening(self.d.proc, ports)


def test_tunnels_added_removed_and_rerouted(daemons, tmp_path):
    """Kept endpoints keep their listening socket; a removed one closes while its relay goes
    on byte-exact; a new one serves; a changed backend takes the new connections while an old
    relay stays on the old backend."""
    old_be, new_be = Backend(echo), Backend(echo)
    kept, gone, added = free_port(), free_port(), free_port()
    live = Live(daemons, tmp_path, {"tunnels": [plain(kept, old_be.port),
                                                plain(gone, old_be.port)]})
    socket_before = listener_inode(kept)
    on_kept = connect(kept)
    on_gone = connect(gone)
    assert echoes(on_kept) and echoes(on_gone)
    assert old_be.count == 2

    said = live.reload({"tunnels": [plain(added, old_be.port), plain(kept, new_be.port)]})
    assert b"WARNING" not in said
    live.serving([added, kept])
    assert listener_inode(kept) == socket_before
    assert refused(gone)
    # The relays accepted before go on where they started.
    assert big_echo(on_gone) and big_echo(on_kept)
    with connect(kept) as c:
        assert echoes(c)
    assert new_be.count == 1 and old_be.count == 2
    with connect(added) as c:
        assert echoes(c)
    assert old_be.count == 3
    on_gone.close()
    on_kept.close()
    assert live.d.stop() == 0


def test_certificates_client_auth_and_plain_to_tls(daemons, pki, tmp_path):
    """New certificates and a client-auth policy together on a TLS endpoint, and a plain
    endpoint that turns to TLS: new clients meet the new record, old ones go on."""
    for f in ("server-chain.pem", "server.key", "server-rsa-chain.pem", "server-rsa.key",
              "ca.pem"):
        shutil.copyfile(pki.path(f), tmp_path / f)
    be = Backend(echo)
    secured, turned = free_port(), free_port()
    live = Live(daemons, tmp_path, {"tunnels": [tls(secured, be.port), plain(turned, be.port)]})
    old_tls = tls_connect(secured, client_ctx(pki))
    old_plain = connect(turned)
    assert echoes(old_tls) and echoes(old_plain)
    socket_before = listener_inode(turned)

    live.reload({"tunnels": [
        tls(secured, be.port, "server-rsa-chain.pem", "server-rsa.key",
            **{"client-auth": "required", "ca": ["ca.pem"]}),
        tls(turned, be.port)]})
    assert fails(secured, client_ctx(pki))
    with tls_connect(secured, client_ctx(pki, "client-chain.pem", "client.key")) as s:
        assert echoes(s)
        assert dict(x[0] for x in s.getpeercert()["subject"])["commonName"] == "server-rsa"
    with tls_connect(turned, client_ctx(pki)) as s:
        assert echoes(s)
    assert listener_inode(turned) == socket_before
    assert echoes(old_tls, b"old tls") and echoes(old_plain, b"old plain")
    old_tls.close()
    old_plain.close()


def broken_cases(tmp_path, busy):
    """Each a (configuration to reload, lines the failure shows) pair; the configuration keeps
    tunnel 0 of the running one and adds something that cannot start."""
    def with_new(t):
        return lambda kept: {"tunnels": [kept, t]}

    new = free_port()
    sealed = tls(new, 1, "sealed.pem", "sealed.key")
    missing = tls(new, 1, "missing.pem", "sealed.key")
    custom = tls(new, 1, "sealed.pem", "plain.key", custom="minVersion: tls9")
    taken = plain(busy, 1)
    return new, {
        "syntax error": (lambda kept: '{"tunnels": [' + str(kept),
                         [b"Error: Failed to read configuration file: "]),
        "invalid custom setting": (with_new(custom),
                                   [f"Error: Tunnel {name(custom)} listen settings is "
                                    "invalid".encode()]),
        "missing certificate": (with_new(missing),
                                [f"WARNING: Failed to read server certificate file: {tmp_path}/"
                                 "missing.pem.\n".encode(),
                                 b"Error: Failed read certiticate or private key files.\n"]),
        "port taken": (with_new(taken),
                       [f"Error: Failed to start tunnel: {name(taken)}: listen tcp "
                        f"127.0.0.1:{busy}: ".encode()]),
        "pass phrase unknown": (with_new(sealed),
                                [b"WARNING: Failed to load server certificate: sealed.pem.\n",
                                 b"Error: Failed read certiticate or private key files.\n"]),
        "strict": (lambda kept: {"strict": True, "tunnels": [kept, {**plain(new, 1), "x": 1}]},
                   [b"Error: Strict configuration: 1 warnings.\n"]),
    }


CASES = ["syntax error", "invalid custom setting", "missing certificate", "port taken",
         "pass phrase unknown", "strict"]


@pytest.mark.parametrize("case", CASES)
def test_failed_reload_changes_nothing(daemons, pki, tmp_path, case):
    shutil.copyfile(pki.path("server-rsa-chain.pem"), tmp_path / "sealed.pem")
    copy_keys(str(tmp_path), {"sealed.key": "rsa_aes256_right.pem", "plain.key": "rsa.pem"})
    busy = socket.create_server(("127.0.0.1", 0))
    be = Backend(echo)
    port = free_port()
    kept = plain(port, be.port)
    live = Live(daemons, tmp_path, {"tunnels": [kept]})
    socket_before = listener_inode(port)
    relay = connect(port)
    assert echoes(relay)
    new, cases = broken_cases(tmp_path, busy.getsockname()[1])
    make, lines = cases[case]
    changed = dict(kept, connect={"address": "127.0.0.1", "port": 1})
    said = live.reload(make(changed), want=FAILED)
    assert said.count(FAILED + f"{live.path}.\n".encode()) == 1, said
    for line in lines:
        assert line in said, said
    assert OK not in said and CERTIFICATES not in said
    # The running configuration is as it was: the old backend, the old socket, no new one.
    assert listener_inode(port) == socket_before and listener_inode(new) is None
    with connect(port) as c:
        assert echoes(c)
    assert be.count == 2
    assert echoes(relay)
    relay.close()
    busy.close()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file whatever its mode")
@pytest.mark.parametrize("how", ["removed", "unreadable"])
def test_file_that_cannot_be_opened_reloads_the_certificates(daemons, pki, tmp_path, how):
    _unopenable(daemons, pki, tmp_path, how)


def test_removed_file_reloads_the_certificates(daemons, pki, tmp_path):
    _unopenable(daemons, pki, tmp_path, "removed")


def _unopenable(daemons, pki, tmp_path, how):
    shutil.copyfile(pki.path("server-chain.pem"), tmp_path / "live.pem")
    shutil.copyfile(pki.path("server.key"), tmp_path / "live.key")
    be = Backend(echo)
    port = free_port()
    live = Live(daemons, tmp_path, {"tunnels": [tls(port, be.port, "live.pem", "live.key")]})
    if how == "removed":
        live.path.unlink()
    else:
        live.path.chmod(0)
    shutil.copyfile(pki.path("server-rsa-chain.pem"), tmp_path / "live.pem")
    shutil.copyfile(pki.path("server-rsa.key"), tmp_path / "live.key")
    live.reload(want=FAILED)
    live.d.wait_for(CERTIFICATES)
    assert live.d.err.index(FAILED) < live.d.err.index(CERTIFICATES)
    with tls_connect(port, client_ctx(pki)) as s:
        assert echoes(s)
        assert dict(x[0] for x in s.getpeercert()["subject"])["commonName"] == "server-rsa"


def test_settings_a_running_process_keeps_warn_and_the_rest_applies(daemons, tmp_path):
    be = Backend(echo)
    port, added = free_port(), free_port()
    live = Live(daemons, tmp_path, {"pid-file": "kavrik.pid", "tunnels": [plain(port, be.port)]})
    said = live.reload({"user": "nobody" if os.geteuid() == 0 else "root", "group": "nogroup",
                        "pid-file": "other.pid", "log": "conn.log",
                        "tunnels": [plain(port, be.port), plain(added, be.port)]})
    for key in ("user", "group", "pid-file"):
        assert (f"WARNING: Changing {key} needs a restart: the running value stays.\n".encode()
                in said), said
    live.serving([port, added])
    with connect(added) as c:
        sport = c.getsockname()[1]
        assert echoes(c)
    assert (tmp_path / "kavrik.pid").exists() and not (tmp_path / "other.pid").exists()
    assert live.d.stop() == 0
    # The log named by the reload was opened, and the PID file the start wrote is removed.
    assert f"client=127.0.0.1:{sport} ".encode() in (tmp_path / "conn.log").read_bytes()
    assert not (tmp_path / "kavrik.pid").exists()


def series(text, metric):
    """The samples of metric in a scrape: {labels: value}."""
    out = {}
    for line in text.decode().splitlines():
        if line.startswith(metric + "{") or line.startswith(metric + " "):
            labels, value = line[len(metric):].rsplit(" ", 1)
            out[labels] = float(value)
    return out


def test_metrics_follow_the_endpoint_and_count_the_reloads(daemons, tmp_path):
    be = Backend(echo)
    mport, first, second, added = free_port(), free_port(), free_port(), free_port()
    a, b = plain(first, be.port), plain(second, be.port)
    cfg = {"metrics": {"port": mport}, "tunnels": [a, b]}
    live = Live(daemons, tmp_path, cfg)
    with connect(first) as c:
        assert echoes(c)
    running = connect(second)
    assert echoes(running)
    c = plain(added, be.port)
    live.reload({"metrics": {"port": mport}, "tunnels": [c, a]})
    _, text = scrape(mport)
    accepted = series(text, "kavrik_connections_accepted_total")
    # a is tunnel 1 now and keeps its count; b stays while its relay runs.
    assert accepted == {f'{{tunnel="0",name="{name(c)}"}}': 0,
                        f'{{tunnel="1",name="{name(a)}"}}': 1,
                        f'{{tunnel="1",name="{name(b)}"}}': 1}, text
    assert series(text, "kavrik_reloads_total") == {'{result="ok"}': 1, '{result="failed"}': 0}
    assert series(text, "kavrik_last_reload_success_timestamp_seconds")[""] > 0
    running.close()
    live.reload("{", want=FAILED)
    deadline = time.monotonic() + 20
    while len(series(text, "kavrik_connections_accepted_total")) != 2:
        assert time.monotonic() < deadline, text
        _, text = scrape(mport)
    assert series(text, "kavrik_reloads_total") == {'{result="ok"}': 1, '{result="failed"}': 1}


def test_metrics_endpoint_moves_with_its_address(daemons, tmp_path):
    be = Backend(echo)
    old, new, port = free_port(), free_port(), free_port()
    live = Live(daemons, tmp_path, {"metrics": {"port": old}, "tunnels": [plain(port, be.port)]})
    live.reload({"metrics": {"port": new}, "tunnels": [plain(port, be.port)]})
    head, _ = scrape(new)
    assert head.startswith(b"HTTP/1.1 200")
    assert refused(old)


def test_new_limit_counts_the_relays_running(daemons, tmp_path):
    be = Backend(echo)
    port = free_port()
    live = Live(daemons, tmp_path, {"tunnels": [plain(port, be.port)]})
    running = [connect(port), connect(port)]
    for s in running:
        assert echoes(s)
    limited = plain(port, be.port)
    limited["listen"]["max-connections"] = 2
    live.reload({"tunnels": [limited]})
    waiting = connect(port)
    waiting.sendall(b"waits")
    # The third client waits in the backlog: the two relays from before the reload hold the
    # limit. One ends, and it is served.
    deadline = time.monotonic() + 20
    while listen_backlog(port) != 1:
        assert time.monotonic() < deadline
    assert be.count == 2
    running.pop().close()
    assert recv_exact(waiting, 5) == b"waits"
    assert be.count == 3
    waiting.close()
    running[0].close()


def test_sigusr1_reopens_a_renamed_log_under_load_and_reads_nothing(daemons, tmp_path):
    be = Backend(echo)
    port = free_port()
    live = Live(daemons, tmp_path, {"log": "conn.log", "tunnels": [plain(port, be.port)]})
    log = tmp_path / "conn.log"
    done = threading.Event()
    clients = {"n": 0, "bad": 0}

    def load():
        # A bounded client loop: one connection after another, at most 400.
        while not done.is_set() and clients["n"] < 400:
            with connect(port) as c:
                clients["bad"] += 0 if echoes(c, b"x" * 100) else 1
            clients["n"] += 1

    t = threading.Thread(target=load)
    t.start()
    # A half-edited file is not read: SIGUSR1 touches the log only.
    write_config(live.path, "{")
    rotated = []
    for i in range(3):
        while t.is_alive() and (not log.exists() or log.stat().st_size == 0):
            pass
        rotated.append(tmp_path / f"conn.log.{i}")
        os.rename(log, rotated[-1])
        live.d.proc.send_signal(signal.SIGUSR1)
    done.set()
    t.join()
    assert live.d.stop() == 0
    lines = []
    for f in [*rotated, log]:
        if f.exists():
            lines += f.read_text().splitlines()
    assert clients["bad"] == 0
    assert len(lines) == clients["n"] and all(" client=127.0.0.1:" in x for x in lines)
    assert b"WARNING" not in live.d.err and b"reloaded" not in live.d.err
