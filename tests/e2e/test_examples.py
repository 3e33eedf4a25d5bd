"""Every example configuration, started as shipped and used by a real client: each is copied
with the certificates that scripts/make-example-pki.sh makes, and the port numbers its comments
document are replaced as text (the files hold comments and includes, so they are not JSON)."""
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import time
import types
import urllib.request

import pytest

from conftest import (Backend, connect, echo, free_port, recv_exact, recv_header, shown_config,
                      start_daemon, tls_client_context)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki") / "pki"
    subprocess.run([os.path.join(ROOT, "scripts", "make-example-pki.sh"), str(d)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The run-example certificate of tls.json.
    shutil.copy(d / "server.crt", d / "localhost.crt")
    shutil.copy(d / "server.key", d / "localhost.key")
    return d


def prepare(tmp_path, pki, ports):
    """A copy of the examples in a folder whose name has a blank, with the ports replaced."""
    dst = tmp_path / "my examples"
    shutil.copytree(EXAMPLES, dst, ignore=shutil.ignore_patterns("pki"))
    shutil.copytree(pki, dst / "pki")
    for base, _, files in os.walk(dst):
        for f in files:
            if not f.endswith(".json"):
                continue
            p = os.path.join(base, f)
            with open(p) as fh:
                text = fh.read()
            for old, new in ports.items():
                text, n = re.subn(rf'"port": {old}\b', f'"port": {new}', text)
            with open(p, "w") as fh:
                fh.write(text)
    return dst


def ctx_client(pki, cert=None, max_version=None, alpn=None):
    return tls_client_context(pki / "ca.crt", cert and pki / f"{cert}.crt",
                              cert and pki / f"{cert}.key", max_version=max_version, alpn=alpn)


def ctx_backend(pki, require_client=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / "backend.crt"), str(pki / "backend.key"))
    if require_client:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(str(pki / "ca.crt"))
    return ctx


def relay(port, ctx=None, payload=b"through the example"):
    """Sends payload through the tunnel and reads the echo; returns the TLS socket's details."""
    s = connect(port)
    if ctx is not None:
        s = ctx.wrap_socket(s, server_hostname="localhost")
    with s:
        s.sendall(payload)
        assert recv_exact(s, len(payload)) == payload
        if ctx is None:
            return None
        return s.version(), s.selected_alpn_protocol(), s.getpeercert(binary_form=True)


def refused(port, ctx):
    """Whether the handshake or the relay fails; a listener that refuses the connection
    itself is no answer to that, and raises."""
    try:
        relay(port, ctx)
    except ConnectionRefusedError:
        raise
    except (OSError, ssl.SSLError, ConnectionError):
        return True
    return False


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


# Each example: its file, the listen ports it documents, its backends by documented port
# ("echo" plain, "tls" the TLS-only backend.internal, "mtls" the same requiring a client
# certificate), and the checks made through each listen port.
def check_terminate(ports, pki, run):
    relay(ports[8443], ctx_client(pki))


def check_originate(ports, pki, run):
    relay(ports[5432])


def check_mutual(ports, pki, run):
    relay(ports[9443], ctx_client(pki, cert="client"))
    assert refused(ports[9443], ctx_client(pki))
    assert refused(ports[9443], ctx_client(pki, cert="alice"))


def check_pinned(ports, pki, run):
    relay(ports[9543], ctx_client(pki, cert="alice"))
    assert refused(ports[9543], ctx_client(pki, cert="client"))
    assert refused(ports[9543], ctx_client(pki))


def served_cert(port, pki, sigalgs):
    """The leaf certificate (DER) that a client offering only these signatures is given."""
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
         "-sigalgs", sigalgs, "-CAfile", str(pki / "ca.crt"), "-verify_return_error"],
        input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20).stdout
    m = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", out, re.S)
    assert m, out
    return ssl.PEM_cert_to_DER_cert(m.group(0).decode())


