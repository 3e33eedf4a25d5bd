"""The tunnel engine end to end: the daemon's own lines, plain relays, half-close, stop
signals, and listeners or backends that fail."""
import fcntl
import hashlib
import os
import re
import resource
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import (BIN, Backend, connect, free_port, listening_ports, recv_all, run,
                      start_daemon, wait_listening, write_config)

SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT]


def echo(conn):
    """Sends back everything, and ends its sending side after the client's end of stream."""
    while True:
        b = conn.recv(1 << 16)
        if not b:
            conn.shutdown(socket.SHUT_WR)
            return
        conn.sendall(b)


def tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1",
           timeout=0):
    return {"listen": {"address": listen_addr, "port": listen_port},
            "connect": {"address": connect_addr, "port": connect_port, "timeout": timeout}}


def name(t):
    lt, ct = t["listen"], t["connect"]
    return f"<{lt['address']}:{lt['port']} -> {ct['address']}:{ct['port']}>"


def start(daemons, tmp_path, tunnels, *flags, failing=(), **popen):
    cfg = {"tunnels": tunnels}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--config", path, *flags], cfg, failing,
                        **popen)


def wait_count(d, text, n, timeout=20):
    """Waits until text has appeared n times on standard error."""
    text = text.encode()
    deadline = time.monotonic() + timeout
    while d.err.count(text) < n:
        left = deadline - time.monotonic()
        assert left > 0, f"saw {d.err.count(text)} of {n} {text!r}; err={d.err!r}"
        if not d._pump(min(left, 0.5)) and d.proc.poll() is not None:
            assert d.err.count(text) >= n, f"exited; err={d.err!r}"


@pytest.mark.parametrize("mono", [True, False])
def test_pid_banner_and_success_line(daemons, tmp_path, mono):
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    d = start(daemons, tmp_path, [t], "--show-pid", *(["--mono"] if mono else []))
    pid = d.proc.pid
    if mono:
        banner = f"\nKavrik PID: {pid}\n".encode()
        success = b"SUCCESS: Start successfully.\n"
    else:
        banner = f"\n\x1b[38;5;27;1mKavrik PID: \x1b[0m\x1b[38;5;13m{pid}\x1b[0m\n".encode()
        success = b"\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n"
    d.wait_for(banner, stream="out")
    assert d.err == success
    before = d.out
    assert before.endswith(banner) and before.count(b"PID") == 1
    assert d.stop() == 0
    assert d.out == before + b"\n"
    be.close()


def test_no_pid_banner_without_the_option(daemons, tmp_path):
    d = start(daemons, tmp_path, [], "--mono")
    assert d.stop() == 0
    assert b"PID" not in d.out
    assert d.err == b"WARNING: No tunnels are configured.\nSUCCESS: Start successfully.\n"


def test_relays_megabytes_both_ways_on_many_connections(daemons, tmp_path):
    backends = [Backend(echo) for _ in range(3)]
    tunnels = [tunnel(free_port(), be.port) for be in backends]
    d = start(daemons, tmp_path, tunnels, "--mono")
    size = 3 << 20
    failures = []

    def client(i):
        port = tunnels[i % len(tunnels)]["listen"]["port"]
        data = os.urandom(size)
        got = []
        with connect(port) as c:
            reader = threading.Thread(target=lambda: got.append(recv_all(c)))
            reader.start()
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
            reader.join()
        if got[0] != data:
            failures.append(f"connection {i}: {len(got[0])} of {size} bytes, "
                            f"intact={hashlib.sha256(got[0]).digest() == hashlib.sha256(data).digest()}")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(24)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []
    assert d.stop() == 0
    assert b"WARNING" not in d.err
    for be in backends:
        be.close()


