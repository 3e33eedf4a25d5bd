"""The example that scripts/run-example.sh runs, started from a copy of the examples folder with
ports the system picked: its backend publishes the page and nothing else, least of all the
private key the script makes next to the configuration."""
import os
import shutil
import signal
import ssl
from pathlib import Path

import pytest

from conftest import BIN, connect, free_port, start_daemon

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "example-tunnel.sh"


def get(port, ctx, path):
    """One HTTP/1.0 request through the TLS listener; the status code and the body."""
    with connect(port) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
            reply = b""
            while chunk := tls.recv(65536):
                reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


@pytest.fixture
def example(tmp_path, daemons):
    """The example tunnel running on a copy of examples/ whose configuration listens and dials
    on free ports; yields the copy and the TLS port."""
    copy = tmp_path / "the example"
    shutil.copytree(ROOT / "examples", copy, ignore=shutil.ignore_patterns("pki"))
    cfg = copy / "tls.json"
    text = cfg.read_text()
    listen, backend = free_port(), free_port()
    for fixed, port in (('"port": 8443', listen), ('"port": 8080', backend)):
        assert text.count(fixed) == 1, text
        text = text.replace(fixed, f'"port": {port}')
    cfg.write_text(text)
    # In a session of its own, so that the end comes as from Ctrl-C at its terminal.
    started = []

    def script(args, **popen):
        started.append(daemons(args, **popen))
        return started[0]

    try:
        start_daemon(script, [BIN, str(cfg)], cfg, prog=("bash", str(SCRIPT)),
                     start_new_session=True)
        yield copy, listen
    finally:
        if started and started[0].proc.poll() is None:
            os.killpg(started[0].proc.pid, signal.SIGINT)
    assert started[0].proc.wait(timeout=20) == 0, started[0].err


def test_backend_serves_the_page_and_not_the_key(example):
    copy, port = example
    key = (copy / "pki" / "localhost.key").read_bytes()
    ctx = ssl.create_default_context(cafile=str(copy / "pki" / "localhost.crt"))
    page = (copy / "www" / "index.html").read_bytes()
    cases = [
        ("/pki/localhost.key", 404, None),
        ("/../pki/localhost.key", 404, None),
        ("/pki/", 404, None),
        ("/tls.json", 404, None),
        ("/", 200, page),
        ("/index.html", 200, page),
    ]
    for path, status, body in cases:
        got_status, got_body = get(port, ctx, path)
        assert got_status == status, path
        assert key not in got_body, path
        if body is not None:
            assert got_body == body, path
