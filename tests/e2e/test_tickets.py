"""Session tickets sealed with the keys of a ticket-key file, against `openssl s_client`: a
process started afresh with the same file resumes the tickets of the one before it, rotation in
two steps, sessions that survive a reload of an unchanged policy, and the checks of the file."""
import base64
import os
import re
import signal
import subprocess

import pytest

from conftest import reload, BIN, Backend, kill_relaunched, start_daemon, wait_gone, write_config
from test_credentials import assert_failed, foreground, warn
from test_tls import Pki, link_pki, tls_listen, tunnel

VERSIONS = ["-tls1_3", "-tls1_2"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def banner(conn):
    """A backend that speaks first and then ends: the client reads the whole TLS 1.3 ticket
    flight before the end, whatever it sent."""
    conn.sendall(b"banner\n")


def key_line(size=80):
    return base64.b64encode(os.urandom(size)).decode() + "\n"


def write_keys(path, *lines):
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(lines))
    os.replace(tmp, path)


class Client:
    """`openssl s_client` runs, each saving its session for the next."""

    def __init__(self, pki, tmp_path, version):
        self.pki, self.dir, self.version = pki, tmp_path, version
        self.count = 0

    def connect(self, port, session=None, extra=()):
        """A handshake with the daemon on port, resuming session when given; returns the file
        the new session went to and whether the handshake resumed."""
        self.count += 1
        out = self.dir / f"session-{self.count}.pem"
        args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                "-servername", "localhost", "-CAfile", self.pki.path("ca.pem"),
                "-verify_return_error", self.version, "-ign_eof", "-sess_out", str(out), *extra]
        if session is not None:
            args += ["-sess_in", str(session)]
        r = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        text = r.stdout.decode(errors="replace")
        assert "banner" in text, text + r.stderr.decode(errors="replace")
        assert ("Reused, " in text) != ("New, " in text), text
        return out, "Reused, " in text


def start(daemons, tmp_path, tunnels):
    cfg = {"tunnels": tunnels}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg)


@pytest.fixture
def setup(daemons, pki, tmp_path):
    link_pki(pki, tmp_path)
    be = Backend(banner)
    yield be
    be.close()


@pytest.mark.parametrize("version", VERSIONS)
def test_a_new_process_with_the_same_file_resumes(daemons, pki, tmp_path, setup, version):
    """Nothing of the first process survives it but the file: the second, with a policy of
    the same endpoint, resumes what the first issued, as members of a fleet do. A file with
    other keys gets a full handshake."""
    write_keys(tmp_path / "keys", key_line(), key_line())
    write_keys(tmp_path / "other", key_line())
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys"}), backend_port=setup.port)
    port = t["listen"]["port"]
    c = Client(pki, tmp_path, version)
    first = start(daemons, tmp_path, [t])
    ticket, reused = c.connect(port)
    assert not reused
    assert c.connect(port, ticket)[1]  # positive control: the issuer resumes it
    first.stop()
    start(daemons, tmp_path, [t]).stop()
    second = start(daemons, tmp_path, [t])
    assert c.connect(port, ticket)[1]
    second.stop()
    t["listen"]["ticket-keys"] = "other"
    start(daemons, tmp_path, [t])
    assert not c.connect(port, ticket)[1]


@pytest.mark.parametrize("version", VERSIONS)
def test_two_step_rotation(daemons, pki, tmp_path, setup, version):
    """A key added as a second line decrypts at once; moved first it seals the new tickets
    while the old key, still listed, decrypts; once the old key is dropped its tickets get a
    full handshake."""
    k1, k2 = key_line(), key_line()
    write_keys(tmp_path / "keys", k1)
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys"}), backend_port=setup.port)
    port = t["listen"]["port"]
    c = Client(pki, tmp_path, version)
    d = start(daemons, tmp_path, [t])
    under_k1, _ = c.connect(port)

    write_keys(tmp_path / "keys", k1, k2)
    reload(d, 1)
    assert c.connect(port, under_k1)[1]
    before_step_two, _ = c.connect(port)  # still sealed with k1, the first line

    write_keys(tmp_path / "keys", k2, k1)
    reload(d, 2)
    assert c.connect(port, before_step_two)[1]
    under_k2, _ = c.connect(port)

    write_keys(tmp_path / "keys", k2)
    reload(d, 3)
    assert not c.connect(port, before_step_two)[1]
    assert c.connect(port, under_k2)[1]


