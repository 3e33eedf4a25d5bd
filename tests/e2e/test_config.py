"""Finding and reading the configuration file through the real binary: the --config value,
the search over the home directory, the program's directory and /etc, and the status lines
and exit codes of every way this can fail."""
import os
import shutil
import subprocess

import pytest

from conftest import BIN, run

BANNER = b"\nKavrik (version 1.1, build 6137)\n"
FIXED = "/etc/kavrik/config.json"
GOOD = '{\n  "tunnels": []\n}\n'
# What reading GOOD warns about: it lists no tunnel.
GOOD_WARNING = b"WARNING: No tunnels are configured.\n"
BAD_PORT = '{\n  "tunnels": [\n    {"listen": {"port": "443"}}\n  ]\n}\n'
BAD_PORT_ERROR = 'json: cannot decode string into field "tunnels[0].listen.port" of type 32-bit integer'


def enoent(path):
    return f"stat {path}: {os.strerror(2)}"


def read_failed(path, err):
    return (f"ABORTED: Failed to read configuration file: {path}.\n"
            f"         Error: {err}.\n").encode()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
    return str(path)


def script(path, body):
    write(path, "#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


@pytest.fixture
def place(tmp_path):
    """A home directory and a copy of the program in a directory of its own, so that each
    place of the search is under the test's control."""
    tmp = os.path.realpath(tmp_path)
    home = os.path.join(tmp, "home")
    bindir = os.path.join(tmp, "bin")
    os.makedirs(home)
    os.makedirs(bindir)
    prog = os.path.join(bindir, "kavrik")
    shutil.copy2(BIN, prog)

    class Place:
        pass

    p = Place()
    p.tmp, p.home, p.bindir, p.prog = tmp, home, bindir, prog
    p.env = {"HOME": home, "PATH": "/usr/bin:/bin"}

    def go(args, env=None, argv0=None, cwd=None):
        return subprocess.run([argv0 or prog, *args], executable=prog, env=env or p.env,
                              cwd=cwd or tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)

    p.run = go
    return p


needs_empty_etc = pytest.mark.skipif(os.path.exists(FIXED), reason=f"{FIXED} exists here")


@pytest.fixture
def preprocessor(tmp_path):
    """Skips a test that needs the line preprocessor (comments, includes) when the binary
    passes the text through unchanged."""
    cfg = write(os.path.join(tmp_path, "probe.json"), "# probe\n{}\n")
    if run(["--mono", "--showcfg", "--config", cfg]).returncode != 0:
        pytest.skip("the configuration preprocessor is not built into this binary")


# ---- --config ---------------------------------------------------------------------------

def test_config_missing_file_is_not_searched_for(place):
    write(os.path.join(place.home, "kavrik.json"), GOOD)
    missing = os.path.join(place.tmp, "missing.json")
    r = place.run(["--mono", "--showcfg", "--config", missing])
    assert r.returncode == 3
    assert r.stdout == BANNER + b"\n\n"
    assert r.stderr == read_failed(missing, enoent(missing))


def test_config_directory(place):
    r = place.run(["--mono", "--foreground", "--config", place.home])
    assert r.returncode == 3
    assert r.stderr == read_failed(place.home, place.home + " isn't a file")


def test_config_relative_value_is_shown_absolute(place):
    sub = os.path.join(place.tmp, "sub")
    write(os.path.join(sub, "bad.json"), BAD_PORT)
    for value in ("sub/bad.json", "./sub//../sub/bad.json"):
        r = place.run(["--mono", "--showcfg", "--config", value])
        assert r.returncode == 3
        assert r.stderr == read_failed(os.path.join(sub, "bad.json"), BAD_PORT_ERROR)
    r = place.run(["--mono", "--showcfg", "--config=bad.json"], cwd=sub)
    assert r.stderr == read_failed(os.path.join(sub, "bad.json"), BAD_PORT_ERROR)


def test_config_relative_value_without_working_directory(place):
    gone = os.path.join(place.tmp, "gone")
    os.makedirs(gone)
    r = subprocess.run(["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" --mono --showcfg '
                        '--config x.json', "sh", gone, place.prog],
                       env=place.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 1
    assert r.stdout == BANNER + b"\n\n"
    assert r.stderr.startswith(b"ABORTED: Cannot get the absolute path to configuration file: "
                               b"x.json.\n         Error: ")


@pytest.mark.parametrize("text,needle", [
    ('{"tunnels": [{"listen": {"port": 443.0}}]}', "number 443.0"),
    ('{"tunnels": [{"connect": {"tls": "yes"}}]}', '"tunnels[0].connect.tls"'),
    ('[]', "must be an object"),
    ('{"user": "u"} {}', "json: "),
])
def test_config_undecodable(place, text, needle):
    cfg = write(os.path.join(place.tmp, "c.json"), text)
    r = place.run(["--mono", "--showcfg", "--config", cfg])
    assert r.returncode == 3
    err = r.stderr.decode()
    assert err.startswith(f"ABORTED: Failed to read configuration file: {cfg}.\n         Error: ")
    assert needle in err


@pytest.mark.parametrize("mode", [[], ["--foreground"], ["--showcfg"]])
def test_config_syntax_error_names_line_and_column_of_its_file(place, mode):
    # A trailing comma within one line of an included file: the line check lets it through,
    # and the parser's error names that file's line and column, not the joined text's.
    web = write(os.path.join(place.tmp, "parts", "web.json"),
                '# web\n        {\n            "listen": {"port": 8446, "ca": ["ca.crt",]}\n'
                '        }\n')
    cfg = write(os.path.join(place.tmp, "c.json"), '{\n    "tunnels": [\n%parts/web.json\n    ]\n}\n')
    r = place.run(["--mono", *mode, "--config", cfg])
    assert (r.returncode, r.stderr) == (3, read_failed(
        cfg, f"json: parse error at line 3, column 54 of file {web}: syntax error while parsing "
             "value - unexpected ']'; expected '[', '{', or a literal"))


def test_config_readable_with_odd_keys(place):
    # Letter case of keys does not matter, unknown keys are skipped with a warning that names
    # only the outer one, bad UTF-8 is tolerated.
    cfg = write(os.path.join(place.tmp, "c.json"),
                b'{"USER": "a\xff", "Tunnels": [{"LISTEN": {"Port": 1, "adress": {"x": [1]}}}]}')
    r = place.run(["--mono", "--showcfg", "--config", cfg])
    assert (r.returncode, r.stderr.decode()) == (
        0, f'WARNING: Unknown configuration key "tunnels[0].listen.adress" in {cfg}.\n')


# ---- the search ----------------------------------------------------------------------------

def test_search_order(place):
    home_cfg = write(os.path.join(place.home, "kavrik.json"), BAD_PORT)
    exec_cfg = write(os.path.join(place.bindir, "kavrik.json"), BAD_PORT)
    # Each candidate is undecodable, so the abort names the one that was read.
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stderr) == (3, read_failed(home_cfg, BAD_PORT_ERROR))
    os.unlink(home_cfg)
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stderr) == (3, read_failed(exec_cfg, BAD_PORT_ERROR))
    write(exec_cfg, GOOD)
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stderr) == (0, GOOD_WARNING)
    # The program's directory is found through PATH when started by a bare name.
    env = dict(place.env, PATH=place.bindir + ":/usr/bin:/bin")
    r = place.run(["--mono", "--showcfg"], env=env, argv0="kavrik")
    assert (r.returncode, r.stderr) == (0, GOOD_WARNING)


