"""Operations features end to end: the PROXY protocol header read by real receivers (HAProxy,
nginx), its start-up check, and the PID file."""
import collections
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import (connect, free_port, recv_all, recv_exact, start_daemon, wait_listening,
                      write_config)


def peer(name):
    """The path of a Debian peer; as root (CI) a missing one fails instead of skipping."""
    for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    p = shutil.which(name)
    if p:
        return p
    if os.geteuid() == 0:
        pytest.fail(f"{name} is missing: run scripts/install-deps.sh")
    pytest.skip(f"{name} is not installed")


class Peer:
    """A receiver started by the test and stopped by its own PID."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def peers():
    started = []

    def start(argv):
        p = Peer(argv)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def haproxy(peers, tmp_path, answer="src=%[src] sport=%[src_port] dst=%[dst] dport=%[dst_port]"):
    """HAProxy reading a PROXY header (either version) and answering with what it took from
    it (answer, a log-format string); returns its port once it listens."""
    port = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(
        "defaults\n  mode http\n  timeout connect 5s\n  timeout client 5s\n"
        "  timeout server 5s\nfrontend fe\n"
        f"  bind 127.0.0.1:{port} accept-proxy\n"
        "  http-request return status 200 content-type text/plain lf-string "
        f"\"{answer}\\n\"\n")
    wait_listening(peers([peer("haproxy"), "-db", "-q", "-f", str(cfg)]).proc, [port])
    return port


def nginx(peers, tmp_path):
    """nginx's stream module answering with $proxy_protocol_addr and its port."""
    module = "/usr/lib/nginx/modules/ngx_stream_module.so"
    if not os.path.exists(module):
        if os.geteuid() == 0:
            pytest.fail("libnginx-mod-stream is missing: run scripts/install-deps.sh")
        pytest.skip("libnginx-mod-stream is not installed")
    port = free_port()
    d = str(tmp_path)
    conf = tmp_path / "nginx.conf"
    conf.write_text(
        f"load_module {module};\ndaemon off;\nmaster_process off;\npid \"{d}/nginx.pid\";\n"
        f"error_log \"{d}/error.log\";\nevents {{}}\nstream {{\n  server {{\n"
        f"    listen 127.0.0.1:{port} proxy_protocol;\n"
        "    return \"$proxy_protocol_addr $proxy_protocol_port $proxy_protocol_server_addr "
        "$proxy_protocol_server_port\\n\";\n  }\n}\n")
    wait_listening(peers([peer("nginx"), "-e", f"{d}/error.log", "-p", d, "-c", str(conf)]).proc,
                   [port])
    return port


def start(daemons, path, cfg, failing=()):
    write_config(path, cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg, failing)


def start_tunnel(daemons, tmp_path, listen_addr, backend_port, proxy, **top):
    port = free_port(listen_addr)
    d = start(daemons, tmp_path / "kavrik.json", {
        **top,
        "tunnels": [{"listen": {"address": listen_addr, "port": port},
                     "connect": {"address": "127.0.0.1", "port": backend_port,
                                 "proxy-protocol": proxy}}]})
    return d, port


@pytest.mark.parametrize("proxy", ["v1", " V2 "])
def test_haproxy_reads_the_client_address(daemons, peers, tmp_path, proxy):
    backend = haproxy(peers, tmp_path)
    _, port = start_tunnel(daemons, tmp_path, "127.0.0.1", backend, proxy)
    with connect(port) as c:
        c.sendall(b"GET / HTTP/1.0\r\n\r\n")
        sport = c.getsockname()[1]
        reply = recv_all(c)
    body = reply.split(b"\r\n\r\n", 1)[1]
    assert body == f"src=127.0.0.1 sport={sport} dst=127.0.0.1 dport={port}\n".encode()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("proxy", ["v1", "v2"])