def test_half_close_still_delivers_the_reply(daemons, tmp_path):
    reply = os.urandom(2 << 20)

    def answer_after_eof(conn):
        request = recv_all(conn)
        conn.sendall(hashlib.sha256(request).digest() + reply)

    be = Backend(answer_after_eof)
    t = tunnel(free_port(), be.port)
    d = start(daemons, tmp_path, [t], "--mono")
    request = os.urandom(100_000)
    with connect(t["listen"]["port"]) as c:
        c.sendall(request)
        c.shutdown(socket.SHUT_WR)
        got = recv_all(c)
    assert got[:32] == hashlib.sha256(request).digest()
    assert got[32:] == reply
    assert d.stop() == 0
    be.close()


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_stop_signal_ends_with_a_line_feed_and_code_0(daemons, tmp_path, sig):
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    d = start(daemons, tmp_path, [t], "--mono", "--show-pid")
    d.wait_for("Kavrik PID", stream="out")
    # A relay in progress does not hold the stop up; it is cut.
    c = connect(t["listen"]["port"])
    c.sendall(b"ping")
    assert c.recv(4) == b"ping"
    before = d.out
    assert d.stop(sig) == 0
    assert d.out == before + b"\n"
    assert d.err == b"SUCCESS: Start successfully.\n"
    with pytest.raises(ConnectionResetError):  # cut, so not a clean end
        recv_all(c)
    c.close()
    be.close()


def test_backend_down_warns_per_connection_and_closes_the_client(daemons, tmp_path):
    down = free_port()
    t = tunnel(free_port(), down)
    d = start(daemons, tmp_path, [t], "--mono")
    for _ in range(3):
        with connect(t["listen"]["port"]) as c:
            assert recv_all(c) == b""
    line = (f"WARNING: Failed to dial to backend server: {name(t)}.\n"
            f"         Error: dial tcp 127.0.0.1:{down}: connect: Connection refused.\n")
    wait_count(d, line, 3)
    assert d.proc.poll() is None
    assert d.stop() == 0
    assert d.err == b"SUCCESS: Start successfully.\n" + 3 * line.encode()


def test_negative_timeout_fails_every_dial_at_once(daemons, tmp_path):
    be = Backend(echo)
    t = tunnel(free_port(), be.port, timeout=-1)
    d = start(daemons, tmp_path, [t], "--mono")
    with connect(t["listen"]["port"]) as c:
        assert recv_all(c) == b""
    wait_count(d, f"Failed to dial to backend server: {name(t)}.\n"
                  f"         Error: dial tcp 127.0.0.1:{be.port}: i/o timeout.\n", 1)
    assert d.stop() == 0
    be.close()


def test_every_listener_failing_aborts_once_with_code_4(tmp_path):
    taken = socket.create_server(("127.0.0.1", 0))
    tunnels = [
        tunnel(taken.getsockname()[1], 1),
        tunnel(8443, 1, listen_addr="[::1]"),  # bracketed again: [[::1]]:8443
        tunnel(-1, 1),
        tunnel(70000, 1),
    ]
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": tunnels})
    p = run(["--foreground", "--mono", "--config", cfg])
    taken.close()
    assert p.returncode == 4
    err = p.stderr.decode()
    for t in tunnels:
        assert err.count(f"WARNING: Failed to start tunnel: {name(t)}.\n         Error: ") == 1
    assert err.count("Failed to start tunnel") == len(tunnels)
    assert err.count("ABORTED: No tunnels were activated.\n") == 1
    assert err.endswith("ABORTED: No tunnels were activated.\n")
    assert p.stdout.endswith(b"\n\n")
    assert f"listen tcp [[::1]]:8443:" in err


def test_some_listeners_failing_keeps_the_others(daemons, tmp_path):
    be = Backend(echo)
    good = tunnel(free_port(), be.port)
    bad = tunnel(-1, be.port)
    d = start(daemons, tmp_path, [bad, good], "--mono", failing=[0])
    assert f"Failed to start tunnel: {name(bad)}.".encode() in d.err
    with connect(good["listen"]["port"]) as c:
        c.sendall(b"still here")
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b"still here"
    assert d.proc.poll() is None
    assert d.stop() == 0
    assert b"No tunnels were activated" not in d.err
    be.close()


def test_empty_host_listens_on_every_address_and_dials_the_local_system(daemons, tmp_path):
    be = Backend(echo)
    # Held on every address of both families: a port free on ::1 alone may be another
    # test's listener on 127.0.0.1.
    t = tunnel(free_port("::"), be.port, listen_addr="", connect_addr="")
    d = start(daemons, tmp_path, [t], "--mono")
    for host in ("127.0.0.1", "::1"):
        with connect(t["listen"]["port"], host) as c:
            c.sendall(host.encode())
            c.shutdown(socket.SHUT_WR)
            assert recv_all(c) == host.encode()
    assert d.stop() == 0
    assert b"WARNING" not in d.err
    be.close()


