"""The command line as an administrator meets it: banners, the option listing, parser errors,
the exclusivity check and exit codes, byte for byte."""
import os

import pytest

from conftest import (BIN, Backend, connect, echo, free_port, recv_exact, run, start_daemon,
                      write_config)

LISTING = (
    "Usage of {prog}:\n"
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n"
)

MONO_BANNER = b"\nKavrik (version 1.1, build 6137)\n"
COLOUR_BANNER = (b"\n\x1b[38;5;13;1mKavrik \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
                 b"\x1b[38;5;33m6137\x1b[0m)\n")
EXCLUSIVE = "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."


@pytest.mark.parametrize("args,out", [
    (["--mono", "--version"], MONO_BANNER + b"\n\n"),
    (["-mono", "-version"], MONO_BANNER + b"\n\n"),
    (["--version"], COLOUR_BANNER + b"\n\n"),
    (["--version=1", "-mono=T"], MONO_BANNER + b"\n\n"),
])
def test_version(args, out):
    r = run(args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.parametrize("args,message,code", [
    (["-bogus"], "flag provided but not defined: -bogus", 2),
    (["--bogus=x", "--version"], "flag provided but not defined: -bogus", 2),
    (["---version"], "bad flag syntax: ---version", 2),
    (["--version", "--config"], "flag needs an argument: -config", 2),
    (["--mono=yes"], 'invalid boolean value "yes" for -mono: parse error', 2),
])
def test_parser_errors(args, message, code):
    r = run(args)
    assert r.returncode == code
    assert r.stdout == b""
    assert r.stderr.decode() == message + "\n" + LISTING.format(prog=BIN)


def test_dash_h_lists_options_and_exits_0():
    for word in ("-h", "--h"):
        r = run([word, "--version"])
        assert (r.returncode, r.stdout) == (0, b"")
        assert r.stderr.decode() == LISTING.format(prog=BIN)


@pytest.mark.parametrize("args", [
    ["--version", "--help"],
    ["--foreground", "--daemon"],
    ["--showcfg", "--version", "--config", "x"],
    ["--help", "--foreground", "--mono"],
])
def test_modes_are_exclusive(args):
    r = run(args)
    assert r.returncode == 1
    assert r.stdout == b"\n"
    if "--mono" in args:
        assert r.stderr == ("ABORTED: " + EXCLUSIVE + "\n").encode()
    else:
        assert r.stderr == ("\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + EXCLUSIVE +
                            "\x1b[0m\n").encode()


def test_switch_turned_off_leaves_other_mode():
    r = run(["--mono", "--version=false", "--help"])
    assert r.returncode == 0
    assert r.stdout.startswith(MONO_BANNER + b"\n")
    assert r.stderr == b""


def test_parsing_stops_at_plain_word(tmp_path):
    # "run" ends the options, so --version is ignored and the default mode searches for a
    # configuration; it says first that it ignored the words, and with nothing to find, it ends
    # with the search's own abort.
    if os.path.exists("/etc/kavrik/config.json") or os.path.exists(
            os.path.join(os.path.dirname(BIN), "kavrik.json")):
        pytest.skip("a configuration file exists on this machine")
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    r = run(["--mono", "run", "--version"], env=env, cwd=tmp_path)
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr == (b'WARNING: Ignored command-line word "run" and those after it: give the '
                        b"configuration file with --config.\n"
                        b"ABORTED: Cannot find configuration file.\n")
    assert r.returncode == 2


IGNORED = ('Ignored command-line word "{}" and those after it: give the configuration file '
           "with --config.")


@pytest.mark.parametrize("words,first", [
    (["site.json"], "site.json"),
    # The mode option after the word is not read either: the default mode runs.
    (["site.json", "--foreground"], "site.json"),
    (["--", "site.json", "other.json"], "site.json"),
    (["-", "site.json"], "-"),
])
def test_words_after_the_options_in_the_default_mode(tmp_path, words, first):
    # The file the search finds, not the word, is what runs: the one in the home directory here,
    # which names a user that does not exist, so the launch ends at the look-up.
    write_config(tmp_path / "kavrik.json", {
        "user": "kavrik-e2e-no-such-user",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port()},
                     "connect": {"port": 9}}]})
    r = run(["--mono", *words], env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
            cwd=tmp_path)
    assert (r.returncode, r.stdout) == (4, MONO_BANNER + b"\n\n")
    assert r.stderr.decode() == (
        "WARNING: " + IGNORED.format(first) + "\n"
        "ABORTED: Failed to get user kavrik-e2e-no-such-user information.\n"
        "         Error: user: unknown user kavrik-e2e-no-such-user.\n")


