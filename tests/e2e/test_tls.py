"""TLS on both sides of a tunnel, against real peers: Python's ssl module and the openssl
command. Certificates are made at test time by the openssl command from committed keys."""
import os
import select
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import (Backend, connect, copy_keys, echo, free_port, recv_exact, start_daemon,
                      tls_client_context, write_config)


# --- certificates --------------------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class Pki:
    """A root, an intermediate under it, leaves signed by the intermediate, and an outsider."""

    # The committed key of each certificate: distinct but for the pin check's clients, which
    # share the client's, and the issuer that is no CA, which has the P-384 server's.
    KEYS = {"ca": "p256_1.pem", "inter": "p256_2.pem", "server": "p256_3.pem",
            "server-b": "p256_4.pem", "client": "p256_5.pem", "rogue": "p256_6.pem",
            "server-rsa": "rsa.pem", "server-ed": "ed25519.pem", "server-p384": "p384.pem",
            "client-old": "p256_5.pem", "client-srv": "p256_5.pem", "notca": "p384.pem",
            "client-nc": "p256_5.pem"}

    def __init__(self, d):
        self.dir = str(d)
        copy_keys(self.dir, {f"{name}.key": key for name, key in self.KEYS.items()})
        _openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-subj", "/CN=Root",
                 "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        self.leaf("inter", "ca", ca=True)
        self.leaf("server", "inter", dns=["localhost", "a.test"], ips=["127.0.0.1"])
        self.leaf("server-b", "inter", dns=["*.b.test"])
        self.leaf("server-rsa", "inter", dns=["localhost"])
        self.leaf("server-ed", "inter", dns=["localhost"])
        self.leaf("server-p384", "inter", dns=["localhost"])
        self.leaf("client", "inter", cn="client")
        # For the pin check: a client certificate that has expired, one made for servers
        # only, and one issued by a certificate that is no CA.
        self.leaf("client-old", "inter", cn="client-old", dates=("20200101000000Z",
                                                                 "20200201000000Z"))
        self.leaf("client-srv", "inter", cn="client-srv", eku="serverAuth")
        self.leaf("notca", "ca")
        self.leaf("client-nc", "notca", cn="client-nc")
        self.cat("client-nc-chain.pem", "client-nc.pem", "notca.pem")
        _openssl("req", "-x509", "-new", "-key", "rogue.key", "-out", "rogue.pem",
                 "-subj", "/CN=localhost", "-days", "30",
                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=self.dir)
        self.cat("rogue+inter.pem", "rogue.pem", "inter.pem")
        for n in ("server", "server-b", "server-rsa", "server-ed", "server-p384", "client",
                  "client-old", "client-srv"):
            self.cat(f"{n}-chain.pem", f"{n}.pem", "inter.pem")
        self.cat("roots.pem", "ca.pem")

    def leaf(self, name, issuer, dns=(), ips=(), ca=False, cn=None, eku="serverAuth,clientAuth",
             dates=None):
        _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", f"/CN={cn or name}", cwd=self.dir)
        ext = []
        if ca:
            ext += ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        else:
            ext += ["basicConstraints=CA:FALSE", f"extendedKeyUsage={eku}"]
        san = [f"DNS:{n}" for n in dns] + [f"IP:{i}" for i in ips]
        if san:
            ext.append("subjectAltName=" + ",".join(san))
        with open(os.path.join(self.dir, f"{name}.ext"), "w") as f:
            f.write("\n".join(ext) + "\n")
        if dates:
            self._sign_dated(name, issuer, *dates)
            return
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem",
                 "-CAkey", f"{issuer}.key", "-CAcreateserial", "-days", "30",
                 "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=self.dir)

    def _sign_dated(self, name, issuer, start, end):
        """Signs name's request with given validity dates, which only "openssl ca" can set."""
        db = os.path.join(self.dir, f"{name}.db")
        os.makedirs(db)
        open(os.path.join(db, "index.txt"), "w").close()
        with open(os.path.join(db, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(db, "ca.cnf"), "w") as f:
            f.write(f"[ca]\ndefault_ca = d\n[d]\ndatabase = {db}/index.txt\n"
                    f"new_certs_dir = {db}\nserial = {db}/serial\ndefault_md = sha256\n"
                    "policy = p\nunique_subject = no\n[p]\ncommonName = supplied\n")
        _openssl("ca", "-batch", "-notext", "-config", os.path.join(db, "ca.cnf"),
                 "-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key", "-in", f"{name}.csr",
                 "-startdate", start, "-enddate", end, "-extfile", f"{name}.ext",
                 "-out", f"{name}.pem", cwd=self.dir)

    def cat(self, out, *parts):
        with open(os.path.join(self.dir, out), "w") as f:
            for p in parts:
                with open(os.path.join(self.dir, p)) as src:
                    f.write(src.read())

    def path(self, name):
        return os.path.join(self.dir, name)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


# --- peers ---------------------------------------------------------------------------------

def server_ctx(pki, chain="server-chain.pem", key="server.key", client_ca=None, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.path(chain), pki.path(key))
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(pki.path(client_ca))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def client_ctx(pki, cert=None, key=None, alpn=None, max_version=None, ciphers=None):
    return tls_client_context(pki.path("ca.pem"), cert and pki.path(cert), key and pki.path(key),
                              max_version=max_version, alpn=alpn, ciphers=ciphers)


def tls_connect(port, ctx, name="localhost"):
    return ctx.wrap_socket(connect(port), server_hostname=name)


def roundtrip(port, ctx, name="localhost", payload=b"ping"):
    """A handshake and an echo; returns the TLS socket's details or raises."""
    with tls_connect(port, ctx, name) as s:
        s.sendall(payload)
        assert recv_exact(s, len(payload)) == payload
        return s.version(), s.cipher()[0], s.selected_alpn_protocol(), s.getpeercert()


def fails(port, ctx, name="localhost"):
    """Whether the handshake or the echo fails; a listener that refuses the connection
    itself is no answer to that, and raises."""
    try:
        roundtrip(port, ctx, name)
    except ConnectionRefusedError:
        raise
    except (OSError, ssl.SSLError, ConnectionError):
        return True
    return False


# --- daemon --------------------------------------------------------------------------------

def display_name(t):
    lt, ct = t["listen"], t["connect"]
    return f"<{lt['address']}:{lt['port']} -> {ct['address']}:{ct['port']}>"


def tunnel(listen=None, connect_=None, backend_port=0):
    lt = {"address": "127.0.0.1", "port": free_port()}
    lt.update(listen or {})
    ct = {"address": "127.0.0.1", "port": backend_port, "timeout": 5}
    ct.update(connect_ or {})
    return {"listen": lt, "connect": ct}


def link_pki(pki, tmp_path):
    """Credential files are named relative to the configuration's directory."""
    for f in os.listdir(pki.dir):
        dst = tmp_path / f
        if not dst.exists():
            os.symlink(pki.path(f), dst)


def start(daemons, pki, tunnels, tmp_path, **popen):
    cfg = {"tunnels": tunnels}
    path = write_config(tmp_path / "kavrik.json", cfg)
    link_pki(pki, tmp_path)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg, **popen)