SURVIVING = [
    # custom, ticket-keys: tickets sealed with random keys, a key file, or session IDs
    pytest.param("", False, id="tls1.3-tickets"),
    pytest.param("maxVersion: tls1.2", False, id="tls1.2-tickets"),
    pytest.param("maxVersion: tls1.2", True, id="tls1.2-file"),
    pytest.param("maxVersion: tls1.2; SessionTicketsDisabled: true", False, id="tls1.2-ids"),
    pytest.param("", True, id="tls1.3-file"),
]


@pytest.mark.parametrize("custom,keyfile", SURVIVING)
def test_sessions_survive_a_reload_of_an_unchanged_policy(daemons, pki, tmp_path, setup,
                                                          custom, keyfile):
    """A SIGHUP rebuilds the listener's contexts; with the same policy they keep its keys and
    its session cache. A CA file whose certificates changed makes another policy, whose
    contexts resume nothing of the old one."""
    write_keys(tmp_path / "keys", key_line())
    os.symlink(pki.path("ca.pem"), tmp_path / "trusted.pem")
    lt = tls_listen(pki, custom=custom, ca=["trusted.pem"])
    if keyfile:
        lt["ticket-keys"] = "keys"
    t = tunnel(lt, backend_port=setup.port)
    port = t["listen"]["port"]
    c = Client(pki, tmp_path, "-tls1_2" if "tls1.2" in custom else "-tls1_3")
    d = start(daemons, tmp_path, [t])
    session, _ = c.connect(port)
    assert c.connect(port, session)[1]
    reload(d, 1)
    assert c.connect(port, session)[1]
    os.replace(tmp_path / "trusted.pem", tmp_path / "was.pem")
    os.symlink(pki.path("inter.pem"), tmp_path / "trusted.pem")
    reload(d, 2)
    assert not c.connect(port, session)[1]


@pytest.mark.parametrize("version", VERSIONS)
def test_listeners_with_one_file_never_resume_each_other(daemons, pki, tmp_path, setup,
                                                         version):
    """Two listeners of one process with the same file and client policy: each resumes its
    own sessions, never the other's, since their keys are derived for their own endpoint."""
    write_keys(tmp_path / "keys", key_line())
    ts = [tunnel(tls_listen(pki, **{"ticket-keys": "keys"}), backend_port=setup.port)
          for _ in range(2)]
    start(daemons, tmp_path, ts)
    c = Client(pki, tmp_path, version)
    a, b = (t["listen"]["port"] for t in ts)
    from_a, _ = c.connect(a)
    from_b, _ = c.connect(b)
    assert c.connect(a, from_a)[1] and c.connect(b, from_b)[1]
    assert not c.connect(b, from_a)[1]
    assert not c.connect(a, from_b)[1]


def session_text(path):
    r = subprocess.run(["openssl", "sess_id", "-in", str(path), "-noout", "-text"],
                       capture_output=True, check=True, timeout=30)
    return r.stdout.decode()


@pytest.mark.parametrize("version", VERSIONS)
def test_ticket_lifetime(daemons, pki, tmp_path, setup, version):
    write_keys(tmp_path / "keys", key_line())
    lt = tls_listen(pki, **{"ticket-keys": "keys", "ticket-lifetime": 321})
    t = tunnel(lt, backend_port=setup.port)
    start(daemons, tmp_path, [t])
    session, _ = Client(pki, tmp_path, version).connect(t["listen"]["port"])
    assert "TLS session ticket lifetime hint: 321 (seconds)" in session_text(session)


def test_disabled_tickets_win_over_the_file(daemons, pki, tmp_path, setup):
    """No ticket is handed out, so a new process cannot resume the session."""
    write_keys(tmp_path / "keys", key_line())
    lt = tls_listen(pki, custom="maxVersion: tls1.2; SessionTicketsDisabled: true",
                    **{"ticket-keys": "keys"})
    t = tunnel(lt, backend_port=setup.port)
    port = t["listen"]["port"]
    c = Client(pki, tmp_path, "-tls1_2")
    d = start(daemons, tmp_path, [t])
    session, _ = c.connect(port)
    assert "TLS session ticket:" not in session_text(session)
    assert c.connect(port, session)[1]  # by its session ID, in this process
    d.stop()
    start(daemons, tmp_path, [t])
    assert not c.connect(port, session)[1]


