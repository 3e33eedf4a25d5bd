"""The default mode's daemon and its caller's standard output: once it serves, a pipe or a socket
is given up for /dev/null, so that `$(kavrik ...)` and a configuration manager's exec return
while the tunnels run; a terminal or a file keeps getting what the daemon writes, the line feed
of its stop included. Standard error is kept whatever it is, so `2>&1 |` holds the pipe until
the stop. The daemon runs as the user that starts the test."""
import os
import pty
import re
import select
import signal
import socket
import subprocess

import pytest

from conftest import (BIN, Backend, echo, echo_through, free_port, kill_relaunched, wait_gone,
                      write_config)

MONO_BANNER = b"\nKavrik (version 1.1, build 6137)\n"
PID_BANNER = re.compile(rb"\nKavrik PID: ([0-9]+)\r?\n")


def read_until(fd, done, timeout=30):
    """What fd gives until done(what came) holds or its end; either must come within timeout."""
    got = b""
    while not done(got):
        r, _, _ = select.select([fd], [], [], timeout)
        assert r, f"nothing more came; got {got!r}"
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: every holder of the terminal's other side is gone
            return got
        if not chunk:
            return got
        got += chunk
    return got


def read_until_end(fd):
    return read_until(fd, lambda got: False)


class Streams:
    """The launcher's standard output as the test makes it: read is the test's end (None for a
    file, read back from path), out what the launcher gets; stderr the same as out or a file."""

    def __init__(self, kind, tmp_path):
        self.kind = kind
        self.path = tmp_path / "out"
        self.err_path = tmp_path / "err"
        self.read = None
        if kind in ("pipe", "pipe with standard error"):
            self.read, self.out = os.pipe()
        elif kind == "socket":
            self.read, self.out = socket.socketpair()
            self.read, self.out = self.read.detach(), self.out.detach()
        elif kind == "terminal":
            self.read, self.out = pty.openpty()
        else:
            self.out = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.err = (self.out if kind == "pipe with standard error" else
                    os.open(self.err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))

    def close_ours(self):
        """The launcher and the daemon hold the write ends now."""
        os.close(self.out)
        if self.err != self.out:
            os.close(self.err)

    def text(self, got):
        return got.replace(b"\r\n", b"\n") if self.kind == "terminal" else got


# kind of standard output, whether the daemon replaces it with /dev/null, whether the test's
# end sees the end of output while the daemon runs, what reaches it at the stop
CASES = [
    ("pipe", True, True, b""),
    ("socket", True, True, b""),
    ("pipe with standard error", True, False, b""),
    ("file", False, False, b"\n"),
    ("terminal", False, False, b"\n"),
]


@pytest.mark.parametrize("kind,replaced,ends,at_stop", CASES, ids=[c[0] for c in CASES])
def test_daemon_gives_up_a_piped_standard_output_once_it_serves(kind, replaced, ends, at_stop,
                                                                tmp_path):
    backend = Backend(echo)
    port = free_port()
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": port},
         "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}]})
    s = Streams(kind, tmp_path)
    handover = tmp_path / "handover"
    handover.mkdir()
    try:
        launcher = subprocess.Popen([BIN, "--config", cfg, "--mono", "--show-pid"],
                                    stdin=subprocess.DEVNULL, stdout=s.out, stderr=s.err,
                                    env={**os.environ, "TMPDIR": str(handover)})
        s.close_ours()
        assert launcher.wait(60) == 0
        # What came before the stop: the launcher's banner and line feed, the daemon's line
        # feed and PID banner (and its success line, when standard error shares the pipe), then
        # the launcher's last line feed. Both have written it all by now; a terminal may take a
        # moment to pass it on.
        def before_stop(got):
            m = PID_BANNER.search(got)
            tail = b"SUCCESS: Start successfully.\n" if kind == "pipe with standard error" else b""
            return m and MONO_BANNER + b"\n\n" + m.group(0) + tail + b"\n"

        if kind == "file":
            got = s.path.read_bytes()
        elif ends:
            # Read to the end, as a command substitution does: it comes while the daemon runs.
            got = read_until_end(s.read)
        else:
            def complete(g):
                want = before_stop(s.text(g))
                return want and len(s.text(g)) >= len(want)
            got = read_until(s.read, complete)
        assert before_stop(s.text(got)) == s.text(got), got
        pid = int(PID_BANNER.search(got).group(1))

        assert echo_through(port) == b"served"
        with open(f"/proc/{pid}/stat") as f:
            assert f.read().rsplit(")", 1)[1].split()[0] != "Z"
        try:
            stdout = os.readlink(f"/proc/{pid}/fd/1")
        except PermissionError:
            # The daemon is not dumpable: only root reads its descriptors. Another user sees
            # the same fact from the stream: one given up reaches its end while the daemon
            # runs and gets nothing at the stop, one kept gets the stop's line feed (below).
            stdout = None
        if stdout is not None:
            assert (stdout == "/dev/null") == replaced
        if s.read is not None and not ends:
            assert not select.select([s.read], [], [], 0)[0], "the daemon still holds it"

        os.kill(pid, signal.SIGTERM)
        wait_gone(pid)
        if kind == "file":
            after = s.path.read_bytes()[len(got):]
        elif ends:
            after = b""
        else:
            after = read_until_end(s.read)
        # A terminal or a file gets the stop's line feed; a pipe held through standard error
        # gets nothing more.
        assert s.text(after) == at_stop
        if kind != "pipe with standard error":
            assert s.err_path.read_bytes() == b"SUCCESS: Start successfully.\n"
    finally:
        kill_relaunched(handover)
        if s.read is not None:
            os.close(s.read)
        backend.close()