def test_nginx_reads_the_client_address(daemons, peers, tmp_path, proxy):
    backend = nginx(peers, tmp_path)
    _, port = start_tunnel(daemons, tmp_path, "127.0.0.1", backend, proxy)
    with connect(port) as c:
        sport = c.getsockname()[1]
        assert recv_all(c) == f"127.0.0.1 {sport} 127.0.0.1 {port}\n".encode()
    if not has_ipv6_loopback():
        return
    # A listener on every address sees an IPv4 client as ::ffff:127.0.0.1; the header says
    # TCP4 all the same, and an IPv6 client goes out as TCP6.
    _, port6 = start_tunnel(daemons, tmp_path, "", backend, proxy)
    with connect(port6) as c:
        sport = c.getsockname()[1]
        assert recv_all(c) == f"127.0.0.1 {sport} 127.0.0.1 {port6}\n".encode()
    with connect(port6, host="::1") as c:
        sport = c.getsockname()[1]
        assert recv_all(c) == f"::1 {sport} ::1 {port6}\n".encode()


def test_invalid_proxy_protocol_stops_the_start(daemons, tmp_path):
    port = free_port()
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": port},
         "connect": {"address": "127.0.0.1", "port": 1, "proxy-protocol": "v3"}}]})
    d = daemons(["--foreground", "--mono", "--config", cfg])
    _, err = d.proc.communicate(timeout=20)
    assert d.proc.returncode == 2, err
    assert (f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:1> connect settings is invalid.\n"
            "         Error: invalid proxy protocol version \"v3\" (v1 or v2).\n").encode() in err


def test_pid_file_present_while_running_and_gone_after(daemons, tmp_path):
    port = free_port()
    run_dir = tmp_path / "run dir"
    run_dir.mkdir()
    stale = run_dir / "kavrik.pid"
    # A file left by a process that has ended is replaced.
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale.write_text(f"{gone.pid}\n")
    d = start(daemons, tmp_path / "kavrik.json", {
        "pid-file": "run dir/kavrik.pid",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                     "connect": {"address": "127.0.0.1", "port": 1}}]})
    assert stale.read_text() == f"{d.proc.pid}\n"
    assert oct(stale.stat().st_mode & 0o777) == "0o644"

    # A second daemon with the same file refuses to take it over, and says so.
    port2 = free_port()
    d2 = start(daemons, tmp_path / "second.json", {
        "pid-file": str(stale),
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": port2},
                     "connect": {"address": "127.0.0.1", "port": 1}}]})
    assert (f"WARNING: Failed to write PID file: {stale}.\n         Error: pid file {stale}: "
            f"process {d.proc.pid} is still running.\n").encode() in d2.err
    assert d2.stop() == 0
    assert stale.read_text() == f"{d.proc.pid}\n"

    assert d.stop() == 0
    assert not stale.exists()


def echo_then_close(conn):
    """Sends back everything, then ends its sending side after the client's end of stream."""
    while True:
        b = conn.recv(65536)
        if not b:
            conn.shutdown(socket.SHUT_WR)
            return
        conn.sendall(b)


LINE = (r'time=\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{3}}Z tunnel=0 name="<127\.0\.0\.1:{port} -> '
        r'127\.0\.0\.1:{bport}>" client=127\.0\.0\.1:{sport} backend=127\.0\.0\.1:{bport} '
        r'up={up} down={down} ms=\d+ end={end} reason={reason}\n')


def log_line(d, sport):
    """The connection log line (on standard error) of the client port sport, once written."""
    key = f"client=127.0.0.1:{sport} "
    d.wait_for(key)
    d.wait_for(b"\n", timeout=5)
    for line in d.err.decode().splitlines(keepends=True):
        if key in line and line.startswith("time="):
            return line
    raise AssertionError(d.err)


