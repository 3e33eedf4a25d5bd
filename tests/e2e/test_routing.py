"""Tunnels sharing one listen endpoint, routed by the server name of the ClientHello: routes
that terminate TLS with their own settings and routes that pass the TLS stream through to a
TLS backend, a default route, every refusal, sessions that never resume on another route, and
reloads that change the routes while the other routes' relays go on. Real clients throughout:
Python's ssl, `openssl s_client -servername` and curl --resolve."""
import os
import re
import socket
import ssl
import subprocess

import pytest

from conftest import (Backend, connect, copy_keys, free_port, log_line, recv_all, reload, run,
                      start_daemon, wait_listening, write_config)
from test_tls import Pki, link_pki


def banner_of(text, http=True):
    """A backend that says text first, then echoes; an HTTP request gets a reply and the end
    (with http)."""
    def serve(conn):
        conn.sendall(text.encode() + b"\n")
        while True:
            b = conn.recv(1 << 16)
            if not b:
                return
            if http and b.startswith(b"GET "):
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b)
    return serve


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    p = Pki(tmp_path_factory.mktemp("routing pki"))
    copy_keys(p.dir, {"server-c.key": "p256_3.pem", "server-d.key": "p256_4.pem",
                      "server-p.key": "p256_6.pem"})
    p.leaf("server-c", "inter", dns=["c.test", "x.b.test"])
    p.leaf("server-d", "inter", dns=["default.test"])
    p.leaf("server-p", "inter", dns=["p.test"])
    for n in ("server-c", "server-d", "server-p"):
        p.cat(f"{n}-chain.pem", f"{n}.pem", "inter.pem")
    return p


def certs(name):
    """The listen.certs of the server certificate name ("server" has a.test, "server-b"
    *.b.test, "server-c" c.test and x.b.test, "server-d" default.test)."""
    return [{"cert": f"{name}-chain.pem", "key": f"{name}.key"}]


def route(port, backend, names=None, **listen):
    lt = {"address": "127.0.0.1", "port": port, **listen}
    if names is not None:
        lt["server-names"] = names
    return {"listen": lt, "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}}


def start(daemons, pki, tmp_path, tunnels, **top):
    cfg = {"log": "-", **top, "tunnels": tunnels}
    path = write_config(tmp_path / "kavrik.json", cfg)
    link_pki(pki, tmp_path)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg)


