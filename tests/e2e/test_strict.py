"""The top-level "strict" key: the warnings of the configuration read come as always, and then,
when any of them is about what the file says, the run ends with exit code 2 before a file is
loaded, a user looked up or a port opened, in every mode that reads an administrator's file. A
listen port of 0 and an empty tunnel list stay warnings. The relaunched daemon reads the
launcher's handover file, which the launcher has reviewed already, and is not held to it again.
Without "strict" the same files start, and the typos fail open, as the real peers here show."""
import os
import signal
import socket
import ssl
import subprocess

import pytest

from conftest import (Backend, connect, copy_keys, echo, free_port, recv_exact, run, start_daemon,
                      write_config)

BANNER = b"\nKavrik (version 1.1, build 6137)\n"
SUCCESS = "SUCCESS: Start successfully.\n"
NO_TUNNELS = "WARNING: No tunnels are configured.\n"
MODES = {"foreground": ["--foreground"], "default": [], "display": ["--showcfg"]}


def strict_abort(n):
    return f"ABORTED: Strict configuration: {n} warnings.\n"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A directory with a self-signed certificate for localhost and its key."""
    d = tmp_path_factory.mktemp("strict site")
    copy_keys(str(d), {"site.key": "p256_1.pem"})
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", "site.key", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "2",
                    "-out", "site.crt"], cwd=d, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return d


@pytest.fixture
def backend():
    b = Backend(echo)
    yield b
    b.close()


def tls_tunnel(port, backend_port, **listen):
    return {"listen": {"address": "127.0.0.1", "port": port,
                       "certs": [{"cert": "site.crt", "key": "site.key"}], **listen},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def client(site, max_version=None):
    ctx = ssl.create_default_context(cafile=str(site / "site.crt"))
    if max_version:
        ctx.maximum_version = max_version
    return ctx


def relay(port, ctx, payload=b"through the tunnel"):
    """Sends payload through a TLS listener and reads the echo; returns the TLS version."""
    with ctx.wrap_socket(connect(port), server_hostname="localhost") as s:
        s.sendall(payload)
        assert recv_exact(s, len(payload)) == payload
        return s.version()


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


# The typos a new administrator makes, each on a working TLS tunnel: the configuration's members
# (port, backend port) and the warnings it gives ({path} is the file). Each counts once.
def listne(port, be):
    return {"tunnels": [tls_tunnel(port, be),
                        {"listne": {"address": "127.0.0.1", "port": free_port()},
                         "connect": {"address": "127.0.0.1", "port": be}}]}


TYPOS = {
    # The second tunnel's listen side is empty: it listens on a port of the system's choosing,
    # on every address.
    "listne": (listne,
               'WARNING: Unknown configuration key "tunnels[1].listne" in {path}.\n'
               "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n"),
    # Client authentication dropped: a client without a certificate gets through.
    "requierd": (lambda port, be: {"tunnels": [tls_tunnel(port, be, **{
                     "client-auth": "requierd", "ca": ["site.crt"]})]},
                 'WARNING: Unknown client-auth value "requierd" in tunnel 0.\n'),
    # No colon: TLS 1.2 stays on.
    "no-colon": (lambda port, be: {"tunnels": [tls_tunnel(port, be,
                                                          custom="minVersion tls1.3")]},
                 'WARNING: Custom TLS setting "minVersion tls1.3" of tunnel 0 has no colon: it is '
                 "ignored.\n"),
    # Nothing starts, and the start is a success.
    "tunnel": (lambda port, be: {"tunnel": [tls_tunnel(port, be)]},
               'WARNING: Unknown configuration key "tunnel" in {path}.\n' + NO_TUNNELS),
}


@pytest.mark.parametrize("typo", TYPOS)
def test_a_typo_fails_open_without_strict(typo, daemons, site, backend):
    make, warnings = TYPOS[typo]
    port = free_port()
    path = write_config(site / f"{typo}.json", make(port, backend.port))
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", path], path)
    if typo == "tunnel":
        assert refused(port)
    else:
        version = relay(port, client(site, max_version=ssl.TLSVersion.TLSv1_2))
        assert version == "TLSv1.2"
    assert d.stop() == 0
    assert d.err.decode() == warnings.format(path=path) + SUCCESS


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("typo", TYPOS)
def test_strict_ends_the_run_after_the_warnings(typo, mode, site, backend):
    make, warnings = TYPOS[typo]
    port = free_port()
    cfg = make(port, backend.port)
    cfg["strict"] = True
    path = write_config(site / f"strict {typo}.json", cfg)
    r = run([*MODES[mode], "--mono", "--config", path])
    assert r.stderr.decode() == warnings.format(path=path) + strict_abort(1)
    assert (r.returncode, r.stdout) == (2, BANNER + b"\n\n")
    assert refused(port)
    assert backend.count == 0


def test_every_warning_is_counted_and_only_then_the_run_ends(tmp_path):
    # Certificate files that do not exist and a user that does not exist: loading them or
    # looking it up would say so, so the abort comes before either.
    path = write_config(tmp_path / "kavrik.json", {
        "strict": True, "user": "kavrik-e2e-no-such-user", "lgo": "-",
        "tunnels": [
            {"listen": {"port": 0, "certs": [{"cert": "none.crt", "key": "none.key"}],
                        "client-verify": "pin", "custom": "a;b:1;;c"},
             "connect": {"port": 1, "server-name": "x", "custom": "d"}},
            {"listen": {"port": 0, "ca": ["none.pem"]}, "connect": {"port": 1}},
        ]})
    want = (f'WARNING: Unknown configuration key "lgo" in {path}.\n'
            'WARNING: Unknown client-verify value "pin" in tunnel 0.\n'
            "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are "
            "ignored.\n"
            'WARNING: Custom TLS setting "a" of tunnel 0 has no colon: it is ignored.\n'
            'WARNING: Custom TLS setting "c" of tunnel 0 has no colon: it is ignored.\n'
            'WARNING: Custom TLS setting "d" of tunnel 0 has no colon: it is ignored.\n'
            "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n"
            "WARNING: Tunnel 1 speaks plain TCP on its listen side: its TLS settings are "
            "ignored.\n"
            "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n")
    for mode in MODES.values():
        r = run([*mode, "--mono", "--config", path])
        assert (r.returncode, r.stderr.decode()) == (2, want + strict_abort(7)), mode
    # In colour, the count is a number like every other.
    r = run(["--foreground", "--config", path])
    assert r.stderr.endswith(b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mStrict configuration: "
                             b"\x1b[38;5;36m7\x1b[38;5;9m warnings.\x1b[0m\n")


def test_port_0_and_an_empty_tunnel_list_stay_warnings(daemons, tmp_path):
    for cfg, warnings in [({"strict": True, "tunnels": []}, NO_TUNNELS),
                          ({"strict": True}, NO_TUNNELS),
                          ({"strict": True, "tunnels": [{"listen": {"address": "127.0.0.1"},
                                                         "connect": {"port": 9}}]},
                           "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n")]:
        path = write_config(tmp_path / "kavrik.json", cfg)
        d = daemons(["--foreground", "--mono", "--config", path])
        d.wait_for("Start successfully.")
        assert d.stop() == 0
        assert d.err.decode() == warnings + SUCCESS


def test_a_strict_file_without_warnings_runs_in_the_default_mode(daemons, site, backend):
    # The launcher warns about the port of 0 once and hands over; the daemon, reading a file that
    # sets "strict" and that the launcher has reviewed, does not review it again.
    port = free_port()
    path = write_config(site / "default mode.json", {
        "strict": True, "pid-file": "default mode.pid",
        "tunnels": [tls_tunnel(port, backend.port),
                    {"listen": {"address": "127.0.0.1"}, "connect": {"port": backend.port}}]})
    launcher = daemons(["--mono", "--config", path])
    pid = None
    try:
        assert launcher.proc.wait(timeout=30) == 0
        launcher.wait_for("Start successfully.")
        with open(site / "default mode.pid") as f:
            pid = int(f.read())
        assert relay(port, client(site)) == "TLSv1.3"
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGTERM)
    launcher.stop()  # reads to the end of the daemon's output
    assert launcher.err.decode() == (
        "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n" + SUCCESS)


def test_the_daemon_mode_is_not_held_to_strict(daemons, tmp_path, backend):
    # A file outside the temporary directory is not deleted, so it stays to be looked at.
    port = free_port()
    cfg = {"strict": True, "extra": 1,
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "custom": "x"},
                        "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    path = write_config(tmp_path / "handover.json", cfg)
    # The listeners are waited for from the record: a display of this file is refused.
    d = start_daemon(daemons, ["--daemon", "--mono", "--config", path], cfg)
    with connect(port) as c:
        c.sendall(b"relayed")
        assert recv_exact(c, 7) == b"relayed"
    assert d.stop() == 0
    assert d.err == SUCCESS.encode()


def test_strict_is_shown_only_when_true_and_must_be_a_boolean(tmp_path):
    tunnel = {"listen": {"port": 1}, "connect": {"port": 2}}
    for value, shown in [(True, True), (False, False), (None, False)]:
        path = write_config(tmp_path / "kavrik.json", {"tunnels": [tunnel], "Strict": value})
        r = run(["--showcfg", "--mono", "--config", path])
        assert (r.returncode, r.stderr) == (0, b"")
        body = r.stdout.decode()
        assert ('"custom": ""\n            }\n        }\n    ],\n    "strict": true\n}\n'
                in body) == shown, body
        assert ('"strict"' in body) == shown
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [tunnel], "strict": "yes"})
    r = run(["--foreground", "--mono", "--config", path])
    assert r.returncode == 3
    assert r.stderr.decode() == (
        f"ABORTED: Failed to read configuration file: {path}.\n"
        '         Error: json: cannot decode string into field "strict" of type boolean (true or '
        "false).\n")
