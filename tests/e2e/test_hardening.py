"""What the running daemon gives away, and what it withstands: its memory kept from other
processes of its user, signals nothing handles, a connection log on a full disk."""
import os
import re
import signal
import subprocess
import tempfile

import pytest

from conftest import (Backend, echo, echo_through, free_port, recv_all, start_daemon, connect,
                      write_config)


def tunnel(port, backend_port):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend_port}}


def status_field(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return value.strip()
    raise AssertionError(f"no {key} for process {pid}")


def test_the_daemon_is_not_dumpable_and_leaves_no_core(daemons, tmp_path):
    # Its /proc entries turn root's whatever user runs it, so that no other process of that
    # user reads its memory, descriptors or environment; /proc's public entries stay readable.
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg], cfg)
    pid = d.proc.pid
    assert status_field(pid, "Uid").split()[0] == str(os.getuid())
    assert os.stat(f"/proc/{pid}/fd").st_uid == 0
    assert os.stat(f"/proc/{pid}/environ").st_uid == 0
    with open(f"/proc/{pid}/limits") as f:
        core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
    assert core == [["0", "0"]]
    if os.geteuid() != 0:
        for entry in ("environ", "mem"):
            with pytest.raises(PermissionError):
                open(f"/proc/{pid}/{entry}", "rb").read(1)
    assert echo_through(t["listen"]["port"]) == b"served"
    assert d.stop() == 0
    be.close()


SIGNALS = [signal.SIGUSR2, signal.SIGALRM]


def test_signals_nothing_handles_are_ignored(daemons, tmp_path):
    # Their default action would end the daemon without a word and leave its PID file.
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    pid_file = tmp_path / "kavrik.pid"
    cfg = write_config(tmp_path / "kavrik.json", {"pid-file": str(pid_file), "tunnels": [t]})
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg], cfg)
    pid = d.proc.pid
    bits = sum(1 << (s - 1) for s in SIGNALS)
    assert int(status_field(pid, "SigBlk"), 16) & bits == bits
    assert int(status_field(pid, "SigIgn"), 16) & bits == bits
    for s in SIGNALS:
        os.kill(pid, s)
        assert echo_through(t["listen"]["port"]) == b"served"
    assert d.proc.poll() is None
    assert pid_file.read_text() == f"{pid}\n"
    assert d.stop() == 0
    assert not pid_file.exists()
    assert d.err == b"SUCCESS: Start successfully.\n"
    be.close()


LOG_LINE = re.compile(r'time=\S+ tunnel=0 name="<[^"]*>" client=127\.0\.0\.1:\d+ '
                      r'backend=127\.0\.0\.1:\d+ up=6 down=6 ms=\d+ end=client '
                      r'reason=client-eof')


def scrape_dropped(port):
    with connect(port) as c:
        c.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        body = recv_all(c).split(b"\r\n\r\n", 1)[1].decode()
    m = re.search(r"^kavrik_log_lines_dropped_total (\d+)$", body, re.M)
    assert m, body
    return int(m.group(1))


def wait_until(done, what, timeout=20):
    import select
    import time
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        select.select([], [], [], 0.01)


@pytest.fixture
def small_disk():
    """A file system of a few pages, mounted for the test."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs to fill needs root")
    d = tempfile.mkdtemp(prefix="kavrik-e2e-full-")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", d],
                       capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(d)
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    try:
        yield d
    finally:
        subprocess.run(["umount", d], check=True)
        os.rmdir(d)


def test_full_disk_drops_whole_lines_counts_them_and_warns_once(small_disk, daemons, tmp_path):
    be = Backend(echo)
    t = tunnel(free_port(), be.port)
    mport = free_port()
    log = os.path.join(small_disk, "conn.log")
    cfg = write_config(tmp_path / "kavrik.json",
                       {"log": log, "metrics": {"port": mport}, "tunnels": [t]})
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg], cfg)

    def relay(n):
        for _ in range(n):
            assert echo_through(t["listen"]["port"], b"served") == b"served"

    def lines():
        with open(log) as f:
            return f.read()

    relay(1)
    wait_until(lambda: lines().count("\n") == 1, "the first line is written")
    # Every page taken: the next line goes out in part at most, the rest not at all.
    filler = os.path.join(small_disk, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 512) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    warning = (f"WARNING: Failed to write connection log: {log}.\n"
               f"         Error: write {log}: No space left on device.\n").encode()
    # What is left of the log's last page takes a few more lines; then they are dropped.
    total = 1
    while warning not in d.err:
        assert total < 1000, d.err
        relay(1)
        total += 1
        while d._pump(0.01):
            pass
    relay(20)
    total += 20
    wait_until(lambda: scrape_dropped(mport) >= 21, "the lines after the first loss are dropped")
    os.remove(filler)
    relay(5)
    total += 5
    wait_until(lambda: len(LOG_LINE.findall(lines())) + scrape_dropped(mport) == total,
               "every line is written or counted")

    text = lines()
    assert text.endswith("\n")
    rows = text[:-1].split("\n")
    whole = [r for r in rows if LOG_LINE.fullmatch(r)]
    fragments = [r for r in rows if not LOG_LINE.fullmatch(r)]
    # What the disk took of a line stays a line of its own, never the start of the next one.
    assert len(whole) == total - scrape_dropped(mport), text
    assert rows[-5:] == whole[-5:], text
    assert len(fragments) <= 1 and all(f[:5] == "time="[:len(f)] for f in fragments), text
    assert d.stop() == 0
    # Once for the whole outage.
    assert d.err == b"SUCCESS: Start successfully.\n" + warning, d.err
    be.close()
