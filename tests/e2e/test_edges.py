"""The listen endpoint's edge end to end: a load balancer's PROXY header read before any TLS work
(from HAProxy and from raw sockets), the source address lists on the effective client, and the
metrics listener's /ready as a balancer's health check sees it across a start and a drain."""
import re
import signal
import socket
import ssl
import struct
import threading

import pytest

from conftest import (Backend, connect, free_port, log_line, recv_all, recv_exact, recv_header, run,
                      shown_text, start_daemon, wait_listening, write_config)
from test_ops import has_ipv6_loopback, peer, peers  # noqa: F401 (peers is a fixture)
from test_tls import Pki, client_ctx, link_pki, tls_listen

V2SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(src, sport, dst, dport, tlvs=b"", command=0x21):
    body = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport) + tlvs
    return V2SIG + bytes([command, 0x11]) + struct.pack("!H", len(body)) + body


def v1(src, sport, dst, dport):
    return f"PROXY TCP4 {src} {dst} {sport} {dport}\r\n".encode()


def reporter(conn):
    """A backend behind kavrik's connect.proxy-protocol v2: answers with the addresses and the
    TLVs the header named, one line, then echoes."""
    head = recv_header(conn, 16)
    assert head[:12] == V2SIG, head
    body = recv_header(conn, struct.unpack("!H", head[14:16])[0])
    if head[13] == 0x11:
        src, dst = socket.inet_ntoa(body[0:4]), socket.inet_ntoa(body[4:8])
        sport, dport = struct.unpack("!HH", body[8:12])
        rest = body[12:]
    else:
        src, dst = (socket.inet_ntop(socket.AF_INET6, body[i:i + 16]) for i in (0, 16))
        sport, dport = struct.unpack("!HH", body[32:36])
        rest = body[36:]
    conn.sendall(f"{src} {sport} {dst} {dport} tlvs={rest.hex()}\n".encode())
    while True:
        b = conn.recv(65536)
        if not b:
            return
        conn.sendall(b)


def read_line(s):
    out = b""
    while not out.endswith(b"\n"):
        b = s.recv(1)
        if not b:
            break
        out += b
    return out.decode()


def client(port, source="127.0.0.1", host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(20)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def start(daemons, tmp_path, listen, bport, failing=(), **top):
    port = free_port()
    cfg = {"log": "-", **top,
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": port, **listen},
                        "connect": {"address": "127.0.0.1", "port": bport,
                                    "proxy-protocol": "v2"}}]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg, failing)
    return d, port


def haproxy_front(peers, tmp_path, kport, send):  # noqa: F811
    """HAProxy in mode tcp in front of kavrik, its server line sending the header (send is
    "send-proxy" or "send-proxy-v2"), health checks off; returns its port."""
    port = free_port()
    cfg = tmp_path / "front.cfg"
    cfg.write_text(
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 20s\n  timeout server 20s\n"
        f"frontend fe\n  bind 127.0.0.1:{port}\n  default_backend be\n"
        f"backend be\n  server k 127.0.0.1:{kport} {send}\n")
    wait_listening(peers([peer("haproxy"), "-db", "-q", "-f", str(cfg)]).proc, [port])
    return port


# --- the PROXY header from HAProxy ---------------------------------------------------------

@pytest.mark.parametrize("send,expect", [("send-proxy", "v1"), ("send-proxy-v2", "v2"),
                                         ("send-proxy", "any"), ("send-proxy-v2", " ANY ")])
def test_haproxy_in_front_names_the_client(daemons, peers, tmp_path, send, expect):  # noqa: F811
    be = Backend(reporter)
    try:
        d, kport = start(daemons, tmp_path, {"proxy-protocol": expect}, be.port)
        front = haproxy_front(peers, tmp_path, kport, send)
        with client(front, "127.0.0.5") as c:
            sport = c.getsockname()[1]
            # The client's address and port, and the address it reached: HAProxy's.
            assert read_line(c) == f"127.0.0.5 {sport} 127.0.0.1 {front} tlvs=\n"
            c.sendall(b"through")
            assert recv_exact(c, 7) == b"through"
        line = log_line(d, f" client=127.0.0.5:{sport} ")
        assert re.search(rf" client=127\.0\.0\.5:{sport} peer=127\.0\.0\.1:\d+ backend=", line), line
        assert line.endswith(" reason=client-eof"), line
    finally:
        be.close()