def test_the_daemon_gets_the_keys_through_the_handover_file(daemons, pki, tmp_path, setup):
    """The relaunched daemon seals its tickets with the file's keys, read before the
    relaunch: a foreground process with the same file resumes them."""
    write_keys(tmp_path / "keys", key_line())
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys"}), backend_port=setup.port)
    port = t["listen"]["port"]
    cfg = {"tunnels": [t]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    handover = tmp_path / "handover"
    handover.mkdir()
    env = {**os.environ, "TMPDIR": str(handover)}
    # Files, not pipes: the daemon keeps its copies of them open after the launcher ends.
    with open(tmp_path / "out", "wb+") as out, open(tmp_path / "err", "wb+") as err:
        code = subprocess.run([BIN, "--mono", "--show-pid", "--config", path], env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=60).returncode
    pid = re.search(rb"Kavrik PID: (\d+)\n", (tmp_path / "out").read_bytes())
    try:
        assert code == 0 and pid, (tmp_path / "err").read_bytes()
        # The launcher ends once the daemon has said that its start is over: it listens.
        session, _ = Client(pki, tmp_path, "-tls1_3").connect(port)
    finally:
        if pid:
            os.kill(int(pid.group(1)), signal.SIGTERM)
            wait_gone(int(pid.group(1)))
        kill_relaunched(str(handover))
    c = Client(pki, tmp_path, "-tls1_3")
    start(daemons, tmp_path, [t])
    assert c.connect(port, session)[1]


def test_showcfg_shows_the_file_name_only(pki, tmp_path):
    write_keys(tmp_path / "keys", key_line())
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys", "ticket-lifetime": 60}))
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    out = subprocess.run([BIN, "--showcfg", "--mono", "--config", path], capture_output=True,
                         timeout=30)
    text = out.stdout.decode()
    assert out.returncode == 0, out.stderr
    assert '"ticket-keys": "keys",\n' in text and '"ticket-lifetime": 60\n' in text, text
    assert "ticket-keys_data" not in text


BAD_FILES = [
    # file text, the error line
    ("", "no ticket key in the file"),
    ("\n \n", "no ticket key in the file"),
    (key_line() + key_line(48), "line 2: a key of 48 bytes, where 80 are needed (16-byte name, "
                                "32-byte AES key, 32-byte HMAC key)"),
    ("not base64 at all\n", "line 1: not a base64 text"),
    (key_line()[:-3] + "\n", "line 1: not a base64 text"),
]


@pytest.mark.parametrize("text,error", BAD_FILES)
def test_a_bad_key_file_fails_the_start(pki, tmp_path, text, error):
    link_pki(pki, tmp_path)
    write_keys(tmp_path / "keys", text)
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys"}))
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    assert_failed(foreground(path),
                  warn(f"Failed to load ticket key file: {tmp_path}/keys.", error))


def test_a_missing_key_file_fails_the_start(pki, tmp_path):
    link_pki(pki, tmp_path)
    t = tunnel(tls_listen(pki, **{"ticket-keys": "nowhere"}))
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    assert_failed(foreground(path),
                  warn(f"Failed to read ticket key file: {tmp_path}/nowhere.",
                       f"open {tmp_path}/nowhere: {os.strerror(2)}"))


def test_a_bad_key_file_at_a_reload_keeps_the_old_keys(daemons, pki, tmp_path, setup):
    write_keys(tmp_path / "keys", key_line())
    t = tunnel(tls_listen(pki, **{"ticket-keys": "keys"}), backend_port=setup.port)
    port = t["listen"]["port"]
    c = Client(pki, tmp_path, "-tls1_3")
    d = start(daemons, tmp_path, [t])
    session, _ = c.connect(port)
    write_keys(tmp_path / "keys", key_line(48))
    d.proc.send_signal(signal.SIGHUP)
    d.wait_for(f"WARNING: Failed to load ticket key file: {tmp_path}/keys.\n"
               "         Error: line 1: a key of 48 bytes")
    d.wait_for("WARNING: Failed to reload configuration file: ")
    assert c.connect(port, session)[1]  # the whole reload failed: the old keys seal and open