def tls_listen(pki, **kw):
    lt = {"certs": [{"cert": "server-chain.pem", "key": "server.key"}]}
    lt.update(kw)
    return lt


# --- listener ------------------------------------------------------------------------------

def test_listener_relays_and_handshakes_lazily(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki), backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    raw = connect(t["listen"]["port"])
    # The backend is dialled before the client has said anything.
    assert be.accepted.wait(20)
    s = client_ctx(pki).wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"hello")
    assert s.recv(100) == b"hello"
    s.close()


CLIENT_AUTH = [
    # policy, pinned?, accepted with: no certificate, a valid one, an unknown one
    ("", False, (True, True, True)),
    ("no", False, (True, True, True)),
    ("request", False, (True, True, True)),
    ("any", False, (False, True, True)),
    ("optional", False, (True, True, False)),
    ("required", False, (False, True, False)),
    # client-verify "cert" always wants a certificate that chains to a pinned one.
    ("no", True, (False, True, False)),
    ("request", True, (False, True, False)),
    ("required", True, (False, True, False)),
]


@pytest.mark.parametrize("policy,pinned,want", CLIENT_AUTH)
def test_client_auth_policies(daemons, pki, tmp_path, policy, pinned, want):
    be = Backend(echo)
    lt = tls_listen(pki, **{"client-auth": policy, "ca": ["ca.pem"]})
    if pinned:
        lt["client-verify"] = "cert"
        lt["ca"] = ["ca.pem", "inter.pem"]
    t = tunnel(lt, backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    got = (not fails(port, client_ctx(pki)),
           not fails(port, client_ctx(pki, "client-chain.pem", "client.key")),
           not fails(port, client_ctx(pki, "rogue.pem", "rogue.key")))
    assert got == want


PINS = [
    # pinned files, client chain, client key, accepted
    (["inter.pem"], "client-chain.pem", "client.key", True),   # the issuer is pinned
    (["client.pem"], "client.pem", "client.key", True),        # the leaf itself is pinned
    (["ca.pem"], "client-chain.pem", "client.key", True),      # the root, through the chain
    (["inter.pem"], "rogue+inter.pem", "rogue.key", False),    # a pinned CA appended, not signing
    (["rogue.pem"], "client-chain.pem", "client.key", False),  # nothing pinned in its chain
    # Below a pin the chain is verified in full; a pinned leaf is trusted as it stands.
    (["inter.pem"], "client-old-chain.pem", "client-old.key", False),  # expired
    (["ca.pem"], "client-old-chain.pem", "client-old.key", False),
    (["client-old.pem"], "client-old.pem", "client-old.key", True),    # expired, but pinned
    (["inter.pem"], "client-srv-chain.pem", "client-srv.key", False),  # made for servers only
    (["client-srv.pem"], "client-srv.pem", "client-srv.key", True),
    (["ca.pem"], "client-nc-chain.pem", "client-nc.key", False),       # issuer is no CA
]


@pytest.mark.parametrize("policy", ["request", "any", ""])
@pytest.mark.parametrize("pins,chain,key,ok", PINS)
def test_client_pin_check(daemons, pki, tmp_path, pins, chain, key, ok, policy):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **{"client-auth": policy, "client-verify": "cert", "ca": pins}),
               backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    assert fails(port, client_ctx(pki, chain, key)) != ok
    assert fails(port, client_ctx(pki)), "no certificate is refused"
    assert b"WARNING" not in d.err