def one_tunnel(daemons, tmp_path, bport, failing=(), **extra):
    port = free_port()
    tunnel = {"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "127.0.0.1", "port": bport}}
    for key, value in extra.pop("tunnel", {}).items():
        if isinstance(value, dict):
            tunnel[key].update(value)
        else:
            tunnel[key] = value
    d = start(daemons, tmp_path / "kavrik.json", {"log": "-", **extra, "tunnels": [tunnel]},
              failing)
    return d, port


def test_log_lines_for_a_relay_and_a_failed_dial(daemons, tmp_path):
    import re
    from conftest import Backend
    backend = Backend(echo_then_close)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port)
        with connect(port) as c:
            sport = c.getsockname()[1]
            c.sendall(b"hello, backend")
            c.shutdown(socket.SHUT_WR)
            assert recv_all(c) == b"hello, backend"
        line = log_line(d, sport)
        want = LINE.format(port=port, bport=backend.port, sport=sport, up=14, down=14,
                           end="client", reason="client-eof")
        assert re.fullmatch(want, line), line
    finally:
        backend.close()
    # Nothing listens on the backend port: the dial fails, and the line says why.
    bport = free_port()
    d, port = one_tunnel(daemons, tmp_path, bport)
    with connect(port) as c:
        sport = c.getsockname()[1]
        assert recv_all(c) == b""
    line = log_line(d, sport)
    want = LINE.format(port=port, bport=bport, sport=sport, up=0, down=0, end="",
                       reason=f'"dial:dial tcp 127.0.0.1:{bport}: [^"]*"')
    assert re.fullmatch(want, line), line


def test_idle_relay_is_ended(daemons, tmp_path):
    """The limit counts from the last byte: the relay is cut no earlier than that, with a reset
    (not the clean end a FIN would tell), and well before a second period has gone by."""
    import re
    from conftest import Backend
    idle = 3
    backend = Backend(recv_all)  # reads, never answers
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port, tunnel={"idle-timeout": idle})
        with connect(port) as c:
            sport = c.getsockname()[1]
            # Taken before the send: kavrik may read the byte before sendall returns here.
            sent = time.monotonic()
            c.sendall(b"x")
            with pytest.raises(ConnectionResetError):  # ended by kavrik, not by either peer
                recv_all(c)
            took = time.monotonic() - sent
        assert idle <= took < idle * 1.5, took
        line = log_line(d, sport)
        want = LINE.format(port=port, bport=backend.port, sport=sport, up=1, down=0, end="",
                           reason="idle-timeout")
        assert re.fullmatch(want, line), line
    finally:
        backend.close()


def scrape(port, request=b"GET /metrics HTTP/1.1\r\nHost: kavrik\r\n\r\n"):
    with connect(port) as c:
        c.sendall(request)
        reply = recv_all(c)
    head, body = reply.split(b"\r\n\r\n", 1)
    return head, body


def test_metrics_match_the_traffic(daemons, tmp_path):
    from conftest import Backend
    backend = Backend(echo_then_close)
    mport = free_port()
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port,
                             metrics={"address": "", "port": mport})
        payload = os.urandom(300000)
        for _ in range(3):
            with connect(port) as c:
                sport = c.getsockname()[1]
                c.sendall(payload)
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == payload
            log_line(d, sport)
        head, body = scrape(mport)
    finally:
        backend.close()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    text = body.decode()
    labels = f'tunnel="0",name="<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"'
    for want in (f"kavrik_connections_accepted_total{{{labels}}} 3\n",
                 f"kavrik_connections_active{{{labels}}} 0\n",
                 f'kavrik_connections_ended_total{{{labels},reason="client-eof"}} 3\n',
                 f"kavrik_bytes_up_total{{{labels}}} {3 * len(payload)}\n",
                 f"kavrik_bytes_down_total{{{labels}}} {3 * len(payload)}\n",
                 f"kavrik_dial_failures_total{{{labels}}} 0\n",
                 f'kavrik_dial_seconds_bucket{{{labels},le="+Inf"}} 3\n'):
        assert want in text, text
    assert b"WARNING" not in d.err  # loopback: no warning
    assert scrape(mport, b"GET / HTTP/1.1\r\n\r\n")[0].startswith(b"HTTP/1.1 404 ")
    assert scrape(mport, b"POST /metrics HTTP/1.1\r\n\r\n")[0].startswith(b"HTTP/1.1 405 ")
    promtool = shutil.which("promtool")
    if promtool is None:
        if os.geteuid() == 0:
            pytest.fail("promtool is missing: run scripts/install-deps.sh")
        return
    r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_metrics_on_every_address_warn_and_a_bind_failure_is_a_warning(daemons, tmp_path):
    taken = socket.create_server(("127.0.0.1", 0))
    try:
        d, _ = one_tunnel(daemons, tmp_path, 1, failing=["metrics"],
                          metrics={"address": "127.0.0.1", "port": taken.getsockname()[1]})
        d.wait_for("WARNING: Failed to start metrics: 127.0.0.1:")
        assert d.proc.poll() is None
    finally:
        taken.close()
    mport = free_port("0.0.0.0")
    d2, _ = one_tunnel(daemons, tmp_path, 1, metrics={"address": "0.0.0.0", "port": mport})
    d2.wait_for(f"WARNING: Metrics are served without authentication on 0.0.0.0:{mport}.")