# --- the PROXY header from raw sockets -----------------------------------------------------

def test_headers_split_joined_and_local(daemons, tmp_path):
    be = Backend(reporter)
    try:
        d, port = start(daemons, tmp_path, {"proxy-protocol": "any"}, be.port)
        vpc = bytes([0xEA, 0, 3]) + b"vpc"
        noop = bytes([0x04, 0, 2, 0, 0])
        # One byte per write: a header split over many segments.
        with client(port) as c:
            for b in v2("192.0.2.7", 40000, "198.51.100.1", 443, vpc + noop):
                c.sendall(bytes([b]))
            # The balancer's own TLV goes on; the NOOP does not.
            assert read_line(c) == f"192.0.2.7 40000 198.51.100.1 443 tlvs={vpc.hex()}\n"
        # The header and the client's first bytes in one write: none of them is lost.
        with client(port) as c:
            c.sendall(v1("203.0.113.9", 5555, "198.51.100.1", 443) + b"early bytes")
            assert read_line(c) == "203.0.113.9 5555 198.51.100.1 443 tlvs=\n"
            assert recv_exact(c, 11) == b"early bytes"
        # LOCAL, as a balancer's health check sends it: the real addresses stay.
        with client(port) as c:
            sport = c.getsockname()[1]
            c.sendall(V2SIG + b"\x20\x00\x00\x00" + b"ping")
            assert read_line(c) == f"127.0.0.1 {sport} 127.0.0.1 {port} tlvs=\n"
            assert recv_exact(c, 4) == b"ping"
        line = log_line(d, f" client=127.0.0.1:{sport} ")
        assert " peer=" not in line, line
    finally:
        be.close()


REFUSED = [
    # listen settings, what the client sends (None: nothing, it waits), the reason logged
    ({"proxy-protocol": "any"}, b"\x16\x03\x01\x00\x05hello", "proxy:missing"),
    ({"proxy-protocol": "v2"}, v1("192.0.2.7", 1, "192.0.2.8", 2), "proxy:version"),
    ({"proxy-protocol": "v1"}, v2("192.0.2.7", 1, "192.0.2.8", 2), "proxy:version"),
    ({"proxy-protocol": "v1"}, b"PROXY TCP4 192.0.2.7 192.0.2.8 1\r\n", "proxy:malformed"),
    ({"proxy-protocol": "v1"}, b"PROXY UNKNOWN " + b"x" * 100, "proxy:too-long"),
    ({"proxy-protocol": "v2"}, V2SIG + b"\x21\x11\x10\x01" + b"\0" * 40, "proxy:too-long"),
    ({"proxy-protocol": "any", "handshake-timeout": 1}, None, "proxy:timeout"),
    ({"proxy-protocol": "any", "handshake-timeout": 1}, b"PROXY TCP4 192.0.2.7", "proxy:timeout"),
    ({"proxy-protocol": "any"}, b"", "proxy:closed"),
    # A peer that proxy-from names must send one.
    ({"proxy-protocol": "any", "proxy-from": ["127.0.0.0/8"]}, b"hello", "proxy:missing"),
]


@pytest.mark.parametrize("listen,data,reason", REFUSED)
def test_refused_headers_close_without_a_dial(daemons, tmp_path, listen, data, reason):
    be = Backend(reporter)
    mport = free_port()
    try:
        d, port = start(daemons, tmp_path, listen, be.port, metrics={"port": mport})
        with client(port) as c:
            sport = c.getsockname()[1]
            if data:
                c.sendall(data)
            if data == b"":
                c.shutdown(socket.SHUT_WR)
            try:
                assert recv_all(c) == b""
            except ConnectionResetError:
                pass  # closed with client bytes unread
        line = log_line(d, f" client=127.0.0.1:{sport} ")
        assert " up=0 down=0 " in line and line.endswith(f" end= reason={reason}"), line
        assert be.count == 0
        assert "WARNING" not in d.err.decode() and "ERROR" not in d.err.decode()
        with connect(mport) as m:
            m.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            text = recv_all(m).decode()
        what = reason.split(":")[1]
        assert re.search(r'kavrik_proxy_header_errors_total\{[^}]*reason="' + what + r'"\} 1\n',
                         text), text
        assert re.search(r'kavrik_connections_ended_total\{[^}]*reason="proxy"\} 1\n', text), text
    finally:
        be.close()


