"""SIGHUP end to end: certificate, key and CA files read again for new connections while
established ones go on (by the reload of the whole file, and by the certificates-only reload
that follows when the file cannot be opened), a broken replacement keeping the old profile,
the connection log opened again after a rotation, and a terminal hang-up still ending the
process."""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import termios
import time

import pytest

from conftest import (Backend, copy_keys, echo, free_port, recv_exact, reload, start_daemon,
                      write_config)
from test_tls import Pki, client_ctx, connect, server_ctx, tls_connect


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    p = Pki(tmp_path_factory.mktemp("pki"))
    # A server certificate renewed over the same key, and a second client certificate.
    copy_keys(p.dir, {"renewed.key": "rsa.pem", "client-next.key": "p256_5.pem"})
    p.leaf("renewed", "inter", dns=["localhost"], cn="renewed")
    p.cat("renewed-chain.pem", "renewed.pem", "inter.pem")
    p.leaf("client-next", "inter", cn="client-next")
    p.cat("client-next-chain.pem", "client-next.pem", "inter.pem")
    return p


def place(pki, tmp_path, files):
    """Puts copies of pki files (or of committed keys, "key:<name>") into tmp_path; a name
    mapped to None is removed."""
    for dst, src in files.items():
        path = tmp_path / dst
        if src is None:
            path.unlink()
        elif src.startswith("key:"):
            copy_keys(str(tmp_path), {dst + ".tmp": src[4:]})
            os.replace(str(path) + ".tmp", path)
        else:
            shutil.copyfile(pki.path(src), str(path) + ".tmp")
            os.replace(str(path) + ".tmp", path)


def start(daemons, tmp_path, tunnel, cpus=None, **top):
    """cpus: the CPUs to run on, and so the event loops, one per CPU; all of ours when None."""
    cfg = {**top, "tunnels": [tunnel]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    pin = {"preexec_fn": lambda: os.sched_setaffinity(0, cpus)} if cpus else {}
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg, **pin)


FAILED_RELOAD = b"WARNING: Failed to reload configuration file: "
CERTIFICATES = b"SUCCESS: Certificates reloaded.\n"


def hide_config(tmp_path):
    """Moves the configuration file away, so that a SIGHUP falls back to the certificates."""
    os.rename(tmp_path / "kavrik.json", tmp_path / "kavrik.json.away")


def echoes(s, payload):
    s.sendall(payload)
    return recv_exact(s, len(payload)) == payload


def common_name(s):
    return dict(x[0] for x in s.getpeercert()["subject"])["commonName"]


def display_name(port, bport):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{bport}>"


# Starts with server-rsa's certificate under a key sealed with "right phrase".
SEALED = {"live.pem": "server-rsa-chain.pem", "live.key": "key:rsa_aes256_right.pem"}


def sealed_listener(tmp_path, backend_port):
    port = free_port()
    return port, {"listen": {"address": "127.0.0.1", "port": port,
                             "certs": [{"cert": "live.pem", "key": "live.key",
                                        "passphrase": "right phrase"}]},
                  "connect": {"address": "127.0.0.1", "port": backend_port}}


def test_new_connections_get_the_new_certificate_and_old_ones_go_on(daemons, pki, tmp_path):
    be = Backend(echo)
    place(pki, tmp_path, SEALED)
    port, t = sealed_listener(tmp_path, be.port)
    d = start(daemons, tmp_path, t)
    old = tls_connect(port, client_ctx(pki))
    assert echoes(old, b"before") and common_name(old) == "server-rsa"
    # Renewed over the same key, sealed anew with the same pass phrase: no prompt.
    place(pki, tmp_path, {"live.pem": "renewed-chain.pem", "live.key": "key:rsa_aes128_right.pem"})
    reload(d)
    with tls_connect(port, client_ctx(pki)) as new:
        assert echoes(new, b"after") and common_name(new) == "renewed"
    assert echoes(old, b"still flowing")
    old.close()
    assert b"WARNING" not in d.err
    assert d.stop() == 0


