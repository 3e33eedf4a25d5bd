"""The operations features on TLS listeners: the connection log's TLS fields and handshake
reasons, and the PROXY protocol version 2 header's TLVs read by a raw receiver and by HAProxy."""
import re
import socket
import ssl
import struct
import subprocess
import threading

import pytest

from conftest import Backend, echo, log_line, start_daemon, write_config
from test_ops import haproxy, peers  # noqa: F401 (peers is a fixture)
from test_tls import Pki, client_ctx, connect, link_pki, tls_connect, tls_listen, tunnel


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def start(daemons, pki, tmp_path, t, **top):
    link_pki(pki, tmp_path)
    cfg = {"log": "-", **top, "tunnels": [t]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg)


def fields(line):
    """The TLS fields of a log line, from tls= to the byte counts."""
    return line.split(" tls=", 1)[1].split(" up=", 1)[0]


def sha256(pki, name):
    out = subprocess.run(["openssl", "x509", "-in", pki.path(name), "-noout", "-fingerprint",
                          "-sha256"], check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "").lower()


def exchange(port, ctx, name="localhost"):
    with tls_connect(port, ctx, name) as s:
        sport = s.getsockname()[1]
        s.sendall(b"ping")
        assert s.recv(10) == b"ping"
    return sport


ALPN = "nextProtos: h2, http/1.1"
LOGGED = [
    # listen settings, client certificate, the fields logged
    ({"custom": ALPN}, None,
     "TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=localhost alpn=h2 subject= verified=none pin="),
    ({"client-auth": "required", "ca": ["ca.pem"], "custom": ALPN}, "client",
     "TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=localhost alpn=h2 subject=\"CN=client\" "
     "verified=ca pin="),
    ({"client-auth": "any", "ca": ["ca.pem"]}, "client",
     "TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=localhost alpn= subject=\"CN=client\" "
     "verified=none pin="),
    ({"client-verify": "cert", "ca": ["inter.pem"]}, "client",
     "TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 sni=localhost alpn= subject=\"CN=client\" "
     "verified=pin pin={inter}"),
]


@pytest.mark.parametrize("listen,cert,want", LOGGED)
def test_log_tells_what_the_handshake_settled(daemons, pki, tmp_path, listen, cert, want):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **listen), backend_port=be.port)
    d = start(daemons, pki, tmp_path, t)
    ctx = client_ctx(pki, *((f"{cert}-chain.pem", f"{cert}.key") if cert else ()),
                     alpn=["h2"] if "nextProtos" in listen.get("custom", "") else None)
    sport = exchange(t["listen"]["port"], ctx)
    line = log_line(d, f" client=127.0.0.1:{sport} ")
    assert fields(line) == want.format(inter=sha256(pki, "inter.pem"))


def test_log_gives_the_library_reason_of_a_failed_handshake(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **{"client-auth": "required", "ca": ["ca.pem"]}),
               backend_port=be.port)
    d = start(daemons, pki, tmp_path, t)
    raw = connect(t["listen"]["port"])
    sport = raw.getsockname()[1]
    with pytest.raises((ssl.SSLError, OSError)):
        s = client_ctx(pki, "rogue.pem", "rogue.key").wrap_socket(raw,
                                                                    server_hostname="localhost")
        s.sendall(b"x")
        s.recv(10)
    line = log_line(d, f" client=127.0.0.1:{sport} ")
    assert line.endswith(' end= reason="handshake:certificate verify failed"'), line
    assert " tls= cipher= sni= alpn= subject= verified=none pin= " in line, line
    # Plain text where a ClientHello should be: the library says what it saw.
    with connect(t["listen"]["port"]) as c:
        sport = c.getsockname()[1]
        c.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            c.recv(100)
        except ConnectionResetError:
            pass
    assert log_line(d, f" client=127.0.0.1:{sport} ").endswith(' reason="handshake:http request"')


def read_proxy_header(conn):
    head = b""
    while len(head) < 16:
        head += conn.recv(16 - len(head))
    assert head[:12] == b"\r\n\r\n\x00\r\nQUIT\n", head
    n = struct.unpack("!H", head[14:16])[0]
    body = b""
    while len(body) < n:
        body += conn.recv(n - len(body))
    return head, body


def tlvs(data):
    out = []
    while data:
        t, n = data[0], struct.unpack("!H", data[1:3])[0]
        out.append((t, data[3:3 + n]))
        data = data[3 + n:]
    return out