def client(pki, name, cert=None, **kw):
    """A TLS client of the daemon through Python's ssl, verifying the server's certificate for
    name (sent as SNI; none: no SNI and no name check)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(pki.path("ca.pem"))
    if name is None:
        ctx.check_hostname = False
    if cert:
        ctx.load_cert_chain(pki.path(f"{cert}-chain.pem"), pki.path(f"{cert}.key"))
    for k, v in kw.items():
        setattr(ctx, k, v)
    return ctx


def first_line(pki, port, name, **kw):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with client(pki, name, **kw).wrap_socket(raw, server_hostname=name) as c:
            line = b""
            while not line.endswith(b"\n"):
                b = c.recv(100)
                assert b, line
                line += b
            c.sendall(b"ping")
            assert c.recv(100) == b"ping"
            return line.decode().strip()


class TlsBackend:
    """`openssl s_server` with the p.test certificate, for one connection: each line it reads
    comes back reversed."""

    def __init__(self, pki):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-naccept", "1",
             "-cert", pki.path("server-p-chain.pem"), "-key", pki.path("server-p.key"),
             "-cert_chain", pki.path("inter.pem"), "-rev", "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_listening(self.proc, [self.port])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def test_routes_on_one_endpoint_each_reach_their_own_backend(daemons, pki, tmp_path):
    """Three terminating routes, a pass-through one to a TLS backend whose certificate the
    client verifies end to end, and a default route, on one port; an exact name beats a
    wildcard, in any case and with a trailing dot."""
    bes = {k: Backend(banner_of(k)) for k in ("A", "B", "C", "D")}
    tls_be = TlsBackend(pki)
    port = free_port()
    d = start(daemons, pki, tmp_path, [
        route(port, bes["A"].port, ["A.test."], certs=certs("server")),
        route(port, bes["B"].port, ["*.b.test"], certs=certs("server-b")),
        route(port, bes["C"].port, ["c.test", "X.b.test"], certs=certs("server-c")),
        route(port, tls_be.port, ["p.test"]),
        route(port, bes["D"].port, certs=certs("server-d")),
    ])
    try:
        for name, want in [("a.test", "A"), ("y.b.test", "B"), ("x.b.test", "C"),
                           ("c.test", "C"), ("default.test", "D")]:
            assert first_line(pki, port, name) == want, name
        # No SNI, and names no route has (the wildcard is one label deep): the default route.
        assert first_line(pki, port, None) == "D"
        for name in ["b.test", "z.y.b.test"]:
            with pytest.raises(ssl.SSLCertVerificationError):
                first_line(pki, port, name)
        # The openssl command with -servername.
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                            "-servername", "A.TEST", "-CAfile", pki.path("ca.pem"),
                            "-verify_return_error", "-verify_hostname", "a.test", "-quiet"],
                           input=b"GET /\n", capture_output=True, timeout=30)
        assert r.stdout.startswith(b"A\n"), r
        # curl, with the name resolved to the endpoint: the banner reads as an HTTP/0.9 reply.
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", pki.path("ca.pem"),
                            "--resolve", f"y.b.test:{port}:127.0.0.1", "--http0.9",
                            f"https://y.b.test:{port}/"], capture_output=True, timeout=30)
        assert r.stdout.startswith(b"B\n"), r
        # Passed through: the TLS backend's own certificate, verified for p.test.
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with client(pki, "p.test").wrap_socket(raw, server_hostname="p.test") as c:
                assert c.getpeercert()["subject"] == ((("commonName", "server-p"),),)
                c.sendall(b"through\n")
                assert c.recv(100) == b"hguorht\n"
        line = log_line(d, "backend=127.0.0.1:%d " % tls_be.port)
        assert "tunnel=3 " in line and " tls= " not in line, line
        # No TLS at all: the terminating default route's handshake fails, as on any listener.
        try:
            not_tls(port)
        except ConnectionResetError:
            pass
        line = log_line(d, 'reason="handshake:')
        assert "tunnel=4 " in line, line
    finally:
        tls_be.close()
    # Each route's own tunnel in the log.
    for k, i in [("A", 0), ("B", 1), ("C", 2), ("D", 4)]:
        assert re.search(rf"tunnel={i} .*backend=127.0.0.1:{bes[k].port}", d.err.decode())
    assert d.stop() == 0


def not_tls(port, data=b"GET / HTTP/1.0\r\n\r\n"):
    with connect(port) as c:
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
        return recv_all(c)


def test_a_pass_through_default_relays_what_is_no_tls_as_it_came(daemons, pki, tmp_path):
    be, echo_be = Backend(banner_of("A")), Backend(banner_of("plain", http=False))
    port = free_port()
    start(daemons, pki, tmp_path, [route(port, be.port, ["a.test"], certs=certs("server")),
                                   route(port, echo_be.port)])
    # An SSLv2-format hello is no TLS either.
    for data in [b"GET / HTTP/1.0\r\n\r\n", bytes.fromhex("802b0103010012000000100000")]:
        assert not_tls(port, data) == b"plain\n" + data
    assert first_line(pki, port, "a.test") == "A"


REFUSALS = [
    ("unknown-name", "z.test"),
    ("no-sni", None),
]


def test_refusals_without_a_default_route(daemons, pki, tmp_path):
    """No default route: a name no route has and a hello without one get the
    unrecognized_name alert, bytes that are no TLS a close; each is logged under the
    endpoint's first tunnel and counted, and no backend is dialled."""
    be, p_be = Backend(banner_of("A")), Backend(banner_of("P"))
    port, mport = free_port(), free_port()
    d = start(daemons, pki, tmp_path,
              [route(port, be.port, ["a.test"], certs=certs("server")),
               route(port, p_be.port, ["p.test"])],
              metrics={"address": "127.0.0.1", "port": mport})
    for reason, name in REFUSALS:
        with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
            first_line(pki, port, name)
        assert f"reason=route:{reason}" in log_line(d, f"reason=route:{reason}")
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                        "-servername", "other.test"], input=b"", capture_output=True,
                       timeout=30)
    assert b"alert number 112" in r.stderr or b"unrecognized name" in r.stderr, r
    assert not_tls(port) == b""
    line = log_line(d, "reason=route:not-tls")
    assert "tunnel=0 " in line, line
    assert be.count == 0 and p_be.count == 0
    with connect(mport) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        text = recv_all(c).decode()
    for reason, n in [("no-sni", 1), ("not-tls", 1), ("unknown-name", 2)]:
        assert re.search(rf'kavrik_connections_ended_total\{{tunnel="0",[^}}]*'
                         rf'reason="route:{reason}"\}} {n}\n', text), text
    assert re.search(r'kavrik_connections_accepted_total\{tunnel="0",[^}]*\} 4\n', text), text
    assert re.search(r'kavrik_connections_accepted_total\{tunnel="1",[^}]*\} 0\n', text), text
    # Nothing of it on the status lines.
    assert b"WARNING" not in d.err
    assert first_line(pki, port, "a.test") == "A"
    assert d.stop() == 0