def test_max_connections_keeps_a_third_client_waiting_until_one_ends(daemons, tmp_path):
    import select
    from conftest import Backend
    backend = Backend(echo_then_close)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port,
                             tunnel={"listen": {"max-connections": 2}})
        first, second = connect(port), connect(port)
        for c in (first, second):
            c.sendall(b"ping")
            assert c.recv(4) == b"ping"
        third = connect(port)  # the kernel completes it; kavrik does not accept it yet
        third.sendall(b"third")
        r, _, _ = select.select([third], [], [], 0.5)
        assert r == [], "a third connection was served over the limit"
        first.close()
        assert third.recv(5) == b"third"
        for c in (second, third):
            c.close()
    finally:
        backend.close()


def test_max_connections_holds_for_a_burst_across_every_event_loop(daemons, tmp_path):
    """Every event loop accepts for the tunnel: a burst of clients still gets exactly the
    limit served at a time, and each connection that ends lets exactly one more in, whichever
    loop it ran on."""
    import select
    from conftest import Backend
    limit, clients = 3, 12
    backend = Backend(echo_then_close)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port,
                             tunnel={"listen": {"max-connections": limit}})
        waiting = [connect(port) for _ in range(clients)]
        tag = {c: b"%02d" % i for i, c in enumerate(waiting)}
        for c in waiting:
            c.sendall(tag[c])

        def served(n, quiet):
            """The next n clients whose echo comes back (however slow the daemon is), and any
            more that come within quiet seconds after them."""
            got = []
            while True:
                r, _, _ = select.select(waiting, [], [], 30 if len(got) < n else quiet)
                if not r:
                    assert len(got) >= n, f"only {len(got)} of {n} served"
                    return got
                for c in r:
                    assert c.recv(2) == tag[c]
                    waiting.remove(c)
                    got.append(c)

        running = served(limit, 0.5)
        assert len(running) == limit, f"{len(running)} served at once"
        while waiting:
            running.pop().close()
            more = served(1, 0.3)
            assert len(more) == 1, f"{len(more)} served after one ended"
            running += more
        for c in running:
            c.close()
    finally:
        backend.close()


def test_drain_lets_a_transfer_finish_and_refuses_new_clients(daemons, tmp_path):
    import threading
    from conftest import Backend
    release = threading.Event()

    def slow(conn):
        conn.recv(1)
        release.wait(20)
        conn.sendall(b"the whole reply")

    backend = Backend(slow)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port, **{"drain-timeout": 20})
        c = connect(port)
        sport = c.getsockname()[1]
        c.sendall(b"?")
        backend.accepted.wait(20)
        d.proc.send_signal(signal.SIGTERM)
        # New clients are refused once the listener is closed.
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            except ConnectionRefusedError:
                break
            except ConnectionResetError:
                pass  # it reached the backlog as the listener closed
            assert time.monotonic() < deadline, "still accepting"
        assert d.proc.poll() is None  # still draining
        release.set()
        assert recv_all(c) == b"the whole reply"
        c.close()
        log_line(d, sport)
        assert d.stop() == 0
        assert d.out.endswith(b"\n")
    finally:
        release.set()
        backend.close()