def test_sni_picks_the_certificate(daemons, pki, tmp_path):
    be = Backend(echo)
    lt = {"certs": [{"cert": "server-chain.pem", "key": "server.key"},
                    {"cert": "server-b-chain.pem", "key": "server-b.key"}]}
    t = tunnel(lt, backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    cn = lambda cert: dict(x[0] for x in cert["subject"])["commonName"]  # noqa: E731
    assert cn(roundtrip(port, client_ctx(pki), "x.b.test")[3]) == "server-b"
    assert cn(roundtrip(port, client_ctx(pki), "a.test")[3]) == "server"
    # No name matches: the first certificate, which then fails the client's own check.
    assert fails(port, client_ctx(pki), "x.y.b.test")


def test_key_types_by_signature_algorithms(daemons, pki, tmp_path):
    be = Backend(echo)
    lt = {"certs": [{"cert": "server-chain.pem", "key": "server.key"},
                    {"cert": "server-rsa-chain.pem", "key": "server-rsa.key"},
                    {"cert": "server-ed-chain.pem", "key": "server-ed.key"}]}
    t = tunnel(lt, backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    for sigalgs, want in [("RSA-PSS+SHA256", "rsaEncryption"), ("ed25519", "ED25519"),
                          ("ECDSA+SHA256", "id-ecPublicKey")]:
        out = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
             "-sigalgs", sigalgs, "-CAfile", pki.path("ca.pem"), "-verify_return_error",
             "-showcerts"], input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=20).stdout
        leaf = out.split(b"-----BEGIN CERTIFICATE-----")[1].split(b"-----END CERTIFICATE-----")[0]
        pem = b"-----BEGIN CERTIFICATE-----" + leaf + b"-----END CERTIFICATE-----\n"
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem,
                              stdout=subprocess.PIPE, check=True).stdout
        assert want.encode() in text, sigalgs


# Which certificate a client gets from a listener with several for its name: the first that
# suits the client's offer, judged by the version agreed on.

def http_ok(conn):
    """Answers one HTTP request, so that curl ends well."""
    got = b""
    while b"\r\n\r\n" not in got:
        b = conn.recv(1 << 16)
        if not b:
            return
        got += b
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")