def test_a_silent_client_is_cut_at_the_one_deadline(daemons, pki, tmp_path):
    be = Backend(banner_of("A"))
    port = free_port()
    d = start(daemons, pki, tmp_path, [
        route(port, be.port, ["a.test"], certs=certs("server"), **{"handshake-timeout": 1}),
        route(port, be.port, ["b.test"], certs=certs("server"), **{"handshake-timeout": 1})])
    with connect(port) as c:
        # Half a hello: the record header says more is to come.
        c.sendall(bytes.fromhex("160301020001"))
        try:
            assert c.recv(100) == b""
        except ConnectionResetError:
            pass  # closed with the half hello unread
    assert "reason=handshake-timeout" in log_line(d, "reason=handshake-timeout")
    assert be.count == 0


def test_endpoint_level_keys_must_agree(pki, tmp_path):
    port = free_port()
    link_pki(pki, tmp_path)
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [
        route(port, 9, ["a.test"], certs=certs("server")),
        route(port, 10, ["b.test"], certs=certs("server"), **{"handshake-timeout": 3})]})
    r = run(["--foreground", "--mono", "--config", cfg], timeout=60)
    assert r.returncode == 2
    assert r.stderr.decode().endswith(
        f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:10> listen settings is invalid.\n"
        "         Error: handshake-timeout differs from tunnel 0's: the tunnels sharing a "
        "listen endpoint must agree on it.\n"), r.stderr


def closing(text):
    """A backend that says text and ends: the client reads the whole TLS 1.3 ticket flight
    before the end."""
    def serve(conn):
        conn.sendall(text.encode() + b"\n")
    return serve


def s_client(pki, port, name, tmp_path, version, session=None, cert=None, extra=()):
    """One `openssl s_client` handshake; returns (resumed, new session file, output)."""
    out = tmp_path / f"sess-{name}-{len(os.listdir(tmp_path))}.pem"
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name,
            "-CAfile", pki.path("ca.pem"), version, "-ign_eof", "-sess_out", str(out), *extra]
    if session:
        args += ["-sess_in", str(session)]
    if cert:
        args += ["-cert", pki.path(f"{cert}.pem"), "-key", pki.path(f"{cert}.key"),
                 "-cert_chain", pki.path("inter.pem")]
    r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    text = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return "Reused, " in text, out, text