def test_words_after_the_options_in_the_foreground(daemons, tmp_path):
    backend = Backend(echo)
    port = free_port()
    cfg = write_config(tmp_path / "kavrik.json", {
        "lisen": 1, "tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                                 "connect": {"address": "127.0.0.1", "port": backend.port}}]})
    unknown = f'Unknown configuration key "lisen" in {cfg}.'
    # Once, before the configuration's own warnings; in colour, the word is not coloured.
    for mono, want in [
        (True, f"WARNING: {IGNORED.format('site.json')}\nWARNING: {unknown}\n"
               "SUCCESS: Start successfully.\n"),
        (False, f"\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208m{IGNORED.format('site.json')}"
                f"\x1b[0m\n\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mUnknown configuration key "
                f'"lisen" in \x1b[38;5;32m{cfg}\x1b[38;5;208m.\x1b[0m\n'
                "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n")]:
        d = start_daemon(daemons, ["--foreground", *(["--mono"] if mono else []), "--config", cfg,
                                   "site.json", "site.json", "--mono=false"], cfg)
        with connect(port) as c:
            c.sendall(b"still runs")
            assert recv_exact(c, 10) == b"still runs"
        assert d.stop() == 0
        assert d.out == (MONO_BANNER if mono else COLOUR_BANNER) + b"\n\n"
        assert d.err.decode() == want
    # "--" alone ends the options and leaves no word.
    d = daemons(["--foreground", "--mono", "--config", cfg, "--"])
    d.wait_for("Start successfully.")
    assert d.stop() == 0
    assert d.err.decode() == f"WARNING: {unknown}\nSUCCESS: Start successfully.\n"
    backend.close()


@pytest.mark.parametrize("args", [
    ["--showcfg", "--mono", "--config", "{cfg}"],
    ["--showcfg", "--config", "{cfg}"],
    ["--help"],
    ["--version", "--mono"],
    ["--mono", "--version", "--help"],  # the exclusivity abort
])
def test_words_after_the_options_leave_the_other_modes_exact(tmp_path, args):
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [{"listen": {"port": 1}}]})
    args = [a.format(cfg=cfg) for a in args]
    plain = run(args)
    for extra in (["site.json"], ["--", "site.json", "x"], ["-"]):
        r = run(args + extra)
        assert (r.returncode, r.stdout, r.stderr) == (plain.returncode, plain.stdout,
                                                      plain.stderr), extra
    assert b"Ignored" not in plain.stderr


def test_words_after_the_options_in_the_daemon_mode(daemons, tmp_path):
    # The relaunched copy's command line is the launcher's to write; it warns about nothing.
    port = free_port()
    path = write_config(tmp_path / "handover.json", {
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": port}, "connect": {"port": 9}}]})
    d = daemons(["--daemon", "--mono", "--config", path, "site.json"])
    d.wait_for("Start successfully.")
    assert d.stop() == 0
    assert d.err == b"SUCCESS: Start successfully.\n"


def test_inherited_ignored_sigchld_does_not_break_helper_commands(tmp_path):
    # Without HOME the search asks getent; its exit status must still be waited for.
    import signal
    import subprocess
    home = subprocess.run(["getent", "passwd", str(os.getuid())], capture_output=True,
                          text=True).stdout.split(":")
    if len(home) < 6 or os.path.exists(os.path.join(home[5], "kavrik.json")):
        pytest.skip("no usable passwd entry, or a configuration in the home directory")
    r = subprocess.run([BIN, "--mono", "--showcfg"], cwd=tmp_path, env={"PATH": "/usr/bin:/bin"},
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=30,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert b"Failed to fetch home path." not in r.stderr, r.stderr