def test_search_home_candidate_that_is_a_directory_ends_the_run(place):
    os.makedirs(os.path.join(place.home, "kavrik.json"))
    write(os.path.join(place.bindir, "kavrik.json"), GOOD)
    cand = os.path.join(place.home, "kavrik.json")
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stderr) == (3, read_failed(cand, cand + " isn't a file"))


def test_search_passes_over_candidate_with_missing_include(place, preprocessor):
    write(os.path.join(place.home, "kavrik.json"), "{\n%parts/missing.json\n}\n")
    write(os.path.join(place.bindir, "kavrik.json"), GOOD)
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stderr) == (0, GOOD_WARNING)
    # With --config the same file ends the run.
    cfg = os.path.join(place.home, "kavrik.json")
    r = place.run(["--mono", "--showcfg", "--config", cfg])
    assert r.returncode == 3


@needs_empty_etc
def test_search_finds_nothing(place):
    r = place.run(["--mono", "--showcfg"])
    assert (r.returncode, r.stdout) == (2, BANNER + b"\n\n")
    assert r.stderr == b"ABORTED: Cannot find configuration file.\n"
    r = place.run(["--showcfg"])
    assert r.stderr == b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mCannot find configuration file.\x1b[0m\n"


@needs_empty_etc
def test_search_warns_for_both_places_then_gives_up(place):
    fake = os.path.join(place.tmp, "fake")
    script(os.path.join(fake, "getent"), "exit 2")
    env = {"PATH": fake + ":/usr/bin:/bin"}
    r = place.run(["--mono", "--showcfg"], env=env, argv0="no-such-kavrik")
    assert r.returncode == 2
    assert r.stderr.decode() == (
        "WARNING: Failed to fetch home path.\n"
        "         Error: exit status 2.\n"
        "WARNING: Failed to fetch executable path.\n"
        '         Error: exec: "no-such-kavrik": executable file not found in $PATH.\n'
        "ABORTED: Cannot find configuration file.\n")


def test_search_warning_does_not_stop_a_later_place(place):
    fake = os.path.join(place.tmp, "fake")
    script(os.path.join(fake, "getent"), "exit 2")
    write(os.path.join(place.bindir, "kavrik.json"), GOOD)
    r = place.run(["--mono", "--showcfg"], env={"HOME": "", "PATH": fake + ":/usr/bin:/bin"})
    assert r.returncode == 0
    assert r.stderr == (b"WARNING: Failed to fetch home path.\n         Error: exit status 2.\n" +
                        GOOD_WARNING)


def test_search_home_from_getent_then_shell(place):
    fake = os.path.join(place.tmp, "fake")
    elsewhere = os.path.join(place.tmp, "elsewhere")
    os.makedirs(elsewhere)
    script(os.path.join(fake, "getent"), f'echo "u:x:$2:0::{place.home}:/bin/sh"')
    os.symlink("/bin/sh", os.path.join(fake, "sh"))
    cand = write(os.path.join(place.home, "kavrik.json"), BAD_PORT)
    env = {"PATH": fake}
    r = place.run(["--mono", "--showcfg"], env=env)
    assert (r.returncode, r.stderr) == (3, read_failed(cand, BAD_PORT_ERROR))
    # No getent at all: the shell's "cd && pwd" answers; without HOME it stays where it is.
    os.unlink(os.path.join(fake, "getent"))
    cand = write(os.path.join(elsewhere, "kavrik.json"), BAD_PORT)
    r = place.run(["--mono", "--showcfg"], env=env, cwd=elsewhere)
    assert (r.returncode, r.stderr) == (3, read_failed(cand, BAD_PORT_ERROR))
    # A getent line with too few fields also leads to the shell.
    script(os.path.join(fake, "getent"), "echo 'a:b:c:d:e'")
    r = place.run(["--mono", "--showcfg"], env=env, cwd=elsewhere)
    assert (r.returncode, r.stderr) == (3, read_failed(cand, BAD_PORT_ERROR))


def test_daemon_without_config_value(place):
    write(os.path.join(place.home, "kavrik.json"), GOOD)
    r = place.run(["--mono", "--daemon"])
    assert (r.returncode, r.stdout) == (1, b"\n\n")
    assert r.stderr == b"ABORTED: The --config option is required.\n"


@needs_empty_etc
def test_daemon_without_config_value_and_nothing_to_find(place):
    r = place.run(["--mono", "--daemon"])
    assert (r.returncode, r.stdout) == (2, b"\n\n")
    assert r.stderr == b"ABORTED: Cannot find configuration file.\n"