def test_peers_outside_proxy_from_are_direct_clients(daemons, tmp_path):
    be = Backend(reporter)
    try:
        d, port = start(daemons, tmp_path,
                        {"proxy-protocol": "v1", "proxy-from": ["127.0.0.7"]}, be.port)
        # Its header is data like any other byte, never read as one.
        header = v1("192.0.2.7", 1, "192.0.2.8", 2)
        with client(port, "127.0.0.6") as c:
            sport = c.getsockname()[1]
            c.sendall(header)
            assert read_line(c) == f"127.0.0.6 {sport} 127.0.0.1 {port} tlvs=\n"
            assert recv_exact(c, len(header)) == header
        with client(port, "127.0.0.7") as c:
            c.sendall(header)
            assert read_line(c) == "192.0.2.7 1 192.0.2.8 2 tlvs=\n"
    finally:
        be.close()


def test_a_dual_stack_listener_matches_ipv4_entries(daemons, tmp_path):
    if not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    be = Backend(reporter)
    try:
        # Every address: IPv4 peers arrive as ::ffff:127.0.0.x.
        d, port = start(daemons, tmp_path, {"address": "", "proxy-protocol": "any",
                                            "proxy-from": ["127.0.0.8"],
                                            "deny-from": ["127.0.0.9"]}, be.port)
        with client(port, "127.0.0.8") as c:
            c.sendall(v1("192.0.2.7", 1, "192.0.2.8", 2))
            assert read_line(c) == "192.0.2.7 1 192.0.2.8 2 tlvs=\n"
        with client(port, "127.0.0.9") as c:
            assert recv_all(c) == b""
        assert be.count == 1
    finally:
        be.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def test_tls_listener_reads_the_header_and_the_client_hello_of_one_write(daemons, pki, tmp_path):
    be = Backend(reporter)
    try:
        link_pki(pki, tmp_path)
        sent = bytes([0xEA, 0, 1]) + b"x" + bytes([0x20, 0, 5, 1, 0, 0, 0, 0]) + \
            bytes([0x01, 0, 2]) + b"h9"
        d, port = start(daemons, tmp_path, {**tls_listen(pki), "proxy-protocol": "v2"}, be.port)
        ctx = client_ctx(pki)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        with pytest.raises(ssl.SSLWantReadError):
            tls.do_handshake()
        hello = outgoing.read()
        with client(port) as c:
            c.sendall(v2("192.0.2.7", 40000, "198.51.100.1", 443, sent) + hello)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    if outgoing.pending:
                        c.sendall(outgoing.read())
                    b = c.recv(65536)
                    assert b, "closed in the handshake"
                    incoming.write(b)
            if outgoing.pending:
                c.sendall(outgoing.read())
            got = b""
            while not got.endswith(b"\n"):
                try:
                    got += tls.read(65536)
                except ssl.SSLWantReadError:
                    if outgoing.pending:
                        c.sendall(outgoing.read())
                    incoming.write(c.recv(65536))
        # kavrik terminates TLS: its own SSL block, no ALPN agreed, the balancer's 0xEA kept;
        # the balancer's SSL and ALPN TLVs are not passed on.
        src, tlvs = got.decode().split(" tlvs=")
        assert src == "192.0.2.7 40000 198.51.100.1 443"
        data, listed = bytes.fromhex(tlvs.strip()), []
        while data:
            n = struct.unpack("!H", data[1:3])[0]
            listed.append((data[0], data[3:3 + n]))
            data = data[3 + n:]
        assert [t for t, _ in listed] == [0x02, 0x20, 0xEA], listed
        assert listed[0][1] == b"localhost" and listed[2][1] == b"x"
    finally:
        be.close()