def check_dual(ports, pki, run):
    _, _, cert = relay(ports[8444], ctx_client(pki))
    assert cert == der(pki / "server.crt")
    assert served_cert(ports[8444], pki, "RSA-PSS+SHA256:RSA+SHA256") == der(pki / "server-rsa.crt")
    assert served_cert(ports[8444], pki, "ECDSA+SHA256") == der(pki / "server.crt")


def check_custom(ports, pki, run):
    version, alpn, _ = relay(ports[8445], ctx_client(pki, alpn=["http/1.1", "h2"]))
    assert (version, alpn) == ("TLSv1.3", "h2")
    assert refused(ports[8445], ctx_client(pki, max_version=ssl.TLSVersion.TLSv1_2))


def check_several(ports, pki, run):
    relay(ports[8446], ctx_client(pki))
    relay(ports[5434])
    relay(ports[8001])


def check_tls(ports, pki, run):
    relay(ports[8443], ctx_client(pki))


def check_plain(ports, pki, run):
    relay(ports[8000])


class ProxyEcho:
    """A backend that expects a PROXY protocol header (v1 or v2) first, records the source
    address and port it carries, then echoes like the others."""

    V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

    def __init__(self):
        self.sources = []
        self.errors = []

    def __call__(self, conn):
        head = recv_header(conn, 12)
        if head == self.V2_SIGNATURE:
            self.sources.append(self._v2(conn))
        else:
            self.sources.append(self._v1(conn, head))
        echo(conn)

    def _v1(self, conn, head):
        line = head
        while not line.endswith(b"\r\n"):
            line += recv_header(conn, 1)
            assert len(line) <= 107, line
        # "PROXY TCP4 <source> <destination> <source port> <destination port>"
        words = line.decode().split()
        assert words[:2] == ["PROXY", "TCP4"] and len(words) == 6, line
        return "v1", words[2], int(words[4])

    def _v2(self, conn):
        command, family, length = struct.unpack("!BBH", recv_header(conn, 4))
        body = recv_header(conn, length)
        assert (command, family) == (0x21, 0x11), (command, family)  # PROXY, TCP over IPv4
        source, _, port, _ = struct.unpack("!4s4sHH", body[:12])
        return "v2", socket.inet_ntoa(source), port


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=20) as r:
        return r.read().decode()


def metric(text, name, tunnel):
    m = re.search(rf'^{name}{{tunnel="{tunnel}",[^}}]*}} (\d+)$', text, re.M)
    assert m, (name, text)
    return int(m.group(1))