def test_every_event_loop_takes_the_new_certificate(daemons, pki, tmp_path):
    """Each event loop has its own copy of the listener's contexts; a reload replaces them all,
    so that no loop goes on presenting the old certificate to new clients."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs for two event loops")
    be = Backend(echo)
    place(pki, tmp_path, SEALED)
    port, t = sealed_listener(tmp_path, be.port)
    d = start(daemons, tmp_path, t, cpus=set(cpus[:2]))
    with tls_connect(port, client_ctx(pki)) as s:
        assert echoes(s, b"before") and common_name(s) == "server-rsa"
    place(pki, tmp_path, {"live.pem": "renewed-chain.pem", "live.key": "key:rsa_aes128_right.pem"})
    reload(d)
    for i in range(20):
        with tls_connect(port, client_ctx(pki)) as s:
            assert echoes(s, b"after") and common_name(s) == "renewed", i
    assert b"WARNING" not in d.err


BROKEN = [
    # what replaces the files, the start of the cause
    ({"live.key": "key:p256_3.pem"}, "/live.pem: "),  # another certificate's key
    ({"live.key": "key:rsa_aes256_tunnel.pem"}, "/live.pem: "),  # sealed with another phrase
    ({"live.pem": None}, ""),  # gone
]


# What the start says of each broken replacement, which the reload of the whole file repeats
# before its own warning.
BROKEN_AT_LOAD = [
    b"WARNING: Failed to load server certificate: live.pem.\n",
    b"WARNING: Failed to load server certificate: live.pem.\n",
    b"WARNING: Failed to read server certificate file: ",
]


@pytest.mark.parametrize("whole", [True, False], ids=["whole-file", "certificates-only"])
@pytest.mark.parametrize("case", range(len(BROKEN)))
def test_broken_replacement_keeps_the_old_certificate(daemons, pki, tmp_path, case, whole):
    files, cause = BROKEN[case]
    be = Backend(echo)
    place(pki, tmp_path, SEALED)
    port, t = sealed_listener(tmp_path, be.port)
    d = start(daemons, tmp_path, t)
    old = tls_connect(port, client_ctx(pki))
    assert echoes(old, b"before")
    place(pki, tmp_path, files)
    if not whole:
        hide_config(tmp_path)
    reload(d, line=FAILED_RELOAD)
    if whole:
        assert BROKEN_AT_LOAD[case] in d.err
        assert (FAILED_RELOAD + f"{tmp_path}/kavrik.json.\n         Error: Failed read "
                "certiticate or private key files.\n".encode()) in d.err
    else:
        warning = (f"WARNING: Failed to reload certificates of tunnel: "
                   f"{display_name(port, be.port)}.\n         Error: ").encode()
        d.wait_for(warning)
        assert cause.encode() in d.err.split(warning, 1)[1].split(b"\n", 1)[0]
        # Not every tunnel's files loaded: no success line.
        assert CERTIFICATES not in d.err
    with tls_connect(port, client_ctx(pki)) as new:
        assert echoes(new, b"after") and common_name(new) == "server-rsa"
    assert echoes(old, b"still flowing")
    old.close()
    # Mended files are taken at the next SIGHUP.
    place(pki, tmp_path, {"live.pem": "renewed-chain.pem", "live.key": "key:rsa_aes128_right.pem"})
    reload(d, line=b"SUCCESS: Configuration reloaded.\n" if whole else CERTIFICATES)
    with tls_connect(port, client_ctx(pki)) as new:
        assert common_name(new) == "renewed"


def test_backend_side_client_certificate_is_reloaded(daemons, pki, tmp_path):
    seen = []

    def record(conn):
        seen.append(dict(x[0] for x in conn.getpeercert()["subject"])["commonName"])
        echo(conn)

    be = Backend(record, tls=server_ctx(pki, client_ca="ca.pem"))
    place(pki, tmp_path, {"cc.pem": "client-chain.pem", "cc.key": "client.key", "ca.pem": "ca.pem"})
    port = free_port()
    d = start(daemons, tmp_path, {
        "listen": {"address": "127.0.0.1", "port": port},
        "connect": {"address": "127.0.0.1", "port": be.port, "tls": True,
                    "server-name": "localhost", "ca": ["ca.pem"],
                    "certs": [{"cert": "cc.pem", "key": "cc.key"}]}})
    old = connect(port)
    assert echoes(old, b"one")
    place(pki, tmp_path, {"cc.pem": "client-next-chain.pem"})
    reload(d)
    with connect(port) as new:
        assert echoes(new, b"two")
    assert echoes(old, b"three")
    old.close()
    assert seen == ["client", "client-next"]
    # A CA file that holds no certificate keeps the profile as it is: the whole file's reload
    # fails as the start would, the certificates-only one as before.
    (tmp_path / "ca.pem").write_text("not a certificate\n")
    reload(d, line=FAILED_RELOAD)
    assert f"WARNING: Falied to load CA certificate file: {tmp_path}/ca.pem.\n".encode() in d.err
    with connect(port) as new:
        assert echoes(new, b"four")
    hide_config(tmp_path)
    reload(d, times=2, line=FAILED_RELOAD)
    d.wait_for(b"Error: no CA certificate found in ")
    with connect(port) as new:
        assert echoes(new, b"five")
    assert seen == ["client", "client-next", "client-next", "client-next"]
    assert CERTIFICATES not in d.err


def wait_for_file(path, text, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        if path.exists() and text in path.read_text():
            return path.read_text()
        assert time.monotonic() < deadline, (path, text)
        time.sleep(0.01)


def test_log_opened_again_after_a_rename(daemons, tmp_path):
    be = Backend(echo)
    port = free_port()
    d = start(daemons, tmp_path, {"listen": {"address": "127.0.0.1", "port": port},
                                  "connect": {"address": "127.0.0.1", "port": be.port}},
              log="conn.log")
    log = tmp_path / "conn.log"

    def one():
        with connect(port) as c:
            sport = c.getsockname()[1]
            assert echoes(c, b"x")
        return f"client=127.0.0.1:{sport} "

    first = one()
    wait_for_file(log, first)
    os.rename(log, tmp_path / "conn.log.1")
    reload(d)
    second = one()
    assert first not in wait_for_file(log, second)
    assert second not in (tmp_path / "conn.log.1").read_text()
    assert d.stop() == 0


def test_hang_up_of_the_terminal_still_ends_the_process(daemons, tmp_path):
    be = Backend(echo)
    port = free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": be.port}}]}
    path = write_config(tmp_path / "kavrik.json", cfg)
    master, slave = os.openpty()
    name = os.ttyname(slave)

    def own_terminal():
        # A session of its own, with the pseudo-terminal as its controlling terminal.
        os.setsid()
        fd = os.open(name, os.O_RDWR)
        fcntl.ioctl(fd, termios.TIOCSCTTY, 0)

    try:
        d = start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg,
                         preexec_fn=own_terminal)
        os.close(slave)
        slave = None
        # A SIGHUP while the terminal is there reloads.
        reload(d)
        with connect(port) as c:
            assert echoes(c, b"x")
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)  # the terminal hangs up
    assert d.stop(sig=0) == -signal.SIGHUP
    assert b"Configuration reloaded.\n" in d.err and d.err.count(b"reloaded") == 1