# --- source address lists ------------------------------------------------------------------

LISTS = [
    # allow-from, deny-from, client address, admitted
    (["127.0.0.2"], [], "127.0.0.2", True),
    (["127.0.0.2"], [], "127.0.0.3", False),
    (["127.0.0.0/8"], ["127.0.0.3"], "127.0.0.3", False),  # deny wins
    (["127.0.0.0/8"], ["127.0.0.3"], "127.0.0.2", True),
    ([], ["127.0.0.2/32"], "127.0.0.2", False),
    ([], ["127.0.0.2/32"], "127.0.0.3", True),  # empty allow: everyone
    (["::1"], [], "::1", True),
    (["127.0.0.0/8"], [], "::1", False),
    ([], ["::/0"], "::1", False),
]


@pytest.mark.parametrize("allow,deny,source,admitted", LISTS)
def test_source_lists(daemons, tmp_path, allow, deny, source, admitted):
    if ":" in source and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    be = Backend(reporter)
    mport = free_port()
    listen = {"address": "", "allow-from": allow, "deny-from": deny}
    try:
        d, port = start(daemons, tmp_path, listen, be.port, metrics={"port": mport})
        with client(port, source, "::1" if ":" in source else "127.0.0.1") as c:
            sport = c.getsockname()[1]
            if admitted:
                assert read_line(c).startswith(f"{source} {sport} ")
            else:
                assert recv_all(c) == b""
        shown = f"[{source}]" if ":" in source else f"[::ffff:{source}]"
        line = log_line(d, f" client={shown}:{sport} ")
        assert line.endswith(" reason=denied:address") != admitted, line
        assert be.count == (1 if admitted else 0)
        if not admitted:
            with connect(mport) as m:
                m.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
                text = recv_all(m).decode()
            assert re.search(r'ended_total\{[^}]*reason="denied:address"\} 1\n', text), text
        assert "WARNING" not in d.err.decode()
    finally:
        be.close()


def test_source_lists_through_haproxy(daemons, peers, tmp_path):  # noqa: F811
    be = Backend(reporter)
    try:
        # HAProxy's own address (127.0.0.1) is in none of the lists: only the header's counts.
        d, kport = start(daemons, tmp_path,
                         {"proxy-protocol": "v2", "proxy-from": ["127.0.0.1"],
                          "allow-from": ["127.0.0.5"]}, be.port)
        front = haproxy_front(peers, tmp_path, kport, "send-proxy-v2")
        with client(front, "127.0.0.5") as c:
            assert read_line(c).startswith("127.0.0.5 ")
        with client(front, "127.0.0.6") as c:
            sport = c.getsockname()[1]
            assert recv_all(c) == b""
        line = log_line(d, f" client=127.0.0.6:{sport} ")
        assert " peer=127.0.0.1:" in line and line.endswith(" reason=denied:address"), line
        assert be.count == 1
        assert "WARNING" not in d.err.decode()
    finally:
        be.close()


def test_lists_that_any_peer_can_decide_are_warned_of(daemons, tmp_path):
    d, port = start(daemons, tmp_path, {"proxy-protocol": "any", "deny-from": ["10.0.0.0/8"]}, 9)
    name = f"<127.0.0.1:{port} -> 127.0.0.1:9>"
    d.wait_for(f"WARNING: Tunnel {name} admits clients by the PROXY header of any peer.\n"
               "         Error: proxy-from is empty: every peer's header is trusted by allow-from "
               "and deny-from.\n")


INVALID = [
    ({"proxy-protocol": "v3"}, 'invalid proxy protocol version "v3" (v1, v2 or any)'),
    ({"proxy-from": ["10.0.0.0/33"]}, 'invalid proxy-from entry "10.0.0.0/33" (an address or CIDR)'),
    ({"allow-from": ["localhost"]}, 'invalid allow-from entry "localhost" (an address or CIDR)'),
    ({"deny-from": ["::1", "1.2.3"]}, 'invalid deny-from entry "1.2.3" (an address or CIDR)'),
]


