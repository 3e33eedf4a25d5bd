"""A stop with nothing queued waits for nothing: from the stop signal to its end, the thread that
took the signal makes no call that sleeps or waits with a time limit, in the foreground and in
the detached daemon, with and without a connection log, PID file and drain time. Seen through
strace, so the test asserts what the process does, not how long it takes."""
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BIN, free_port, kill_relaunched, write_config

STRACE = shutil.which("strace")
PID_BANNER = re.compile(rb"\nKavrik PID: ([0-9]+)\n")
# The calls that put a thread to sleep, or wait with a time limit.
SLEEPS = ("nanosleep", "clock_nanosleep", "poll", "ppoll", "select", "pselect6", "epoll_wait",
          "epoll_pwait", "epoll_pwait2", "rt_sigtimedwait")
CALL = re.compile(r"^(\d+) +(?:<\.\.\. )?([a-z_0-9]+)")


@pytest.fixture(scope="module")
def strace():
    if STRACE is None:
        pytest.skip("strace is not installed (scripts/install-deps.sh installs it)")
    r = subprocess.run([STRACE, "-f", "-o", os.devnull, "--", "true"], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"strace cannot trace here: {r.stderr.decode().strip()}")
    return STRACE


def read_some(stream, timeout=30):
    """What the pipe holds, b"" at its end; something must come within timeout."""
    assert select.select([stream], [], [], timeout)[0], "nothing came"
    return os.read(stream.fileno(), 4096)


def wait_quiet(pid, timeout=30):
    """Waits until every thread of pid is asleep in a call: the status line it wrote last is
    then done with, and nothing is left for the stop to write."""
    deadline = time.monotonic() + timeout
    while True:
        states = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                continue
        if states and all(s == "S" for s in states):
            return
        assert time.monotonic() < deadline, f"threads never all asleep: {states}"
        os.sched_yield()


def stop_calls(trace, tid):
    """The calls of thread tid from the stop signal it took to its end, one line each."""
    lines = [l for l in trace.splitlines() if l.startswith(f"{tid} ")]
    took = [i for i, l in enumerate(lines)
            if "rt_sigtimedwait" in l and l.endswith("= 15 (SIGTERM)")]
    assert took, "\n".join(lines[-20:])
    after = lines[took[-1] + 1:]
    assert any(CALL.match(l).group(2) == "exit_group" for l in after if CALL.match(l)), after
    return after


def waits(calls):
    found = []
    for line in calls:
        m = CALL.match(line)
        if not m:
            continue
        name = m.group(2)
        if name in SLEEPS or (name == "futex" and "tv_sec=" in line):
            found.append(line)
    return found


CASES = [
    # mode, extension keys
    ("foreground", {}),
    ("foreground", {"log": "{d}/connections.log", "pid-file": "{d}/kavrik.pid",
                    "drain-timeout": 30}),
    ("default", {}),
    ("default", {"log": "{d}/connections.log", "pid-file": "{d}/kavrik.pid",
                 "drain-timeout": 30}),
]


@pytest.mark.parametrize("mode,keys", CASES,
                         ids=["foreground", "foreground with log", "daemon", "daemon with log"])
def test_a_stop_with_nothing_queued_waits_for_nothing(strace, mode, keys, tmp_path):
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                        "connect": {"address": "127.0.0.1", "port": free_port()}}]}
    cfg.update({k: v.format(d=tmp_path) if isinstance(v, str) else v for k, v in keys.items()})
    path = write_config(tmp_path / "kavrik.json", cfg)
    trace = tmp_path / "trace"
    args = [BIN, "--config", path, "--mono", "--show-pid"]
    if mode == "foreground":
        args.append("--foreground")
    handover = tmp_path / "handover"
    handover.mkdir()
    # strace ends with the last process it follows: here the one running the tunnels.
    # LeakSanitizer cannot run under ptrace: a sanitizer build checks its leaks elsewhere.
    env = {**os.environ, "TMPDIR": str(handover),
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "detect_leaks=0"]))}
    proc = subprocess.Popen([strace, "-f", "-qq", "-o", str(trace), "--", *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    pid = None
    try:
        out = b""
        while not PID_BANNER.search(out):
            chunk = read_some(proc.stdout)
            assert chunk, out
            out += chunk
        if mode == "default":
            # The detached daemon gives up the pipe once it has told the launcher how its start
            # went, and the launcher then ends: the end of the pipe says both are done.
            while chunk := read_some(proc.stdout):
                out += chunk
        pid = int(PID_BANNER.search(out).group(1))
        err = b""
        while b"Start successfully." not in err:
            chunk = read_some(proc.stderr)
            assert chunk, err
            err += chunk
        wait_quiet(pid)
        os.kill(pid, signal.SIGTERM)
        pid = None
        _, rest = proc.communicate(timeout=60)
        assert proc.returncode == 0, err + rest
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        kill_relaunched(handover)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    daemon = int(PID_BANNER.search(out).group(1))
    calls = stop_calls(trace.read_text(), daemon)
    assert waits(calls) == [], "\n".join(calls)
