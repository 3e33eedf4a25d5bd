"""listen.server-names: read, shown and handed over like every extension key, checked before any
tunnel starts (in every mode, with the start's abort), and a tunnel that sets valid names serves
the clients that ask for them, through real TLS clients."""
import os
import socket
import ssl
import subprocess

import pytest

from conftest import (Backend, copy_keys, echo, free_port, kill_relaunched, run, shown_text,
                      start_daemon, write_config)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A server certificate for a.test and *.b.test, in a directory whose path holds a space."""
    d = str(tmp_path_factory.mktemp("names pki"))
    copy_keys(d, {"key.pem": "p256_1.pem"})
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=a.test",
                    "-days", "2", "-addext", "subjectAltName=DNS:a.test,DNS:*.b.test",
                    "-out", "cert.pem"], cwd=d, check=True, capture_output=True)
    return d


def tunnel(pki, port, backend, names):
    return {"listen": {"address": "127.0.0.1", "port": port, "server-names": names,
                       "certs": [{"cert": f"{pki}/cert.pem", "key": f"{pki}/key.pem"}]},
            "connect": {"address": "127.0.0.1", "port": backend}}


def label(port, backend):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{backend}>"


def test_shown_only_when_it_holds_names(pki, tmp_path):
    port = free_port()
    names = tunnel(pki, port, 9, ["A.test.", "*.b.test"])
    empty = tunnel(pki, port + 1 if port < 65535 else port - 1, 9, [])
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [names, empty]})
    out = shown_text(cfg)
    # As written, after the listener's other keys; the empty list is not shown.
    assert ('                "custom": "",\n'
            '                "server-names": [\n'
            '                    "A.test.",\n'
            '                    "*.b.test"\n'
            '                ]\n'
            '            },') in out, out
    assert out.count('"server-names"') == 1, out


def test_a_tunnel_with_names_serves_the_clients_that_ask_for_them(daemons, pki, tmp_path):
    be = Backend(echo)
    port = free_port()
    config = {"tunnels": [tunnel(pki, port, be.port, ["A.Test.", "*.B.test"])]}
    cfg = write_config(tmp_path / "kavrik.json", config)
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg], config)
    # Python's ssl, verifying the certificate for the name it sends.
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "cert.pem"))
    for name in ["a.test", "x.b.test"]:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as c:
                c.sendall(b"hello " + name.encode())
                assert c.recv(100) == b"hello " + name.encode()
    # The openssl command, with its own -servername: the line comes back, then the end of its
    # input ends it.
    client = subprocess.Popen(["openssl", "s_client", "-brief", "-connect", f"127.0.0.1:{port}",
                               "-servername", "A.TEST", "-verify_return_error", "-CAfile",
                               os.path.join(pki, "cert.pem")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        client.stdin.write(b"through openssl\n")
        client.stdin.flush()
        assert client.stdout.readline() == b"through openssl\n"
        client.stdin.close()
        assert client.wait(timeout=30) == 0
    finally:
        client.kill()
        client.wait()
    assert b"Verification: OK" in client.stderr.read()
    assert d.stop() == 0


@pytest.mark.parametrize("mode", ["foreground", "default"])
def test_an_invalid_name_ends_the_start_before_any_tunnel(mode, pki, tmp_path):
    first, second = free_port(), free_port()
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [
        tunnel(pki, first, 9, ["a.test"]),
        tunnel(pki, second, 10, ["b.test", "*.*.b.test"])]})
    handover = tmp_path / "handover"
    handover.mkdir()
    args = ["--mono", "--config", cfg] + (["--foreground"] if mode == "foreground" else [])
    try:
        r = run(args, env=dict(os.environ, TMPDIR=str(handover)), timeout=60)
    finally:
        kill_relaunched(handover)
    assert r.returncode == 2
    assert r.stderr.decode().endswith(
        f"ABORTED: Tunnel {label(second, 10)} listen settings is invalid.\n"
        '         Error: server name "*.*.b.test" is invalid: after "*.", "*" can only be the '
        "whole leftmost label, followed by a name.\n"), r.stderr
    assert b"Start successfully." not in r.stderr