# TLS 1.3 without tickets has no session to resume at all (a listener with tickets disabled
# sends no NewSessionTicket), so it has no row: its positive control could not pass.
ISOLATION = [("-tls1_3", ""), ("-tls1_2", "maxVersion:tls1.2"),
             ("-tls1_2", "maxVersion:tls1.2;SessionTicketsDisabled:true")]


@pytest.mark.parametrize("version,custom", ISOLATION,
                         ids=["1.3 tickets", "1.2 tickets", "1.2 session ids"])
def test_a_session_never_resumes_on_another_route(daemons, pki, tmp_path, version, custom):
    """A session of route B, offered with route A's name (A requires a client certificate the
    client does not have): a full handshake under A's policy, which fails, never a resumption.
    The same session first resumes on B, so the test cannot pass for the wrong reason."""
    be_a, be_b = Backend(closing("A")), Backend(closing("B"))
    port = free_port()
    sessions = tmp_path / "sessions"
    sessions.mkdir()
    d = start(daemons, pki, tmp_path, [
        route(port, be_a.port, ["a.test"], certs=certs("server"), custom=custom,
              **{"client-auth": "required", "ca": ["ca.pem"]}),
        route(port, be_b.port, ["x.b.test"], certs=certs("server-b"), custom=custom)])
    resumed, session, text = s_client(pki, port, "x.b.test", sessions, version)
    assert not resumed and "Verification: OK" in text, text
    resumed, _, text = s_client(pki, port, "x.b.test", sessions, version, session)
    assert resumed, text
    resumed, _, text = s_client(pki, port, "a.test", sessions, version, session)
    assert not resumed, text
    assert "banner" not in text and be_a.count == 0, text
    # With its certificate the client passes A's policy, in a full handshake of its own.
    resumed, _, text = s_client(pki, port, "a.test", sessions, version, session, cert="client")
    assert not resumed and "Verification: OK" in text, text
    line = log_line(d, 'subject="CN=client"')
    assert "tunnel=0 " in line and "verified=ca " in line and "down=2 " in line, line


def test_each_route_applies_its_own_settings(daemons, pki, tmp_path):
    """Route "s.test" sets one TLS setting, the default route none: a client sees the routed
    tunnel's value under its name only."""
    be_s, be_d = Backend(banner_of("S")), Backend(banner_of("D"))
    cases = [
        # (listen keys of the route, of the default route, a client that the route refuses
        # and the default admits)
        ({"custom": "minVersion:tls1.3"}, {}, {"maximum_version": ssl.TLSVersion.TLSv1_2}),
        ({"custom": "maxVersion:tls1.2;cipherSuites:ecdhe_ecdsa-aes_256_gcm_sha384"}, {},
         {"ciphers_": "ECDHE-ECDSA-AES128-GCM-SHA256"}),
        ({"custom": "CurvePreferences:p384"}, {}, {"curves": "prime256v1"}),
        ({"client-auth": "required", "ca": ["ca.pem"]}, {}, {}),
        ({"client-auth": "required", "ca": ["rogue.pem"]},
         {"client-auth": "required", "ca": ["ca.pem"]}, {"cert": "client"}),
        ({"client-auth": "required", "ca": ["rogue.pem"], "client-verify": "cert"},
         {"client-auth": "required", "ca": ["client.pem"], "client-verify": "cert"},
         {"cert": "client"}),
    ]
    for keys, default, refused in cases:
        port = free_port()
        d = start(daemons, pki, tmp_path, [
            route(port, be_s.port, ["s.test"], certs=certs("server"), **keys),
            route(port, be_d.port, certs=certs("server"), **default)])
        for name, want in [("s.test", False), ("default.test", True)]:
            ok = handshake(pki, port, name, refused)
            assert ok == want, (keys, name)
        assert d.stop() == 0