PROXIED = [
    # listen settings, client certificate, client flags, verify
    ({"client-auth": "required", "ca": ["ca.pem"]}, "client", 0x07, 0),
    ({"client-auth": "any", "ca": ["ca.pem"]}, "client", 0x07, 1),  # taken unchecked
    ({"client-auth": "request"}, "client", 0x07, 1),
    ({"client-verify": "cert", "ca": ["client.pem"]}, "client", 0x07, 0),
    ({}, None, 0x01, 1),
]


@pytest.mark.parametrize("listen,cert,flags,verify", PROXIED)
def test_proxy_v2_carries_the_handshake(daemons, pki, tmp_path, listen, cert, flags, verify):
    got = {}
    done = threading.Event()

    def receive(conn):
        got["head"], got["body"] = read_proxy_header(conn)
        done.set()
        echo(conn)

    be = Backend(receive)
    t = tunnel(tls_listen(pki, custom=ALPN, **listen),
               {"proxy-protocol": "v2"}, backend_port=be.port)
    start(daemons, pki, tmp_path, t)
    ctx = client_ctx(pki, *((f"{cert}-chain.pem", f"{cert}.key") if cert else ()),
                     alpn=["http/1.1"])
    raw = connect(t["listen"]["port"])
    # The backend is dialled only once the handshake is over.
    assert not done.wait(0.2) and be.count == 0
    s = ctx.wrap_socket(raw, server_hostname="a.test")
    s.sendall(b"ping")
    assert s.recv(10) == b"ping"
    sport = s.getsockname()[1]
    s.close()
    assert done.wait(20)
    body = got["body"]
    assert got["head"][12:14] == b"\x21\x11"
    assert struct.unpack("!HH", body[8:12]) == (sport, t["listen"]["port"])
    listed = tlvs(body[12:])
    assert listed[:2] == [(0x01, b"http/1.1"), (0x02, b"a.test")], listed
    kind, ssl_block = listed[2]
    assert kind == 0x20 and ssl_block[0] == flags
    assert struct.unpack("!I", ssl_block[1:5])[0] == verify
    subs = dict(tlvs(ssl_block[5:]))
    assert subs[0x21] == b"TLSv1.3" and subs[0x23] == b"TLS_AES_256_GCM_SHA384"
    assert subs.get(0x22) == (b"client" if cert else None)


def test_haproxy_reads_the_v2_header_of_a_tls_listener(daemons, peers, pki, tmp_path):  # noqa
    port = haproxy(peers, tmp_path, "src=%[src] sport=%[src_port] authority=%[fc_pp_authority]")
    t = tunnel(tls_listen(pki, **{"client-auth": "required", "ca": ["ca.pem"]}),
               {"proxy-protocol": "v2"}, backend_port=port)
    start(daemons, pki, tmp_path, t)
    s = tls_connect(t["listen"]["port"], client_ctx(pki, "client-chain.pem", "client.key"),
                    name="a.test")
    sport = s.getsockname()[1]
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    reply = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        reply += b
    s.close()
    assert reply.endswith(f"src=127.0.0.1 sport={sport} authority=a.test\n".encode()), reply


def test_log_escapes_a_hostile_server_name(daemons, pki, tmp_path):
    # The client chooses the name: blanks, quotes, '=', a backslash, a control byte and a byte
    # that is not UTF-8 must neither split the line into false fields nor reach it raw.
    be = Backend(echo)
    t = tunnel(tls_listen(pki), backend_port=be.port)
    d = start(daemons, pki, tmp_path, t)
    hostile = b'evil name" reason=x\\\x01\xff'
    subprocess.run([b"openssl", b"s_client", b"-brief", b"-connect",
                    b"127.0.0.1:%d" % t["listen"]["port"], b"-servername", hostile],
                   input=b"ping", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=30, check=False)
    want = ' sni="evil name\\" reason=x\\\\\\x01\\xff" '
    d.wait_for(want)
    line = next(l for l in d.err.decode().splitlines() if want in l)
    # The one real reason field comes last.
    assert line.count(" reason=") == 2 and re.search(r" reason=[a-z-]+$", line), line


def test_log_tells_a_handshake_time_out(daemons, pki, tmp_path):
    be = Backend(echo)
    t = tunnel(tls_listen(pki, **{"handshake-timeout": 1}), backend_port=be.port)
    d = start(daemons, pki, tmp_path, t)
    with connect(t["listen"]["port"]) as silent:
        line = log_line(d, f" client=127.0.0.1:{silent.getsockname()[1]} ")
        # Cut by the daemon: a reset, written before the line.
        with pytest.raises(ConnectionResetError):
            silent.recv(1)
    assert line.endswith(" end= reason=handshake-timeout"), line