def test_port_0_listens_on_a_port_the_system_picks(daemons, tmp_path):
    be = Backend(echo)
    fixed = tunnel(free_port(), be.port)
    d = start(daemons, tmp_path, [fixed, tunnel(0, be.port)], "--mono")
    picked = set(listening_ports(d.proc.pid)) - {fixed["listen"]["port"]}
    assert len(picked) == 1 and 0 not in picked, picked
    for port in (fixed["listen"]["port"], *picked):
        with connect(port) as c:
            c.sendall(b"port %d" % port)
            c.shutdown(socket.SHUT_WR)
            assert recv_all(c) == b"port %d" % port
    assert d.stop() == 0
    assert d.err == (b"WARNING: Tunnel 1 listens on port 0: the system picks a port.\n"
                     b"SUCCESS: Start successfully.\n")
    be.close()


def sanitized():
    """Whether the binary was built with the address sanitizer."""
    from conftest import BIN
    if not os.path.exists(BIN):
        return False
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


def descriptors(pid):
    """The process's descriptors and what each one is."""
    table = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            table[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed while we looked
            continue
    return table


def every_loop_accepts(pid, port):
    """Whether every event loop accepts on its copy of the listening socket of port: as many
    copies as loops, each registered with a loop's reactor (an epoll instance)."""
    with open(f"/proc/{pid}/net/tcp") as f:
        inodes = {cols[9] for cols in (row.split() for row in f.readlines()[1:])
                  if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port}
    table = descriptors(pid)
    copies = {fd for fd, link in table.items() if link[8:-1] in inodes}
    reactors = [fd for fd, link in table.items() if link == "anon_inode:[eventpoll]"]
    registered = set()
    for fd in reactors:
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                registered |= {int(line.split()[1]) for line in f if line.startswith("tfd:")}
        except FileNotFoundError:
            return False
    return len(copies) == len(reactors) > 0 and copies <= registered


def wait_until(done, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        select.select([], [], [], 0.005)


# The sanitizers' own checks need spare descriptors (their memory probe opens a pipe), and
# without any they report a false "invalid vptr".
@pytest.mark.skipif(sanitized(), reason="sanitizer runtimes misreport with no descriptor left")
@pytest.mark.skipif(os.geteuid() != 0, reason="the test lays out the daemon's descriptor table, "
                    "which only root may read of a process that is not dumpable")
def test_accept_failures_warn_back_off_and_recover(daemons, tmp_path):
    """With no descriptor left the daemon cannot accept: it warns for every failed try, waits
    longer after each one instead of trying again in a tight loop, and accepts once
    descriptors are available again."""
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    # The first relay, which runs all along, comes through a tunnel of its own that takes one
    # connection at a time, so that one event loop alone accepts it. The system reserves a
    # descriptor number for every accept call as it begins, and every loop accepting on its
    # copy of a listening socket calls accept for a new connection: a loop that loses the
    # race for it gives back a number below the winner's, which stays a hole among the
    # numbers until the daemon opens a descriptor again.
    one = tunnel(free_port(), be.port)
    one["listen"]["max-connections"] = 1
    d = start(daemons, tmp_path, [t, one], "--mono")
    pid = d.proc.pid
    # An event loop's thread, as it first allocates memory, opens and closes a descriptor of
    # the C library's own (the allocator reads the number of CPUs from /sys). A loop that a
    # loaded machine starts late does so beside the first connection, and leaves a hole too;
    # so the first connection waits until every loop accepts.
    wait_until(lambda: all(every_loop_accepts(pid, x["listen"]["port"]) for x in (t, one)),
               "every loop accepts")
    with connect(one["listen"]["port"]) as first:
        first.sendall(b"one")
        assert first.recv(3) == b"one"
        # The relay's splice pipe waits in its loop's cache until the process has been quiet
        # for a while, and is then closed. Closed during the test, it would give the daemon
        # room for the second client; so the test goes on once it is gone.
        wait_until(lambda: not [fd for fd, link in descriptors(pid).items()
                                if fd > 2 and link.startswith("pipe:")],
                   "the idle splice pipe is closed")
        # Now nothing changes in the daemon: allow it no descriptor beyond those it has.
        fds = sorted(descriptors(pid))
        assert fds == list(range(len(fds))), f"descriptor numbers with gaps: {descriptors(pid)}"
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(fds), limits[1]))
        warning = (f"WARNING: Failed to build connect from client: {name(t)}.\n"
                   f"         Error: accept tcp 127.0.0.1:{t['listen']['port']}: "
                   "Too many open files.\n")
        with connect(t["listen"]["port"]) as second:
            second.sendall(b"two")
            wait_count(d, warning, 4)
            # Some traffic on the first relay gives the daemon time to try again; then take in
            # everything it has written. The pauses grow 5, 10, 20, 40 ms ... up to 1 s, so
            # a handful of warnings has come; a daemon trying again at once would have
            # written hundreds.
            for _ in range(100):
                first.sendall(b"x")
                assert first.recv(1) == b"x"
            while d._pump(0):
                pass
            assert d.err.count(warning.encode()) < 20
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            assert second.recv(3) == b"two"
    assert d.stop() == 0
    be.close()


