"""UNIX domain sockets on either side of a tunnel: clients on a socket (openssl s_client -unix,
curl --unix-socket, Python), backends on a socket (Python, socat), the socket file's mode and
owner, the stale-socket takeover, the paths never touched, removal at a stop, the peer's
credentials in the log and the PROXY header with AF_UNIX addresses."""
import os
import signal
import socket
import ssl
import stat
import struct
import subprocess
import threading
import time

import pytest

from conftest import (BIN, Backend, Unreadable, _process_tree, echo, recv_all, recv_exact, reload, run,
                      shown_config, socket_inodes, wait_gone, write_config)
from test_tls import Pki, link_pki, tls_listen

SOCKET_PATH_MAX = 107


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def sockdir(tmp_path):
    """A short directory for socket paths, which a socket address holds at most 107 bytes of."""
    d = tmp_path / "s"
    d.mkdir()
    return d


def unix_listening(pid):
    """The paths of the listening UNIX sockets that process pid, or a process it started,
    holds (an abstract name with "@"). For a user who may not list a non-dumpable daemon's
    descriptors, every listening socket of the system: the tests' paths are their own."""
    try:
        inodes = socket_inodes(_process_tree(pid), strict=True)
    except Unreadable:
        inodes = None
    paths = set()
    with open("/proc/net/unix") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            # Num RefCount Protocol Flags Type St Inode Path; flag 0x10000: listening
            if len(cols) >= 8 and int(cols[3], 16) & 0x10000 and (inodes is None
                                                                  or cols[6] in inodes):
                paths.add(cols[7])
    return paths


def start_unix(daemons, cfg_path, paths, failing=()):
    """Starts kavrik in the foreground on cfg_path and waits for the success line, for each
    warning in failing, and until it listens on every one of paths."""
    d = daemons(["--foreground", "--mono", "--config", str(cfg_path)])
    d.wait_for("Start successfully.")
    for text in failing:
        d.wait_for(text)
    want = {str(p) for p in paths}
    deadline = time.monotonic() + 20
    while not want <= unix_listening(d.proc.pid):
        if d.proc.poll() is not None:
            raise AssertionError(f"exited {d.proc.returncode}: {d.err!r}")
        assert time.monotonic() < deadline, f"not listening on {want}: {d.err!r}"
        d._pump(0.005)
    return d


def start_echo_front(daemons, tmp_path, front, **top):
    """kavrik with one tunnel from the UNIX socket front (a path or an "@" name) to an echo
    backend on TCP, top the configuration's other top-level members; returns the daemon once it
    listens, and the backend."""
    be = Backend(echo)
    cfg = {**top, "tunnels": [{"listen": {"unix": str(front)},
                               "connect": {"address": "127.0.0.1", "port": be.port}}]}
    return start_unix(daemons, write_config(tmp_path / "k.json", cfg), [front]), be


def unix_backend(path, handler, tls=None):
    """A server on the UNIX socket path; handler(conn) serves each connection on a thread."""
    return Backend(handler, tls=tls, unix=path)


def unix_client(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path if not path.startswith("@") else "\0" + path[1:])
    return s


def echo_unix(path, data=b"served"):
    with unix_client(path) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return recv_all(s)


def http_answer(conn):
    conn.recv(65536)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")


def log_lines(d):
    return [line for line in d.err.decode().splitlines() if line.startswith("time=")]


# --- listening on a socket -----------------------------------------------------------------