def test_a_second_stop_signal_ends_the_drain(daemons, tmp_path):
    from conftest import Backend
    backend = Backend(recv_all)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port, **{"drain-timeout": 600})
        c = connect(port)
        c.sendall(b"?")
        backend.accepted.wait(20)
        d.proc.send_signal(signal.SIGTERM)
        d.proc.send_signal(signal.SIGINT)
        assert d.proc.wait(timeout=20) == 0
        c.close()
    finally:
        backend.close()


@pytest.mark.parametrize("extra,reason", [({}, "stop"), ({"drain-timeout": 1}, "drain")],
                         ids=["stop", "drain-limit"])
def test_a_relay_running_at_the_end_is_logged_with_what_it_moved(daemons, tmp_path, extra,
                                                                 reason):
    import re
    import threading
    from conftest import Backend
    talked = threading.Event()
    cut = threading.Event()

    def talk(conn):
        assert recv_exact(conn, 5) == b"hello"
        conn.sendall(b"hi")
        # The relay handed "hi" on before it read this: both counts are in.
        assert recv_exact(conn, 4) == b"more"
        talked.set()
        try:
            recv_all(conn)  # open until kavrik ends
        except ConnectionResetError:
            cut.set()  # the relay is cut with a reset, not ended cleanly

    backend = Backend(talk)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port, **extra)
        with connect(port) as c:
            sport = c.getsockname()[1]
            c.sendall(b"hello")
            assert recv_exact(c, 2) == b"hi"
            c.sendall(b"more")
            assert talked.wait(20)
            assert d.stop() == 0
            with pytest.raises(ConnectionResetError):
                recv_all(c)
        assert cut.wait(20)
        lines = [x for x in d.err.decode().splitlines(keepends=True)
                 if f"client=127.0.0.1:{sport} " in x]
        assert len(lines) == 1, d.err
        want = LINE.format(port=port, bport=backend.port, sport=sport, up=9, down=2, end="",
                           reason=reason)
        assert re.fullmatch(want, lines[0]), lines[0]
        if reason == "drain":
            assert int(re.search(r" ms=(\d+) ", lines[0]).group(1)) >= 1000
        assert not backend.errors
    finally:
        backend.close()


def test_every_connection_before_a_stop_has_its_one_line(daemons, tmp_path):
    """More lines than a pipe holds are still queued when the stop comes; none is lost, and
    the connection still open gets its line too."""
    from conftest import Backend
    backend = Backend(echo_then_close)
    try:
        d, port = one_tunnel(daemons, tmp_path, backend.port)
        ended = []
        for _ in range(500):
            with connect(port) as c:
                ended.append(c.getsockname()[1])
                c.sendall(b"x")
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"x"
        with connect(port) as c:
            running = c.getsockname()[1]
            c.sendall(b"y")
            assert recv_exact(c, 1) == b"y"
            assert d.stop() == 0
        reasons = {}  # by client port, in the order of the lines
        for line in d.err.decode().splitlines():
            if line.startswith("time="):
                sport = int(line.split(" client=127.0.0.1:", 1)[1].split(" ", 1)[0])
                reasons.setdefault(sport, []).append(line.rsplit(" reason=", 1)[1])
        # A client port is handed out again once its connection has ended, which a busy
        # system does within the 500 (seen 1.6 s later): so each port has a line for each
        # connection made from it, and none more.
        made = collections.Counter(ended + [running])
        assert {p: len(r) for p, r in reasons.items()} == dict(made)
        # A relay whose clients saw the end may not have finished yet when the stop came.
        assert {r for p in ended for r in reasons[p]} <= {"client-eof", "stop"}
        assert "stop" in reasons[running]
    finally:
        backend.close()
