"""The bash completion that the package installs, pressed for in an interactive bash on a
terminal: the options, and file names after --config in both of its forms, names with blanks
included."""
import os
import pty
import re
import select
import shutil
import subprocess
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMPLETION = os.path.join(ROOT, "dist", "kavrik.bash-completion")


@pytest.fixture
def folder(tmp_path):
    """The working directory: one folder, "conf dir", with a configuration that is not named
    *.json beside one that is."""
    d = tmp_path / "conf dir"
    d.mkdir()
    (d / "site one.json").write_text("{}\n")
    (d / "other.conf").write_text("{}\n")
    return tmp_path


def complete(cwd, typed):
    """The command line as bash leaves it after typed and one Tab: the words it then runs
    with, as printf shows them."""
    if shutil.which("bash") is None:
        pytest.skip("bash is not installed")
    primary, secondary = pty.openpty()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(cwd), "TERM": "dumb", "PS1": "$ ",
           "INPUTRC": "/dev/null"}
    bash = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=secondary,
                            stdout=secondary, stderr=secondary, cwd=cwd, env=env,
                            start_new_session=True)
    os.close(secondary)
    seen = b""

    def until(text, timeout=30):
        nonlocal seen
        deadline = time.monotonic() + timeout
        while text not in seen:
            left = deadline - time.monotonic()
            assert left > 0 and select.select([primary], [], [], left)[0], seen
            try:
                seen += os.read(primary, 4096)
            except OSError:  # the terminal is gone with bash
                raise AssertionError(seen)

    try:
        os.write(primary, f"source '{COMPLETION}'; echo LOADED\n".encode())
        until(b"LOADED\r\n")
        seen = b""
        # Tab, then to the start of the line (Ctrl-A) to run the line as printf's arguments.
        os.write(primary, typed.encode() + b"\t\x01printf '<%s>' \x05; echo ' DONE'\n")
        until(b" DONE\r\n")
    finally:
        bash.kill()
        bash.wait()
        os.close(primary)
    m = re.search(rb"((?:<[^<>]*>)+) DONE\r\n", seen)
    assert m, seen
    return re.findall(r"<([^<>]*)>", m.group(1).decode())


CASES = [
    ("kavrik --config=co", ["kavrik", "--config=conf dir/"]),
    ("kavrik --config=conf\\ dir/si", ["kavrik", "--config=conf dir/site one.json"]),
    ("kavrik -config=conf\\ dir/ot", ["kavrik", "-config=conf dir/other.conf"]),
    ("kavrik --mono --config=", ["kavrik", "--mono", "--config=conf dir/"]),
    ("kavrik --config conf\\ dir/si", ["kavrik", "--config", "conf dir/site one.json"]),
    ("kavrik -config co", ["kavrik", "-config", "conf dir/"]),
    ("kavrik --config conf\\ dir/ot", ["kavrik", "--config", "conf dir/other.conf"]),
    ("kavrik --fore", ["kavrik", "--foreground"]),
    ("kavrik --mono -showc", ["kavrik", "--mono", "-showcfg"]),
]


@pytest.mark.parametrize("typed,words", CASES, ids=[c[0] for c in CASES])
def test_tab_completes(typed, words, folder):
    assert complete(folder, typed) == words