def curl_tls12(pki, port, ciphers):
    out = subprocess.run(
        ["curl", "-sS", "-v", "--cacert", pki.path("ca.pem"), "--tls-max", "1.2",
         "--ciphers", ciphers, "--resolve", f"localhost:{port}:127.0.0.1",
         f"https://localhost:{port}/"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=20)
    if out.returncode != 0 or b"SSL connection using TLSv1.2" not in out.stdout:
        return "refused"
    return out.stdout.split(b"subject: CN=")[1].split(b"\n")[0].decode()


def python_tls12(pki, port, ciphers):
    ctx = client_ctx(pki, max_version=ssl.TLSVersion.TLSv1_2, ciphers=ciphers)
    try:
        with tls_connect(port, ctx) as s:
            assert s.version() == "TLSv1.2"
            return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
    except (OSError, ssl.SSLError):
        return "refused"


def s_client_tls13(pki, port, sigalgs):
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
         "-tls1_3", "-sigalgs", sigalgs, "-CAfile", pki.path("ca.pem"), "-verify_return_error",
         "-brief"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=20)
    if out.returncode != 0 or b"Protocol version: TLSv1.3" not in out.stdout:
        return "refused"
    return out.stdout.split(b"Peer certificate: CN = ")[1].split(b"\n")[0].decode()


CERT_FILES = {"ec": "server", "rsa": "server-rsa", "ed": "server-ed", "p384": "server-p384"}
P256_AND_PSS = "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384"

CERT_CHOICE = [
    # the listener's certificates in order, client, its offer, common name presented
    (("ec", "rsa"), curl_tls12, "ECDHE-RSA-AES128-GCM-SHA256", "server-rsa"),
    (("rsa", "ec"), curl_tls12, "ECDHE-RSA-AES128-GCM-SHA256", "server-rsa"),
    (("rsa", "ec"), python_tls12, "ECDHE-ECDSA-AES128-GCM-SHA256", "server"),
    (("ec", "rsa"), python_tls12, "ECDHE-ECDSA-AES128-GCM-SHA256", "server"),
    (("ed", "rsa"), curl_tls12, "ECDHE-RSA-AES256-GCM-SHA384", "server-rsa"),
    (("rsa", "ed"), curl_tls12, "ECDHE-RSA-AES256-GCM-SHA384", "server-rsa"),
    (("p384", "ec"), s_client_tls13, P256_AND_PSS, "server"),
    (("ec", "p384"), s_client_tls13, P256_AND_PSS, "server"),
    (("p384", "rsa"), s_client_tls13, P256_AND_PSS, "server-rsa"),
    (("rsa", "p384"), s_client_tls13, P256_AND_PSS, "server-rsa"),
]


def keyed_listener(order):
    return {"certs": [{"cert": f"{CERT_FILES[k]}-chain.pem", "key": f"{CERT_FILES[k]}.key"}
                      for k in order]}


def test_certificate_suits_the_client(daemons, pki, tmp_path):
    be = Backend(http_ok)
    orders = sorted({row[0] for row in CERT_CHOICE})
    tunnels = [tunnel(keyed_listener(order), backend_port=be.port) for order in orders]
    start(daemons, pki, tunnels, tmp_path)
    ports = {order: t["listen"]["port"] for order, t in zip(orders, tunnels)}
    got = [(order, who(pki, ports[order], offer)) for order, who, offer, _ in CERT_CHOICE]
    assert got == [(order, want) for order, _, _, want in CERT_CHOICE]


def client_hello_without_signature_schemes(name):
    """A TLS 1.2 ClientHello with ECDHE and RSA suites, groups and a server name, but no
    signature_algorithms extension (which only TLS 1.2 allows to leave out)."""
    def vec(width, data):
        return len(data).to_bytes(width, "big") + data

    def ext(kind, data):
        return struct.pack("!H", kind) + vec(2, data)

    suites = b"".join(struct.pack("!H", s) for s in (0xC02F, 0xC02B, 0x009C))
    extensions = (ext(0, vec(2, b"\x00" + vec(2, name.encode())))   # server_name
                  + ext(10, vec(2, struct.pack("!HH", 0x001D, 0x0017)))  # x25519, P-256
                  + ext(11, vec(1, b"\x00")))                       # uncompressed points
    body = (b"\x03\x03" + os.urandom(32) + vec(1, b"") + vec(2, suites) + vec(1, b"\x00")
            + vec(2, extensions))
    return b"\x16\x03\x01" + vec(2, b"\x01" + vec(3, body))