def nofile(soft, hard):
    """Starts the daemon with this descriptor limit (hard lowered as prlimit would)."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_soft_descriptor_limit_is_raised_to_the_hard_one(daemons, tmp_path):
    be = Backend(echo)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    d = start(daemons, tmp_path, [tunnel(free_port(), be.port)],
              preexec_fn=nofile(min(64, hard), hard))
    assert resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE) == (hard, hard)
    assert d.stop() == 0
    be.close()


def test_a_small_descriptor_limit_leaves_room_for_clients(daemons, tmp_path):
    """With a hard limit of 64, the event loops' own descriptors (and the pipes they may
    cache) must not crowd out a dozen concurrent clients, whatever the number of CPUs."""
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    d = start(daemons, tmp_path, [t], "--mono", preexec_fn=nofile(64, 64))
    clients = [connect(t["listen"]["port"]) for _ in range(12)]
    for i, c in enumerate(clients):
        c.sendall(b"%02d" % i)
    for i, c in enumerate(clients):
        assert c.recv(2) == b"%02d" % i
        c.close()
    assert d.stop() == 0
    assert b"WARNING" not in d.err
    be.close()


def test_stalled_reader_of_standard_error_stalls_no_relay(tmp_path):
    # Standard error is a small pipe nobody reads while hundreds of warnings arise: the relays
    # go on, and what could not wait is counted once the reader is back.
    backend = Backend(echo)
    serving, dead = tunnel(free_port(), backend.port), tunnel(free_port(), free_port())
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [serving, dead]})
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    try:
        # Standard error stays unread, so the start is told by the listeners alone.
        wait_listening(proc, [serving["listen"]["port"], dead["listen"]["port"]])
        for _ in range(1000):
            with connect(dead["listen"]["port"]) as c:
                c.settimeout(10)
                assert c.recv(16) == b""
        for i in range(16):
            with connect(serving["listen"]["port"]) as c:
                c.settimeout(10)
                c.sendall(b"relay %d" % i)
                c.shutdown(socket.SHUT_WR)
                assert recv_all(c) == b"relay %d" % i
        err = b""
        while b"status lines while standard error was blocked." not in err:
            assert select.select([r], [], [], 20)[0], err[-500:]
            err += os.read(r, 1 << 16)
        assert proc.poll() is None
        lines = err.decode().splitlines()
        dropped = [l for l in lines if "status lines while standard error was blocked" in l]
        assert re.fullmatch(r"WARNING: Dropped [0-9]+ status lines while standard error was "
                            r"blocked\.", dropped[0]), dropped
        # Every line that was kept is whole.
        for l in lines:
            assert l.startswith(("SUCCESS: ", "WARNING: ", "         Error: ")), l
    finally:
        proc.kill()
        proc.wait()
        os.close(r)
        backend.close()