def test_tls_listener_on_a_socket_serves_openssl_and_curl(daemons, pki, tmp_path, sockdir):
    be = Backend(http_answer)
    front = sockdir / "front.sock"
    cfg = {"log": "-", "tunnels": [{
        "listen": {**tls_listen(pki), "unix": "s/front.sock", "unix-mode": "0660"},
        "connect": {"address": "127.0.0.1", "port": be.port}}]}
    link_pki(pki, tmp_path)
    path = write_config(tmp_path / "kavrik.json", cfg)
    d = start_unix(daemons, path, [front])

    st = os.lstat(front)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o660
    assert (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid())

    curl = subprocess.run(["curl", "-sS", "--unix-socket", str(front), "--cacert",
                           os.path.join(pki.dir, "ca.pem"), "https://localhost/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert curl.returncode == 0, curl.stderr
    assert curl.stdout == b"hello"
    s_client = subprocess.run(["openssl", "s_client", "-unix", str(front), "-servername",
                               "localhost", "-CAfile", os.path.join(pki.dir, "ca.pem"),
                               "-verify_return_error", "-brief", "-ign_eof"],
                              input=b"GET / HTTP/1.0\r\n\r\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
    assert s_client.returncode == 0, s_client.stderr
    assert b"hello" in s_client.stdout
    assert b"Verification: OK" in s_client.stderr

    d.wait_for(b"reason=", timeout=20)
    d.stop()
    lines = log_lines(d)
    assert len(lines) == 2, d.err
    for line in lines:
        assert f' name="<unix:{front} -> 127.0.0.1:{be.port}>" ' in line
        assert f" client=unix:{front} peer-uid={os.geteuid()} peer-pid=" in line
        assert f" backend=127.0.0.1:{be.port} tls=TLSv1.3 " in line
    # Removed at the stop.
    assert not os.path.lexists(front)


def test_log_tells_the_peer_credentials(daemons, tmp_path, sockdir):
    front = sockdir / "f.sock"
    d, be = start_echo_front(daemons, tmp_path, front, log="-")
    assert echo_unix(str(front)) == b"served"
    d.wait_for(b"reason=")
    d.wait_for(b"\n", timeout=5)
    (line,) = log_lines(d)
    # This process is the client: its own user and process ID come from SO_PEERCRED.
    assert (f" client=unix:{front} peer-uid={os.geteuid()} peer-pid={os.getpid()} "
            f"backend=127.0.0.1:{be.port} up=6 down=6 ") in line


def test_abstract_name_listens_without_a_file(daemons, tmp_path, sockdir):
    name = f"@kavrik-test-{os.getpid()}-{id(tmp_path)}"
    d, _ = start_echo_front(daemons, tmp_path, name)
    assert echo_unix(name) == b"served"
    assert set(os.listdir(tmp_path)) == {"s", "k.json"} and os.listdir(sockdir) == []
    d.stop()


def test_start_takes_over_only_a_socket_nobody_answers_on(daemons, tmp_path, sockdir):
    be = Backend(echo)
    stale = sockdir / "stale.sock"
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(str(stale))  # bound, never listening: what a process that ended leaves
    left.close()
    regular = sockdir / "regular"
    regular.write_bytes(b"not a socket")
    served = sockdir / "served.sock"
    other = unix_backend(served, echo)
    long_path = str(sockdir / ("a" * (SOCKET_PATH_MAX + 1 - len(str(sockdir)))))
    assert len(long_path) == SOCKET_PATH_MAX + 2
    target = {"address": "127.0.0.1", "port": be.port}
    paths = [str(stale), str(regular), str(served), long_path]
    cfg = {"tunnels": [{"listen": {"unix": p}, "connect": target} for p in paths]}
    failing = [
        f"Failed to start tunnel: <unix:{regular} -> 127.0.0.1:{be.port}>.\n"
        f"         Error: listen unix {regular}: bind: the path exists and is not a socket; it "
        f"is left in place.",
        f"Failed to start tunnel: <unix:{served} -> 127.0.0.1:{be.port}>.\n"
        f"         Error: listen unix {served}: bind: Address already in use.",
        f"Failed to start tunnel: <unix:{long_path} -> 127.0.0.1:{be.port}>.\n"
        f"         Error: listen unix {long_path}: socket path longer than 107 bytes.",
    ]
    d = start_unix(daemons, write_config(tmp_path / "k.json", cfg), [stale], failing)
    assert echo_unix(str(stale)) == b"served"
    assert regular.read_bytes() == b"not a socket"
    assert not os.path.lexists(long_path)
    assert not os.path.lexists(long_path[:SOCKET_PATH_MAX])  # no truncated bind
    assert d.stop() == 0
    assert not os.path.lexists(stale)
    # The paths kavrik did not bind are as they were; the other server still serves.
    assert regular.read_bytes() == b"not a socket"
    assert echo_unix(str(served)) == b"served"
    other.close()


def test_a_socket_file_replaced_meanwhile_is_left_at_the_stop(daemons, tmp_path, sockdir):
    front = sockdir / "front.sock"
    d, _ = start_echo_front(daemons, tmp_path, front)
    os.unlink(front)
    newcomer = unix_backend(front, echo)  # another server took the path over
    assert d.stop() == 0
    assert stat.S_ISSOCK(os.lstat(front).st_mode)
    assert echo_unix(str(front)) == b"served"
    newcomer.close()


def test_a_reload_keeps_the_socket(daemons, tmp_path, sockdir):
    front = sockdir / "front.sock"
    d, _ = start_echo_front(daemons, tmp_path, front)
    inode = os.lstat(front).st_ino
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for("Configuration reloaded.")
    assert os.lstat(front).st_ino == inode
    assert echo_unix(str(front)) == b"served"
    assert d.stop() == 0
    assert not os.path.lexists(front)


def test_a_reload_binds_a_new_socket_and_removes_a_dropped_one(daemons, tmp_path, sockdir):
    """A reload that drops a UNIX endpoint removes its file while its relay goes on; one that
    adds an endpoint binds it with its mode; a reload that fails removes what it bound."""
    be = Backend(echo)
    old, new, late = sockdir / "old.sock", sockdir / "new.sock", sockdir / "late.sock"
    backend = {"address": "127.0.0.1", "port": be.port}
    path = tmp_path / "k.json"
    cfg = {"tunnels": [{"listen": {"unix": str(old)}, "connect": backend}]}
    d = start_unix(daemons, write_config(path, cfg), [old])
    relay = unix_client(str(old))
    relay.sendall(b"before")
    assert recv_exact(relay, 6) == b"before"
    cfg = {"tunnels": [{"listen": {"unix": str(new), "unix-mode": "0600"}, "connect": backend}]}
    write_config(path, cfg)
    reload(d)
    assert not os.path.lexists(old)
    assert stat.S_IMODE(os.lstat(new).st_mode) == 0o600
    assert echo_unix(str(new)) == b"served"
    relay.sendall(b"after")  # the relay of the dropped endpoint goes on
    assert recv_exact(relay, 5) == b"after"
    relay.close()
    # A new socket bound for a reload that then fails (the next tunnel's port is taken) is
    # removed with the attempt.
    busy = socket.create_server(("127.0.0.1", 0))
    cfg["tunnels"].append({"listen": {"unix": str(late)}, "connect": backend})
    cfg["tunnels"].append({"listen": {"address": "127.0.0.1", "port": busy.getsockname()[1]},
                           "connect": backend})
    write_config(path, cfg)
    reload(d, line=b"WARNING: Failed to reload configuration file: ")
    busy.close()
    assert not os.path.lexists(late)
    assert echo_unix(str(new)) == b"served"
    assert d.stop() == 0
    assert not os.path.lexists(new)


def test_the_default_mode_binds_in_the_daemon_and_removes_at_its_stop(tmp_path, sockdir):
    be = Backend(echo)
    front = sockdir / "front.sock"
    cfg = {"tunnels": [{"listen": {"unix": "s/front.sock"},
                        "connect": {"address": "127.0.0.1", "port": be.port}}]}
    path = write_config(tmp_path / "k.json", cfg)
    # The daemon keeps standard error: a pipe there would stay open until it ends.
    with open(tmp_path / "err", "wb") as err:
        r = subprocess.run([BIN, "--mono", "--show-pid", "--config", str(path)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                           timeout=30)
    assert r.returncode == 0, (tmp_path / "err").read_bytes()
    pid = int(r.stdout.decode().split("Kavrik PID: ")[1].split()[0])
    try:
        assert echo_unix(str(front)) == b"served"
    finally:
        os.kill(pid, 15)
        wait_gone(pid)
    assert not os.path.lexists(front)


# --- dialling a socket ---------------------------------------------------------------------

def decode_proxy(conn):
    """Reads a PROXY header, version 1 or 2, off conn; returns ("v1", line) or ("v2", family
    byte, source address block, destination address block)."""
    head = conn.recv(16, socket.MSG_PEEK)
    if head.startswith(b"PROXY "):
        line = b""
        while not line.endswith(b"\r\n"):
            line += conn.recv(1)
        return ("v1", line)
    head = b""
    while len(head) < 16:
        head += conn.recv(16 - len(head))
    assert head[:12] == b"\r\n\r\n\0\r\nQUIT\n"
    assert head[12] == 0x21
    (length,) = struct.unpack("!H", head[14:16])
    body = b""
    while len(body) < length:
        body += conn.recv(length - len(body))
    if head[13] == 0x31:
        return ("v2", head[13], body[:108], body[108:216])
    return ("v2", head[13], body, b"")


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_backend_on_a_socket_gets_the_proxy_header(daemons, tmp_path, sockdir, version):
    got = []

    def receiver(conn):
        got.append(decode_proxy(conn))
        echo(conn)

    back = sockdir / "back.sock"
    be = unix_backend(back, receiver)
    front = sockdir / "front.sock"
    cfg = {"tunnels": [{"listen": {"unix": str(front)},
                        "connect": {"unix": str(back), "proxy-protocol": version}}]}
    d = start_unix(daemons, write_config(tmp_path / "k.json", cfg), [front])
    assert echo_unix(str(front), b"after the header") == b"after the header"
    if version == "v1":
        assert got == [("v1", b"PROXY UNKNOWN\r\n")]
    else:
        ((_, family, src, dst),) = got
        assert family == 0x31  # AF_UNIX, stream
        assert src == b"\0" * 108  # the client bound no name
        assert dst == str(front).encode().ljust(108, b"\0")
    assert d.stop() == 0
    # The backend's socket is not kavrik's: it survives the stop, and still serves.
    assert stat.S_ISSOCK(os.lstat(back).st_mode)
    be.close()


def test_socat_backend_and_its_failures(daemons, tmp_path, sockdir):
    back = sockdir / "socat.sock"
    socat = subprocess.Popen(["socat", f"UNIX-LISTEN:{back},fork", "EXEC:/bin/cat"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(back):
            if socat.poll() is not None:
                raise AssertionError("socat ended")
            threading.Event().wait(0.005)
        missing = sockdir / "missing.sock"
        front, front2 = sockdir / "a.sock", sockdir / "b.sock"
        cfg = {"tunnels": [{"listen": {"unix": str(front)}, "connect": {"unix": str(back)}},
                           {"listen": {"unix": str(front2)}, "connect": {"unix": str(missing)}}]}
        d = start_unix(daemons, write_config(tmp_path / "k.json", cfg), [front, front2])
        assert echo_unix(str(front), b"through socat") == b"through socat"
        with unix_client(str(front2)) as s:
            assert recv_all(s) == b""
        d.wait_for(f"Failed to dial to backend server: <unix:{front2} -> unix:{missing}>.\n"
                   f"         Error: dial unix {missing}: connect: No such file or directory.")
        assert d.stop() == 0
        assert stat.S_ISSOCK(os.lstat(back).st_mode)
        assert not os.path.lexists(missing)
    finally:
        socat.terminate()
        socat.wait()


@pytest.mark.parametrize("connect_extra, works", [
    ({"server-name": "localhost", "ca": ["ca.pem"]}, True),
    ({"server-verify": "skip"}, True),
])
def test_tls_dial_over_a_socket(daemons, pki, tmp_path, sockdir, connect_extra, works):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(pki.path("server-chain.pem"), pki.path("server.key"))
    back = sockdir / "tls.sock"
    be = unix_backend(back, echo, tls=server)
    front = sockdir / "front.sock"
    link_pki(pki, tmp_path)
    cfg = {"tunnels": [{"listen": {"unix": str(front)},
                        "connect": {"unix": str(back), "tls": True, **connect_extra}}]}
    d = start_unix(daemons, write_config(tmp_path / "k.json", cfg), [front])
    assert echo_unix(str(front), b"over tls") == b"over tls"
    d.stop()
    be.close()


# --- settings ------------------------------------------------------------------------------

@pytest.mark.parametrize("t, want", [
    ({"listen": {"unix-mode": "0660", "port": 1}, "connect": {"port": 2}},
     "ABORTED: Tunnel <:1 -> :2> listen settings is invalid.\n"
     "         Error: unix-mode is set without unix."),
    ({"listen": {"unix": "x.sock", "unix-mode": "rw-rw----"}, "connect": {"port": 2}},
     "ABORTED: Tunnel <unix:{d}/x.sock -> :2> listen settings is invalid.\n"
     "         Error: invalid unix-mode \"rw-rw----\" (octal, such as \"0660\")."),
    ({"listen": {"port": 1}, "connect": {"unix": "b.sock", "tls": True}},
     "ABORTED: Tunnel <:1 -> unix:{d}/b.sock> connect settings is invalid.\n"
     "         Error: a TLS backend on a UNIX socket has no host name: server-name is required "
     "unless server-verify is skip."),
])
def test_start_errors(tmp_path, t, want):
    path = write_config(tmp_path / "k.json", {"tunnels": [t]})
    check = os.environ.get("KAVRIK_CHECK_BIN") or os.path.join(os.path.dirname(BIN), "kavrik-check")
    for r in (run(["--foreground", "--mono", "--config", str(path)]),
              subprocess.run([check, "--mono", "--config", str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)):
        assert r.returncode == 2, r.stderr
        assert want.format(d=tmp_path) in r.stderr.decode()
    # Nothing was bound.
    assert sorted(os.listdir(tmp_path)) == ["k.json"]


def test_address_and_port_beside_a_socket_are_warned_about(tmp_path):
    cfg = {"strict": True, "tunnels": [
        {"listen": {"unix": "/run/x.sock", "address": "127.0.0.1"},
         "connect": {"unix": "/run/y.sock", "port": 80}},
        {"listen": {"unix": "/run/z.sock"}, "connect": {"unix": "/run/y.sock"}}]}
    path = write_config(tmp_path / "k.json", cfg)
    r = run(["--showcfg", "--mono", "--config", str(path)])
    assert r.returncode == 2
    assert r.stderr.decode().count("WARNING: ") == 2, r.stderr
    assert ("WARNING: Tunnel 0 listens on a UNIX socket: its address and port are ignored.\n"
            in r.stderr.decode())
    assert ("WARNING: Tunnel 0 dials a UNIX socket: its address and port are ignored.\n"
            in r.stderr.decode())
    assert "ABORTED: Strict configuration: 2 warnings." in r.stderr.decode()
    # No "listens on port 0" for a socket either; the keys are displayed as set.
    del cfg["strict"]
    cfg["tunnels"][1]["listen"]["unix-mode"] = "0600"
    write_config(tmp_path / "k.json", cfg)
    shown = shown_config(tmp_path / "k.json")
    assert shown["tunnels"][1]["listen"]["unix"] == "/run/z.sock"
    assert shown["tunnels"][1]["listen"]["unix-mode"] == "0600"
    assert shown["tunnels"][1]["connect"]["unix"] == "/run/y.sock"
    assert "unix-mode" not in shown["tunnels"][0]["listen"]
