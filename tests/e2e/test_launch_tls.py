"""The whole default-mode road as root: an encrypted key opened by a pass phrase typed at the
terminal, the loaded configuration handed over, and the relaunched daemon, now running as
nobody, serving TLS with that key without ever prompting or reading the key file again."""
import json
import os
import pty
import pwd
import re
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import Backend, copy_keys, echo, free_port, key_fixture

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="relaunching under another user needs root")

PHRASE = "tunnel pass phrase"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def pki(tmp_path):
    d = tmp_path / "pki"
    d.mkdir()
    openssl("req", "-x509", "-new", "-key", key_fixture("rsa.pem"), "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-out", "cert.pem",
            cwd=d)
    copy_keys(d, {"key.pem": "rsa_aes256_tunnel.pem"})
    assert "DEK-Info" in (d / "key.pem").read_text()
    # The key stays readable by root only: the daemon must not need the file.
    os.chmod(d / "key.pem", 0o600)
    return d


@pytest.fixture
def echo_backend():
    be = Backend(echo)
    yield be.port
    be.close()


def tmp_path_factory_dir():
    d = tempfile.mkdtemp(prefix="kavrik-e2e-", dir="/tmp")
    os.chmod(d, 0o1777)
    return Path(d)


def test_typed_phrase_reaches_the_relaunched_tls_daemon(pki, tmp_path, echo_backend,
                                                        shared_bin):
    # The relaunched process, as nobody, must reach the handover file to read and delete it.
    handover_dir = tmp_path_factory_dir()
    port = free_port()
    cfg = tmp_path / "kavrik.json"
    cfg.write_text(json.dumps({"user": "nobody", "tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port,
                   "certs": [{"cert": "pki/cert.pem", "key": "pki/key.pem"}]},
        "connect": {"address": "127.0.0.1", "port": echo_backend, "timeout": 5}}]}, indent=1))

    master, slave = pty.openpty()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(handover_dir),
           "HOME": str(tmp_path)}
    proc = subprocess.Popen([shared_bin, "--mono", "--show-pid", "--config", str(cfg)], env=env,
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = b"", b""
    daemon_pid = None
    try:
        def pump(until, what, timeout=30):
            nonlocal out, err
            deadline = time.monotonic() + timeout
            while not until():
                left = deadline - time.monotonic()
                assert left > 0, f"timed out waiting for {what}: out={out!r} err={err!r}"
                r, _, _ = select.select([proc.stdout, proc.stderr], [], [], min(left, 0.5))
                for f in r:
                    chunk = os.read(f.fileno(), 65536)
                    if f is proc.stderr:
                        err += chunk
                    else:
                        out += chunk

        prompt = b"Enter pki/key.pem pass phrase: "  # the key name as configured
        pump(lambda: prompt in err, "the prompt")
        # Echo goes off only once the prompt is shown; wait for the terminal to say so.
        deadline = time.monotonic() + 20
        while subprocess.run(["stty", "-F", os.ttyname(slave)], capture_output=True,
                             text=True).stdout.find("-echo") < 0:
            assert time.monotonic() < deadline, "echo never went off"
            time.sleep(0.01)
        os.write(master, (PHRASE + "\n").encode())

        pump(lambda: re.search(rb"Kavrik PID: (\d+)\n", out) is not None, "the daemon's PID")
        daemon_pid = int(re.search(rb"Kavrik PID: (\d+)\n", out).group(1))
        pump(lambda: b"Start successfully." in err, "the daemon's start")
        assert proc.wait(timeout=30) == 0

        status = open(f"/proc/{daemon_pid}/status").read()
        nobody = pwd.getpwnam("nobody")
        uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
        assert uids == [str(nobody.pw_uid)] * 4
        # The launcher's own line feeds, the daemon's line feed and its PID banner.
        assert out.startswith(b"\nKavrik (version 1.1, build 6137)\n")
        assert err.count(b"pass phrase: ") == 1
        assert PHRASE.encode() not in out + err
        # The handover file, which held the key and the phrase, is gone.
        assert os.listdir(handover_dir) == []

        ctx = ssl.create_default_context(cafile=str(pki / "cert.pem"))
        # The launcher ends once the daemon has said that its start is over: it listens.
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            payload = os.urandom(200_000)
            tls.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = tls.recv(65536)
                assert chunk
                got += chunk
            assert got == payload
    finally:
        if daemon_pid is not None:
            try:
                os.kill(daemon_pid, 15)
            except ProcessLookupError:
                pass
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)
        os.close(slave)
        shutil.rmtree(handover_dir, ignore_errors=True)