def log_lines(path, clients, timeout=20):
    """The connection log's lines of these client ports, once all are written (a client of the
    dual-stack listener is logged as an IPv4-mapped address)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        found = {c: l for c in clients for l in lines 
                 if re.search(rf" client=(127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):{c} ", l)}
        if len(found) == len(clients):
            return found
        assert time.monotonic() < deadline, lines
        select.select([], [], [], 0.01)


def check_operations(ports, pki, run):
    # TLS with a v2 header, plain with a v1 header: each backend sees the client's own port.
    with connect(ports[8447]) as raw:
        https_client = raw.getsockname()[1]
        with ctx_client(pki).wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"over TLS")
            assert s.recv(64) == b"over TLS"
    relay_port = None
    with connect(ports[2525]) as s:
        relay_port = s.getsockname()[1]
        s.sendall(b"plain")
        assert s.recv(64) == b"plain"
    assert run.backends[8081].sources == [("v2", "127.0.0.1", https_client)]
    assert run.backends[2526].sources == [("v1", "127.0.0.1", relay_port)]

    lines = log_lines(run.dir / "connections.log", [https_client, relay_port])
    assert " tunnel=0 " in lines[https_client] and " up=8 down=8 " in lines[https_client]
    assert " tunnel=1 " in lines[relay_port] and " reason=client-eof" in lines[relay_port]
    assert (run.dir / "kavrik.pid").read_text() == f"{run.kavrik.proc.pid}\n"

    # max-connections 4: a fifth client is left in the backlog until one of the four ends.
    held = [connect(ports[2525]) for _ in range(4)]
    for c in held:
        c.sendall(b"held")
        assert c.recv(4) == b"held"
    fifth = connect(ports[2525])
    fifth.sendall(b"fifth")
    text = scrape(ports[9100])
    assert metric(text, "kavrik_connections_active", 1) == 4
    assert metric(text, "kavrik_connections_accepted_total", 1) == 5  # the first relay's too
    assert metric(text, "kavrik_connections_accepted_total", 0) == 1
    assert metric(text, "kavrik_bytes_up_total", 0) == 8
    held.pop().close()
    assert fifth.recv(5) == b"fifth"
    assert metric(scrape(ports[9100]), "kavrik_connections_accepted_total", 1) == 6

    # drain-timeout: at SIGTERM the listener closes, a running relay goes on to its end.
    run.kavrik.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", ports[2525]), timeout=5).close()
        except ConnectionRefusedError:
            break
        except ConnectionResetError:
            pass  # it reached the backlog as the listener closed
        assert time.monotonic() < deadline, "still accepting"
    fifth.sendall(b"still relayed")
    assert fifth.recv(64) == b"still relayed"
    assert run.kavrik.proc.poll() is None
    for c in [*held, fifth]:
        c.close()
    assert run.kavrik.stop() == 0
    assert not (run.dir / "kavrik.pid").exists()


CASES = [
    ("terminate.json", [8443], {8080: "echo"}, check_terminate),
    ("originate.json", [5432], {5433: "tls"}, check_originate),
    ("mutual.json", [9443], {9444: "mtls"}, check_mutual),
    ("pinned.json", [9543], {9544: "echo"}, check_pinned),
    ("dual.json", [8444], {8080: "echo"}, check_dual),
    ("custom.json", [8445], {8080: "echo"}, check_custom),
    ("several.json", [8446, 5434, 8001], {8080: "echo", 5433: "tls"}, check_several),
    ("tls.json", [8443], {8080: "echo"}, check_tls),
    ("plain.json", [8000], {8080: "echo"}, check_plain),
    ("operations.json", [8447, 2525, 9100], {8081: "proxy", 2526: "proxy"}, check_operations),
]


def test_every_example_is_covered():
    shipped = {f for f in os.listdir(EXAMPLES) if f.endswith(".json")}
    assert shipped == {c[0] for c in CASES}


@pytest.mark.parametrize("name,listens,backends,check", CASES, ids=[c[0] for c in CASES])
def test_example_starts_and_relays(daemons, pki, tmp_path, name, listens, backends, check):
    started = []
    handlers = {}
    ports = {p: free_port() for p in listens}
    for documented, kind in backends.items():
        tls = None if kind in ("echo", "proxy") else ctx_backend(pki, require_client=kind == "mtls")
        handlers[documented] = ProxyEcho() if kind == "proxy" else echo
        b = Backend(handlers[documented], tls=tls)
        started.append(b)
        ports[documented] = b.port
    try:
        d = prepare(tmp_path, pki, ports)
        kavrik = start_daemon(daemons, ["--foreground", "--mono", "--config", str(d / name)],
                              d / name)
        assert b"SUCCESS: Start successfully." in kavrik.err
        check(ports, pki, types.SimpleNamespace(kavrik=kavrik, dir=d, backends=handlers))
        if kavrik.proc.poll() is None:
            while kavrik._pump(0):
                pass
        else:
            assert kavrik.proc.returncode == 0, kavrik.err
        assert b"WARNING" not in kavrik.err and b"ABORTED" not in kavrik.err, kavrik.err
    finally:
        for b in started:
            b.close()


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_every_example_caps_its_connections(name):
    # With the descriptor limit raised to the hard limit, only max-connections keeps a flood
    # of clients from taking every descriptor.
    for i, tunnel in enumerate(shown_config(os.path.join(EXAMPLES, name))["tunnels"]):
        assert tunnel["listen"].get("max-connections", 0) > 0, (name, i)


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_every_example_is_strict(name):
    # A typo made while adapting an example ends the start instead of failing open.
    assert shown_config(os.path.join(EXAMPLES, name)).get("strict") is True, name