@pytest.mark.parametrize("order", [("ec", "rsa"), ("rsa", "ec")])
def test_client_without_signature_schemes_gets_an_alert(daemons, pki, tmp_path, order):
    # Such a client needs SHA-1 signatures, which the library refuses by default.
    be = Backend(echo)
    t = tunnel(keyed_listener(order), backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    with connect(port) as s:
        s.sendall(client_hello_without_signature_schemes("localhost"))
        reply = b""
        while len(reply) < 7:
            b = s.recv(7 - len(reply))
            if not b:
                break
            reply += b
    assert reply[:1] == b"\x15" and reply[5:6] == b"\x02", reply  # a fatal alert record
    roundtrip(port, client_ctx(pki))
    assert d.proc.poll() is None


def test_custom_settings_negotiated(daemons, pki, tmp_path):
    be = Backend(echo)
    lt = tls_listen(pki, custom="maxVersion: tls1.2; "
                                "cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384, "
                                "ecdhe_ecdsa-aes_128_gcm_sha256; nextProtos: h2, http/1.1; "
                                "curvePreferences: p384")
    t = tunnel(lt, backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    version, cipher, alpn, _ = roundtrip(port, client_ctx(pki, alpn=["http/1.1", "h2"]))
    assert (version, cipher, alpn) == ("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "h2")
    assert fails(port, client_ctx(pki, ciphers="ECDHE-ECDSA-CHACHA20-POLY1305"))
    # None in common: the handshake fails with no_application_protocol.
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        roundtrip(port, client_ctx(pki, alpn=["h3"]))
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                          "-groups", "X25519:P-384:P-256"], input=b"", stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=20).stdout
    assert b"Server Temp Key: ECDH, secp384r1" in out or b"P-384" in out, out


@pytest.mark.parametrize("side", ["listen", "connect"])
def test_invalid_custom_settings_abort(daemons, pki, tmp_path, side):
    if side == "listen":
        t = tunnel(tls_listen(pki, custom="minVersion: tls1.2; frobnicate: 1"))
    else:
        t = tunnel(None, {"tls": True, "custom": "maxVersion: tls1.4"})
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    link_pki(pki, tmp_path)
    d = daemons(["--foreground", "--mono", "--config", cfg])
    d.wait_for("settings is invalid.")
    # The process ends by itself; a stop signal sent while it is exiting would end it with 0.
    d.proc.wait(timeout=20)
    assert d.stop() == 2
    err = {"listen": 'Error: Unknown custom setting: "frobnicate".',
           "connect": 'Error: Invalid custom setting: "maxVersion: tls1.4".'}[side]
    assert (f"ABORTED: Tunnel {display_name(t)} {side} settings is invalid.\n"
            f"         {err}\n").encode() in d.err


def test_garbage_and_silence_end_only_their_own_relay(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki), backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"  # a ClientHello cut short
    for junk, reset in [(b"GET / HTTP/1.0\r\n\r\n", False), (hello, False), (b"", False),
                        (hello, True)]:
        s = connect(port)
        s.sendall(junk)
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            continue
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(1 << 16):  # the daemon closes its end once the handshake has failed
                pass
        except ConnectionResetError:
            pass
        s.close()
    roundtrip(port, client_ctx(pki))
    # A reset connection is closed by the daemon without a word back, so its end is only seen
    # in the descriptor table: once every relay is over, the listener is the only socket left.
    deadline = time.monotonic() + 20
    while socket_count(d.proc.pid, t) > 1 and time.monotonic() < deadline:
        select.select([], [], [], 0.01)
    assert socket_count(d.proc.pid, t) == 1
    assert b"WARNING" not in d.err and b"ABORTED" not in d.err


# --- handshake deadline --------------------------------------------------------------------

def held_tcp_sockets(local_port, remote_port):
    """The TCP sockets still held by a descriptor (those a process has closed show inode 0)
    whose local port is local_port or whose peer's port is remote_port."""
    found = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                rows = [r.split() for r in f.readlines()[1:]]
        except OSError:  # no IPv6
            continue
        for cols in rows:
            local, remote = (int(c.rsplit(":", 1)[1], 16) for c in cols[1:3])
            if cols[9] != "0" and (local == local_port or remote == remote_port):
                found.add(cols[9])
    return len(found)


def socket_count(pid, t=None):
    """The sockets a process holds (its event loops add descriptors of their own as they
    start, so only sockets are counted; every loop's copy of a listening socket counts once).
    The daemon is not dumpable, so only root may list its descriptors; for another user its
    sockets are told by their ports in the system's tables (tunnel t: on its listen port, or
    to its backend)."""
    base = f"/proc/{pid}/fd"
    sockets = set()
    try:
        names = os.listdir(base)
    except PermissionError:
        return held_tcp_sockets(t["listen"]["port"], t["connect"]["port"])
    for f in names:
        try:
            link = os.readlink(os.path.join(base, f))
        except FileNotFoundError:  # closed while we looked
            continue
        if link.startswith("socket:"):
            sockets.add(link)
    return len(sockets)


def wait_for_sockets(pid, want, t):
    deadline = time.monotonic() + 30
    while socket_count(pid, t) != want and time.monotonic() < deadline:
        select.select([], [], [], 0.01)
    assert socket_count(pid, t) == want


def dropped(s):
    """Waits for the daemon to end a connection on which nothing was sent."""
    s.settimeout(30)
    try:
        assert s.recv(1) == b""
    except ConnectionResetError:
        pass
    s.close()


def test_silent_clients_of_an_authenticating_listener_hold_no_backend(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **{"client-auth": "required", "ca": ["ca.pem"],
                                  "handshake-timeout": 2}), backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    silent = [connect(port) for _ in range(200)]
    # A client with a certificate is served beside them.
    roundtrip(port, client_ctx(pki, "client-chain.pem", "client.key"))
    # The silent ones are accepted, held until their deadline and dropped, and not one of them
    # was given a backend connection: the only one is the served client's.
    for s in silent:
        dropped(s)
    assert be.count == 1
    wait_for_sockets(d.proc.pid, 1, t)
    assert b"WARNING" not in d.err


def test_silent_client_of_a_listener_without_client_certificates(daemons, pki, tmp_path):
    closed = threading.Event()
    how = []

    def until_closed(conn):
        try:
            while conn.recv(1 << 16):
                pass
            how.append("clean end")
        except ConnectionResetError:
            how.append("reset")
        closed.set()

    be = Backend(until_closed)
    t = tunnel(tls_listen(pki, **{"client-auth": "request", "handshake-timeout": 1}),
               backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    s = connect(t["listen"]["port"])
    # The backend is dialled first, as always here; at the deadline both connections end.
    assert be.accepted.wait(20)
    dropped(s)
    assert closed.wait(30)
    assert how == ["reset"]  # cut at the deadline
    wait_for_sockets(d.proc.pid, 1, t)
    assert b"WARNING" not in d.err


@pytest.mark.parametrize("listen", [
    {"handshake-timeout": 1},
    {"certs": [{"cert": "server-chain.pem", "key": "server.key"}], "client-auth": "any",
     "ca": ["ca.pem"], "handshake-timeout": -1},
])
def test_handshake_timeout_leaves_served_clients_alone(daemons, pki, tmp_path, listen):
    # Accepted and unused on a plain listener; no deadline at all with a negative value.
    be = Backend(echo)
    t = tunnel(listen, backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    port = t["listen"]["port"]
    if "certs" in listen:
        roundtrip(port, client_ctx(pki, "client-chain.pem", "client.key"))
    else:
        with connect(port) as s:
            s.sendall(b"plain")
            assert s.recv(100) == b"plain"
    assert b"WARNING" not in d.err


# --- backend -------------------------------------------------------------------------------

BACKENDS = [
    # connect settings, backend server context kwargs, ok, error text part
    ({"server-name": "localhost", "ca": ["ca.pem"]}, {}, True, None),
    ({"ca": ["ca.pem"]}, {}, True, None),  # verified against the IP address 127.0.0.1
    ({"server-name": "wrong.test", "ca": ["ca.pem"]}, {}, False, "hostname mismatch"),
    ({"server-name": "localhost", "ca": ["inter.pem"]}, {}, True, None),  # the issuing CA alone
    ({"server-name": "a.test", "ca": ["inter.pem"]}, {}, True, None),
    ({"server-name": "b.test", "ca": ["inter.pem"]}, {}, False, "hostname mismatch"),
    ({"server-name": "localhost"}, {}, False, "unable to get local issuer certificate"),
    ({"server-name": "wrong.test", "server-verify": "skip"}, {}, True, None),
    ({"server-name": "localhost", "server-verify": "cert", "ca": ["ca.pem", "inter.pem"]}, {},
     True, None),
    ({"server-name": "localhost", "ca": ["ca.pem"]}, {"client_ca": "ca.pem"}, False, None),
    ({"server-name": "localhost", "ca": ["ca.pem"],
      "certs": [{"cert": "client-chain.pem", "key": "client.key"}]}, {"client_ca": "ca.pem"},
     True, None),
]


@pytest.mark.parametrize("ct,srv,ok,error", BACKENDS)
def test_backend_verification(daemons, pki, tmp_path, ct, srv, ok, error):
    be = Backend(echo, tls=server_ctx(pki, **srv))
    t = tunnel(None, dict({"tls": True}, **ct), backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    s = connect(t["listen"]["port"])
    s.sendall(b"through")
    got = b""
    try:
        while got != b"through":
            b = s.recv(100)
            if not b:
                break
            got += b
    except ConnectionResetError:
        pass
    assert (got == b"through") == ok
    # A backend that refuses the client's certificate says so after a TLS 1.3 client has
    # finished its handshake, so that failure ends the relay instead of the dial.
    if error:
        d.wait_for(f"WARNING: Failed to dial to backend server: {display_name(t)}.\n"
                   f"         Error: certificate verify failed: {error}.\n")
    s.close()


def test_backend_handshake_within_the_dial_timeout(daemons, pki, tmp_path):
    quiet = threading.Event()
    be = Backend(lambda conn: quiet.wait(60))  # accepts, then never answers the ClientHello
    t = tunnel(None, {"tls": True, "server-name": "localhost", "ca": ["ca.pem"], "timeout": 1},
               backend_port=be.port)
    d = start(daemons, pki, [t], tmp_path)
    s = connect(t["listen"]["port"])
    d.wait_for(f"WARNING: Failed to dial to backend server: {display_name(t)}.\n"
               f"         Error: tls handshake with 127.0.0.1:{be.port}: i/o timeout.\n")
    try:
        assert s.recv(10) == b""
    except ConnectionResetError:
        pass
    s.close()
    quiet.set()


def test_backend_versions_and_alpn(daemons, pki, tmp_path):
    seen = {}

    def record(conn):
        seen["version"] = conn.version()
        seen["alpn"] = conn.selected_alpn_protocol()
        echo(conn)

    be = Backend(record, tls=server_ctx(pki, alpn=["h2", "http/1.1"]))
    t = tunnel(None, {"tls": True, "server-name": "localhost", "ca": ["ca.pem"],
                      "custom": "maxVersion: tls1.2; nextProtos: http/1.1"}, backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    s = connect(t["listen"]["port"])
    s.sendall(b"x")
    assert s.recv(10) == b"x"
    s.close()
    assert seen == {"version": "TLSv1.2", "alpn": "http/1.1"}


def test_bulk_both_ways_through_tls_on_both_sides(daemons, pki, tmp_path):
    be = Backend(echo, tls=server_ctx(pki))
    t = tunnel(tls_listen(pki), {"tls": True, "server-name": "localhost", "ca": ["ca.pem"]},
               backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    data = os.urandom(4 << 20)
    # One thread drives both directions: an SSL object must not be used by two at once.
    c = RawTls(connect(t["listen"]["port"]), client_ctx(pki))
    c.sock.setblocking(False)
    sent, got, pending = 0, bytearray(), b""
    while len(got) < len(data):
        if not pending and sent < len(data):
            pending = c.record(data[sent:sent + 65536])
            sent = min(len(data), sent + 65536)
        r, w, _ = select.select([c.sock], [c.sock] if pending else [], [], 20)
        assert r or w, "stalled"
        if w:
            pending = pending[c.sock.send(pending):]
        if r:
            b = c.sock.recv(1 << 16)
            assert b, "closed early"
            c.inc.write(b)
            try:
                while True:
                    got += c.obj.read(1 << 16)
            except ssl.SSLWantReadError:
                pass
    assert bytes(got) == data


# --- half-close ----------------------------------------------------------------------------

class RawTls:
    """A TLS client over memory BIOs, so that close_notify, a TCP end and a record cut in
    half can each be sent on their own."""

    def __init__(self, sock, ctx, name="localhost"):
        self.sock = sock
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_hostname=name)
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
        self._flush()

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        b = self.sock.recv(1 << 16)
        if not b:
            self.inc.write_eof()
        else:
            self.inc.write(b)

    def send(self, data):
        self.obj.write(data)
        self._flush()

    def record(self, data):
        self.obj.write(data)
        return self.out.read()

    def close_notify(self):
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def recv_all(self):
        """Reads until the peer's clean end; raises on a failure."""
        got = b""
        while True:
            try:
                b = self.obj.read(1 << 16)
                if not b:
                    return got
                got += b
            except ssl.SSLWantReadError:
                self._fill()
            except ssl.SSLZeroReturnError:
                return got


def reply_after_eof(conn):
    """Reads to the client's end of stream, then answers and ends."""
    got = b""
    while True:
        b = conn.recv(1 << 16)
        if not b:
            break
        got += b
    conn.sendall(b"reply:" + got)
    if isinstance(conn, ssl.SSLSocket):
        conn.unwrap()


@pytest.mark.parametrize("how", ["close_notify", "tcp_end"])
def test_half_close_over_tls(daemons, pki, tmp_path, how):
    be = Backend(reply_after_eof, tls=server_ctx(pki))
    t = tunnel(tls_listen(pki), {"tls": True, "server-name": "localhost", "ca": ["ca.pem"]},
               backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    c = RawTls(connect(t["listen"]["port"]), client_ctx(pki))
    c.send(b"request")
    if how == "close_notify":
        c.close_notify()
    c.sock.shutdown(socket.SHUT_WR)
    # Our direction ended, the other one carries the whole answer back.
    assert c.recv_all() == b"reply:request"
    c.sock.close()


def test_record_cut_in_half_closes_both(daemons, pki, tmp_path):
    be = Backend(reply_after_eof, tls=server_ctx(pki))
    t = tunnel(tls_listen(pki), {"tls": True, "server-name": "localhost", "ca": ["ca.pem"]},
               backend_port=be.port)
    start(daemons, pki, [t], tmp_path)
    c = RawTls(connect(t["listen"]["port"]), client_ctx(pki))
    c.send(b"request")
    rec = c.record(b"more data that never arrives whole")
    c.sock.sendall(rec[: len(rec) // 2])
    c.sock.shutdown(socket.SHUT_WR)
    # An error, not an end of stream: no answer comes back.
    try:
        got = c.recv_all()
    except (ssl.SSLError, OSError):
        got = b""
    assert b"reply" not in got
    c.sock.close()


def test_refused_client_certificate_is_logged(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **{"client-auth": "required", "ca": ["ca.pem"]}),
               backend_port=be.port)
    link_pki(pki, tmp_path)
    cfg = {"log": "-", "tunnels": [t]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg)
    port = t["listen"]["port"]
    assert fails(port, client_ctx(pki, "rogue.pem", "rogue.key"))
    d.wait_for(" reason=")
    line = d.err.decode().split("time=", 1)[1]
    assert f"tunnel=0 name=\"{display_name(t)}\" client=127.0.0.1:" in line, line
    # Refused before the backend is dialled: nothing moved, and the reason names the handshake.
    assert " up=0 down=0 " in line and " reason=\"handshake:" in line, line
    assert not be.accepted.is_set()
    be.close()


# --- sessions across event loops -----------------------------------------------------------

def two_cpus():
    """Two CPUs of this process's own, or a skip: the daemon runs an event loop per CPU."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs for two event loops")
    return set(cpus[:2])


def start_on(daemons, pki, tunnels, tmp_path, cpus):
    """Starts the daemon on cpus only, so with one event loop for each."""
    return start(daemons, pki, tunnels, tmp_path,
                 preexec_fn=lambda: os.sched_setaffinity(0, cpus))


@pytest.mark.parametrize("custom,version,auth", [
    ("", "TLSv1.3", False),                                   # tickets
    ("maxVersion: tls1.2", "TLSv1.2", False),                 # tickets
    ("maxVersion: tls1.2; SessionTicketsDisabled: true", "TLSv1.2", False),  # session IDs
    ("maxVersion: tls1.2; SessionTicketsDisabled: true", "TLSv1.2", True),
])
def test_sessions_resume_on_every_event_loop(daemons, pki, tmp_path, custom, version, auth):
    """Each event loop has TLS contexts of its own; a session begun on one resumes on whichever
    loop accepts the next connection, as one listener's sessions do."""
    cpus = two_cpus()
    be = Backend(echo)
    lt = tls_listen(pki, custom=custom)
    if auth:
        lt.update({"client-auth": "required", "ca": ["ca.pem"]})
    t = tunnel(lt, backend_port=be.port)
    start_on(daemons, pki, [t], tmp_path, cpus)
    port = t["listen"]["port"]
    ctx = client_ctx(pki, *(("client-chain.pem", "client.key") if auth else ()))
    session = None
    for i in range(20):
        with ctx.wrap_socket(connect(port), server_hostname="localhost", session=session) as s:
            s.sendall(b"ping")
            assert recv_exact(s, 4) == b"ping"  # a TLS 1.3 ticket comes in before the reply
            assert s.version() == version
            assert s.session_reused == (i > 0), i
            session = s.session
    be.close()
