"""Every example configuration, started as shipped and used by a real client: each is copied
with the certificates that scripts/make-example-pki.sh makes, and the port numbers its comments
document are replaced as text (the files hold comments and includes, so they are not JSON)."""
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import Backend, echo, free_port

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
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca.crt"))
    if cert:
        ctx.load_cert_chain(str(pki / f"{cert}.crt"), str(pki / f"{cert}.key"))
    if max_version:
        ctx.maximum_version = max_version
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def ctx_backend(pki, require_client=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(pki / "backend.crt"), str(pki / "backend.key"))
    if require_client:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(str(pki / "ca.crt"))
    return ctx


def connect(port, timeout=20):
    """Listeners open after the success line, with nothing printed, so a refusal is retried."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            select.select([], [], [], 0.005)


def relay(port, ctx=None, payload=b"through the example"):
    """Sends payload through the tunnel and reads the echo; returns the TLS socket's details."""
    s = connect(port)
    if ctx is not None:
        s = ctx.wrap_socket(s, server_hostname="localhost")
    with s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            b = s.recv(1 << 16)
            if not b:
                raise ConnectionError("closed before the echo")
            got += b
        assert got == payload
        if ctx is None:
            return None
        return s.version(), s.selected_alpn_protocol(), s.getpeercert(binary_form=True)


def refused(port, ctx):
    try:
        relay(port, ctx)
    except (OSError, ssl.SSLError, ConnectionError):
        return True
    return False


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


# Each example: its file, the listen ports it documents, its backends by documented port
# ("echo" plain, "tls" the TLS-only backend.internal, "mtls" the same requiring a client
# certificate), and the checks made through each listen port.
def check_terminate(ports, pki):
    relay(ports[8443], ctx_client(pki))


def check_originate(ports, pki):
    relay(ports[5432])


def check_mutual(ports, pki):
    relay(ports[9443], ctx_client(pki, cert="client"))
    assert refused(ports[9443], ctx_client(pki))
    assert refused(ports[9443], ctx_client(pki, cert="alice"))


def check_pinned(ports, pki):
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


def check_dual(ports, pki):
    _, _, cert = relay(ports[8444], ctx_client(pki))
    assert cert == der(pki / "server.crt")
    assert served_cert(ports[8444], pki, "RSA-PSS+SHA256:RSA+SHA256") == der(pki / "server-rsa.crt")
    assert served_cert(ports[8444], pki, "ECDSA+SHA256") == der(pki / "server.crt")


def check_custom(ports, pki):
    version, alpn, _ = relay(ports[8445], ctx_client(pki, alpn=["http/1.1", "h2"]))
    assert (version, alpn) == ("TLSv1.3", "h2")
    assert refused(ports[8445], ctx_client(pki, max_version=ssl.TLSVersion.TLSv1_2))


def check_several(ports, pki):
    relay(ports[8446], ctx_client(pki))
    relay(ports[5434])
    relay(ports[8001])


def check_tls(ports, pki):
    relay(ports[8443], ctx_client(pki))


def check_plain(ports, pki):
    relay(ports[8000])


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
]


def test_every_example_is_covered():
    shipped = {f for f in os.listdir(EXAMPLES) if f.endswith(".json")}
    assert shipped == {c[0] for c in CASES}


@pytest.mark.parametrize("name,listens,backends,check", CASES, ids=[c[0] for c in CASES])
def test_example_starts_and_relays(daemons, pki, tmp_path, name, listens, backends, check):
    started = []
    ports = {p: free_port() for p in listens}
    for documented, kind in backends.items():
        tls = None if kind == "echo" else ctx_backend(pki, require_client=kind == "mtls")
        b = Backend(echo, tls=tls)
        started.append(b)
        ports[documented] = b.port
    try:
        d = prepare(tmp_path, pki, ports)
        kavrik = daemons(["--foreground", "--mono", "--config", str(d / name)])
        kavrik.wait_for("SUCCESS: Start successfully.")
        check(ports, pki)
        assert kavrik.proc.poll() is None
        while kavrik._pump(0):
            pass
        assert b"WARNING" not in kavrik.err and b"ABORTED" not in kavrik.err, kavrik.err
    finally:
        for b in started:
            b.close()
