"""NO_COLOR, set and not empty (the convention of no-color.org), does what --mono does in every
mode, the relaunched daemon's included; set but empty, it changes nothing. Each run with it is
compared byte for byte with the same run given --mono, or with the plain run."""
import os
import re
import signal
import subprocess

import pytest

from conftest import BIN, free_port, kill_relaunched, run, write_config

ESC = b"\x1b"
# Plain or coloured.
PID_BANNER = re.compile(rb"Kavrik PID: (?:\x1b\[[0-9;]*m)*([0-9]+)")


def env_with_no_color(value):
    return {**os.environ, "NO_COLOR": value}


@pytest.fixture
def cfg(tmp_path):
    # A known key misspelt: its warning is one more coloured line.
    return write_config(tmp_path / "kavrik.json", {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": free_port()},
         "connect": {"address": "127.0.0.1", "port": free_port(), "timeuot": 5}}]})


ONE_SHOT = [
    ("version", ["--version"]),
    ("usage", ["--help"]),  # like --mono: the banner plain, the usage screen as always
    ("display", ["--showcfg", "--config", "{cfg}"]),
    ("exclusive modes", ["--foreground", "--daemon"]),
    ("unreadable configuration", ["--foreground", "--config", "{cfg}.missing"]),
]


@pytest.mark.parametrize("args", [c[1] for c in ONE_SHOT], ids=[c[0] for c in ONE_SHOT])
def test_no_color_is_mono_in_every_mode_that_ends_by_itself(args, cfg):
    args = [a.format(cfg=cfg) for a in args]
    coloured = run(args)
    assert ESC in coloured.stdout + coloured.stderr
    got = lambda r: (r.returncode, r.stdout, r.stderr)  # noqa: E731
    assert got(run(args, env=env_with_no_color("1"))) == got(run([*args, "--mono"]))
    assert got(run(args, env=env_with_no_color(""))) == got(coloured)


def serve(daemons, args, env, handover):
    """Runs the tunnels until they serve, stops them, and returns what was written (the PID
    banner's number taken out) and the argument vector of the process that ran them."""
    d = daemons([*args, "--show-pid"], env={**(env or os.environ), "TMPDIR": str(handover)})
    d.wait_for("Start successfully.")
    d.wait_for("Kavrik PID: ", stream="out")  # the banner comes in one write
    pid = int(PID_BANNER.search(d.out).group(1))
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = [w.decode() for w in f.read().split(b"\0")[:-1]]
    if pid != d.proc.pid:
        # The relaunched daemon: the launcher ends once it has heard how the start went.
        assert d.proc.wait(30) == 0
        os.kill(pid, signal.SIGTERM)
    assert d.stop() == 0
    return PID_BANNER.sub(b"Kavrik PID: N", d.out), d.err, argv


@pytest.mark.parametrize("mode", ["foreground", "default"])
def test_no_color_is_mono_for_the_tunnels_and_the_relaunched_daemon(mode, cfg, daemons,
                                                                     tmp_path):
    handover = tmp_path / "handover"
    handover.mkdir()
    try:
        check_tunnels(mode, cfg, daemons, handover)
    finally:
        kill_relaunched(handover)


def check_tunnels(mode, cfg, daemons, handover):
    args = ["--config", cfg] + (["--foreground"] if mode == "foreground" else [])
    out, err, argv = serve(daemons, args, env_with_no_color("yes"), handover)
    mono_out, mono_err, mono_argv = serve(daemons, [*args, "--mono"], None, handover)
    assert ESC not in out + err
    assert (out, err) == (mono_out, mono_err)
    if mode == "default":
        # The launcher passes its choice on, as for --mono.
        assert argv[-2:] == mono_argv[-2:] == ["--mono", "--show-pid"]
        assert b"SUCCESS: Start successfully.\n" in err
    coloured_out, coloured_err, _ = serve(daemons, args, env_with_no_color(""), handover)
    assert ESC in coloured_out and ESC in coloured_err



def test_no_color_is_mono_for_kavrik_check(cfg):
    check = os.path.join(os.path.dirname(BIN), "kavrik-check")

    def got(args, env=None):
        r = subprocess.run([check, *args], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        return (r.returncode, r.stdout, r.stderr)

    args = ["--config", cfg]
    coloured = got(args)
    assert ESC in coloured[2]
    assert got(args, env_with_no_color("1")) == got([*args, "--mono"])
    assert got(args, env_with_no_color("")) == coloured