def handshake(pki, port, name, kw):
    kw = dict(kw)
    cert = kw.pop("cert", None)
    ciphers = kw.pop("ciphers_", None)
    curves = kw.pop("curves", None)
    ctx = client(pki, None, cert=cert, **kw)
    if ciphers:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers)
    if curves:
        ctx.set_ecdh_curve(curves)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as c:
                return c.recv(100) != b""
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        return False


def test_alpn_of_the_routed_tunnel(daemons, pki, tmp_path):
    be_s, be_d = Backend(banner_of("S")), Backend(banner_of("D"))
    port = free_port()
    start(daemons, pki, tmp_path, [
        route(port, be_s.port, ["s.test"], certs=certs("server"), custom="NextProtos:h2"),
        route(port, be_d.port, certs=certs("server"), custom="NextProtos:http/1.1")])
    for name, want in [("s.test", "h2"), ("d.test", "http/1.1")]:
        ctx = client(pki, None)
        ctx.set_alpn_protocols(["http/1.1", "h2"])
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as c:
                assert c.selected_alpn_protocol() == want, name


def test_tickets_of_the_routed_tunnel(daemons, pki, tmp_path):
    """Tickets disabled on one route only: its TLS 1.2 clients get none, the default's do."""
    be = Backend(closing("banner"))
    port = free_port()
    start(daemons, pki, tmp_path, [
        route(port, be.port, ["s.test"], certs=certs("server"),
              custom="maxVersion:tls1.2;SessionTicketsDisabled:true"),
        route(port, be.port, certs=certs("server"), custom="maxVersion:tls1.2")])
    sessions = tmp_path / "sessions"
    sessions.mkdir()
    for name, ticket in [("s.test", False), ("d.test", True)]:
        _, _, text = s_client(pki, port, name, sessions, "-tls1_2")
        assert "banner" in text, text
        assert ("TLS session ticket:" in text) == ticket, (name, text)


def test_certificates_of_each_route(daemons, pki, tmp_path):
    be_s, be_d = Backend(banner_of("S")), Backend(banner_of("D"))
    port = free_port()
    start(daemons, pki, tmp_path, [
        route(port, be_s.port, ["s.test"], certs=certs("server-c")),
        route(port, be_d.port, certs=certs("server-d"))])
    for name, cn in [("s.test", "server-c"), ("d.test", "server-d")]:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with client(pki, None).wrap_socket(raw, server_hostname=name) as c:
                assert c.getpeercert()["subject"] == ((("commonName", cn),),), name


def test_reloads_keep_sessions_and_change_routes_while_relays_go_on(daemons, pki, tmp_path):
    """A reload that leaves route B as it was keeps its sessions; one that removes route C and
    adds route E leaves the relay running through A alone."""
    bes = {k: Backend(banner_of(k)) for k in ("A", "C", "E")}
    bes["B"] = Backend(closing("B"))
    port = free_port()
    a = route(port, bes["A"].port, ["a.test"], certs=certs("server"))
    b = route(port, bes["B"].port, ["x.b.test"], certs=certs("server-b"))
    c = route(port, bes["C"].port, ["c.test"], certs=certs("server-c"))
    e = route(port, bes["E"].port, ["e.b.test"], certs=certs("server-b"))
    path = tmp_path / "kavrik.json"
    sessions = tmp_path / "sessions"
    sessions.mkdir()
    d = start(daemons, pki, tmp_path, [a, b, c])
    _, session, text = s_client(pki, port, "x.b.test", sessions, "-tls1_3")
    assert s_client(pki, port, "x.b.test", sessions, "-tls1_3", session)[0]
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    running = client(pki, "a.test").wrap_socket(raw, server_hostname="a.test")
    assert running.recv(100) == b"A\n"
    write_config(path, {"log": "-", "tunnels": [a, b, e]})
    reload(d, 1)
    running.sendall(b"still")
    assert running.recv(100) == b"still"
    assert s_client(pki, port, "x.b.test", sessions, "-tls1_3", session)[0]
    assert first_line(pki, port, "e.b.test") == "E"
    with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
        first_line(pki, port, "c.test")
    write_config(path, {"log": "-", "tunnels": [a, c]})
    reload(d, 2)
    running.sendall(b"again")
    assert running.recv(100) == b"again"
    assert first_line(pki, port, "c.test") == "C"
    running.close()
    assert d.stop() == 0


