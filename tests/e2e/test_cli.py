"""The command line as an administrator meets it: banners, the option listing, parser errors,
the exclusivity check and exit codes, byte for byte."""
import os

import pytest

from conftest import BIN, run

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
    # configuration; with nothing to find, it ends with the search's own abort.
    if os.path.exists("/etc/kavrik/config.json") or os.path.exists(
            os.path.join(os.path.dirname(BIN), "kavrik.json")):
        pytest.skip("a configuration file exists on this machine")
    env = {"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    r = run(["--mono", "run", "--version"], env=env, cwd=tmp_path)
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr == b"ABORTED: Cannot find configuration file.\n"
    assert r.returncode == 2