@pytest.mark.parametrize("listen,error", INVALID)
def test_invalid_keys_fail_the_start(tmp_path, listen, error):
    port = free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, **listen},
                        "connect": {"address": "127.0.0.1", "port": 9}}]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    out = run(["--foreground", "--mono", "--config", str(path)])
    assert out.returncode == 2, out.stderr
    # The tunnel's task runs beside the success line, and an abort ends the process at once:
    # the line comes first, or not at all.
    aborted = (f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> listen settings is invalid.\n"
               f"         Error: {error}.\n")
    assert out.stderr.decode() in ("SUCCESS: Start successfully.\n" + aborted, aborted)


def test_showcfg_shows_the_keys_once_set(tmp_path):
    listen = {"address": "127.0.0.1", "port": 1, "proxy-protocol": "any",
              "proxy-from": ["10.0.0.0/8"], "allow-from": ["192.0.2.0/24", "::1"],
              "deny-from": []}
    path = write_config(tmp_path / "kavrik.json",
                        {"tunnels": [{"listen": listen, "connect": {"address": "", "port": 2}}]})
    text = shown_text(path)
    assert ('"custom": "",\n'
            '                "proxy-protocol": "any",\n'
            '                "proxy-from": [\n'
            '                    "10.0.0.0/8"\n'
            '                ],\n'
            '                "allow-from": [\n'
            '                    "192.0.2.0/24",\n'
            '                    "::1"\n'
            '                ]\n') in text, text
    assert "deny-from" not in text


# --- readiness -----------------------------------------------------------------------------

def ask(mport, request):
    with connect(mport) as m:
        m.sendall(request)
        reply = recv_all(m)
    return reply.split(b"\r\n", 1)[0].decode(), reply.split(b"\r\n\r\n", 1)[1]


READY = b"GET /ready HTTP/1.1\r\nHost: k\r\n\r\n"


def test_ready_until_the_stop_while_relays_drain(daemons, tmp_path):
    from test_ops import echo_then_close
    be = Backend(echo_then_close)
    mport = free_port()
    port = free_port()
    cfg = {"metrics": {"port": mport}, "drain-timeout": 60,
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": be.port}}]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    try:
        d = start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg)
        assert ask(mport, READY) == ("HTTP/1.1 200 OK", b"ready\n")
        assert ask(mport, b"HEAD /ready HTTP/1.0\r\n\r\n") == ("HTTP/1.1 200 OK", b"")
        relay = connect(port)
        relay.sendall(b"one")
        assert recv_exact(relay, 3) == b"one"
        d.proc.send_signal(signal.SIGTERM)
        # The drain: not ready from the signal on, while the relay still goes both ways.
        status = ""
        while status != "HTTP/1.1 503 Service Unavailable":
            status, body = ask(mport, READY)
        assert body == b"not ready\n"
        assert ask(mport, b"GET /ready HTTP/1.0\r\n\r\n")[0].endswith(" 503 Service Unavailable")
        relay.sendall(b"two")
        assert recv_exact(relay, 3) == b"two"
        assert d.proc.poll() is None
        relay.shutdown(socket.SHUT_WR)
        assert recv_all(relay) == b""
        relay.close()
        assert d.proc.wait(timeout=30) == 0
    finally:
        be.close()


def test_not_ready_while_a_tunnel_failed_to_start(daemons, tmp_path):
    taken = socket.create_server(("127.0.0.1", 0))
    mport = free_port()
    good = free_port()
    cfg = {"metrics": {"port": mport},
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": good},
                        "connect": {"address": "127.0.0.1", "port": 9}},
                       {"listen": {"address": "127.0.0.1", "port": taken.getsockname()[1]},
                        "connect": {"address": "127.0.0.1", "port": 9}}]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    try:
        start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg, failing=(1,))
        assert ask(mport, READY) == ("HTTP/1.1 503 Service Unavailable", b"not ready\n")
        # The metrics themselves are served as ever.
        assert ask(mport, b"GET /metrics HTTP/1.1\r\n\r\n")[0] == "HTTP/1.1 200 OK"
    finally:
        taken.close()