def test_routes_on_a_unix_listener(daemons, pki, tmp_path):
    """A UNIX listener shared by name: the hello is peeked there too, split over writes."""
    if os.geteuid() != 0:
        pytest.skip("which UNIX sockets the daemon listens on is known from its descriptors, "
                    "which only root may list (kavrik is not dumpable)")
    from test_unix import start_unix, unix_client
    be_a, be_d = Backend(banner_of("A")), Backend(banner_of("plain", http=False))
    front = tmp_path / "front.sock"
    link_pki(pki, tmp_path)
    cfg = {"tunnels": [
        {"listen": {"unix": str(front), "server-names": ["a.test"], "certs": certs("server")},
         "connect": {"address": "127.0.0.1", "port": be_a.port}},
        {"listen": {"unix": str(front)}, "connect": {"address": "127.0.0.1", "port": be_d.port}}]}
    d = start_unix(daemons, write_config(tmp_path / "kavrik.json", cfg), [front])
    with client(pki, "a.test").wrap_socket(unix_client(str(front)),
                                            server_hostname="a.test") as c:
        assert c.recv(100) == b"A\n"
    # A hello in two writes, the second after the first was peeked: passed through whole to
    # the default route when it is no TLS.
    with unix_client(str(front)) as s:
        s.sendall(b"\x16\x03\x01\x00")
        s.sendall(b"\x01plain bytes")
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s) == b"plain\n\x16\x03\x01\x00\x01plain bytes"
    assert d.stop() == 0


def test_after_a_proxy_header_and_with_one_to_a_pass_through_backend(daemons, pki, tmp_path):
    """The hello is peeked after the PROXY header a balancer sends; a pass-through route with
    connect.proxy-protocol writes its header, then the client's bytes as they came."""
    got = []

    def record(conn):
        got.append(recv_all(conn))

    be_a, be_p = Backend(banner_of("A")), Backend(record)
    port = free_port()
    a = route(port, be_a.port, ["a.test"], certs=certs("server"),
              **{"proxy-protocol": "v1"})
    p = route(port, be_p.port, ["p.test"], **{"proxy-protocol": "v1"})
    p["connect"]["proxy-protocol"] = "v1"
    d = start(daemons, pki, tmp_path, [a, p])
    header = b"PROXY TCP4 192.0.2.7 127.0.0.1 4000 443\r\n"
    with connect(port) as raw:
        raw.sendall(header)
        with client(pki, "a.test").wrap_socket(raw, server_hostname="a.test") as c:
            assert c.recv(100) == b"A\n"
    assert "client=192.0.2.7:4000 " in log_line(d, "client=192.0.2.7:4000 ")
    with connect(port) as raw:
        raw.sendall(header)
        ctx = client(pki, "p.test")
        obj = ctx.wrap_bio(ssl.MemoryBIO(), out := ssl.MemoryBIO(), server_hostname="p.test")
        with pytest.raises(ssl.SSLWantReadError):
            obj.do_handshake()
        hello = out.read()
        raw.sendall(hello)
        assert be_p.accepted.wait(20)
        raw.shutdown(socket.SHUT_WR)
        recv_all(raw)
    assert got and got[0].startswith(b"PROXY TCP4 192.0.2.7 127.0.0.1 4000 443\r\n"), got
    assert got[0].endswith(hello), got
    assert d.stop() == 0
