"""Relays that the daemon cuts end with a reset on both sides, never with a FIN that a peer would
take for a whole stream: at a stop without drain-timeout, once drain-timeout has run out, at a
second stop signal, and when fin-timeout ends a relay whose other direction no longer moves. The
readers are socat, which warns "Connection reset by peer" at a reset and nothing at a clean end
of stream."""
import errno
import os
import select
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from conftest import (Backend, connect, free_port, listening_ports, recv_all, start_daemon,
                      wait_listening, write_config)

BLOCK = b"x" * 65536


@pytest.fixture(scope="module")
def socat():
    path = shutil.which("socat")
    if path is None:
        if os.geteuid() == 0:
            pytest.fail("socat is missing: run scripts/install-deps.sh")
        pytest.skip("socat is not installed (scripts/install-deps.sh installs it)")
    return path


def start(daemons, tmp_path, backend_port, **keys):
    port = free_port()
    tunnel = {"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "127.0.0.1", "port": backend_port}}
    tunnel.update(keys.pop("tunnel", {}))
    cfg = {"log": "-", **keys, "tunnels": [tunnel]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", str(path)], cfg), port


def send_until_cut(sock):
    """Sends without end until the connection fails."""
    try:
        while True:
            sock.sendall(BLOCK)
    except OSError:
        pass


class Reader:
    """socat copying a TCP connection to a pipe that the test drains, once bytes flow."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.first = threading.Event()
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()

    def _drain(self):
        while os.read(self.proc.stdout.fileno(), 65536):
            self.first.set()

    def flowing(self):
        assert self.first.wait(20), "no byte reached the reader"

    def end(self):
        """socat's exit status and what it said, once it has ended."""
        try:
            _, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.drainer.join()
        return self.proc.returncode, err.decode()


# How the stop comes: extension keys, signals sent one after the other, the log's reason.
STOPS = [
    ({}, 1, "stop"),
    ({"drain-timeout": 1}, 1, "drain"),
    ({"drain-timeout": 60}, 2, "stop"),
]


@pytest.mark.parametrize("reader", ["client", "backend"])
@pytest.mark.parametrize("keys,signals,reason", STOPS,
                         ids=["without drain", "drain ran out", "second signal"])
def test_a_stop_cuts_running_relays_with_a_reset(daemons, socat, tmp_path, reader, keys,
                                                 signals, reason):
    writers = []
    if reader == "backend":
        bport = free_port()
        target = Reader([socat, "-d", "-u", f"TCP-LISTEN:{bport},bind=127.0.0.1,reuseaddr", "STDOUT"])
        wait_listening(target.proc, [bport])
        d, port = start(daemons, tmp_path, bport, **keys)
        client = connect(port)
        writers.append(threading.Thread(target=send_until_cut, args=(client,), daemon=True))
        writers[-1].start()
    else:
        backend = Backend(send_until_cut)
        d, port = start(daemons, tmp_path, backend.port, **keys)
        target = Reader([socat, "-d", "-u", f"TCP:127.0.0.1:{port}", "STDOUT"])
    try:
        target.flowing()
        d.proc.send_signal(signal.SIGTERM)
        if signals == 2:
            # The drain has begun once the listener is closed; a second signal sent before
            # would be merged with the first.
            while port in listening_ports(d.proc.pid):
                d._pump(0.01)
            d.proc.send_signal(signal.SIGTERM)
        _, err = d.proc.communicate(timeout=30)
        d.err += err
        assert d.proc.returncode == 0, d.err
        status, said = target.end()
        assert "Connection reset by peer" in said, (status, said)
        lines = [l for l in d.err.decode().splitlines() if l.startswith("time=")]
        assert len(lines) == 1 and lines[0].endswith(f" end= reason={reason}"), lines
    finally:
        if reader == "backend":
            client.close()
        else:
            backend.close()
        for w in writers:
            w.join(20)


def test_fin_timeout_cuts_a_relay_whose_other_side_is_silent(daemons, socat, tmp_path):
    """socat sends a request and ends its side, then would wait 100 s for an answer that the
    backend never gives; the relay is cut after fin-timeout, with a reset on both sides."""
    seen = {}
    done = threading.Event()

    def reads_then_holds(conn):
        seen["request"] = recv_all(conn)
        # Errors and hang-ups only: the reset, whose error for a socket that had the end of
        # stream is EPIPE.
        p = select.poll()
        p.register(conn, 0)
        p.poll(30000)
        seen["error"] = conn.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        done.set()

    backend = Backend(reads_then_holds)
    try:
        d, port = start(daemons, tmp_path, backend.port, tunnel={"fin-timeout": 1})
        client = subprocess.run([socat, "-d", "-t", "100", "-", f"TCP:127.0.0.1:{port}"],
                                input=b"request", capture_output=True, timeout=60)
        assert b"Connection reset by peer" in client.stderr, client
        assert done.wait(20)
        assert seen["request"] == b"request"
        assert seen["error"] == errno.EPIPE, seen
        d.wait_for("reason=fin-timeout")
        line = next(l for l in d.err.decode().splitlines() if "reason=fin-timeout" in l)
        assert " up=7 down=0 " in line and line.endswith(" end=client reason=fin-timeout"), line
    finally:
        backend.close()
