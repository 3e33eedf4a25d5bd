"""Identity rules and CRL files end to end: which client certificates a listener admits, the
alerts of the refused, revocation with its warnings, the start-up errors, a revocation reloaded
while relays run and resuming clients come back, and the backend's certificate checked against
an `openssl s_server`."""
import base64
import os
import re
import ssl
import subprocess
import time
import urllib.request

import pytest

from conftest import (reload, Backend, connect, echo, free_port, recv_exact, run, start_daemon,
                      tls_client_context, write_config)

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

# The alerts of the refused, as Python's TLS client names them.
ALERTS = {42: "BAD_CERTIFICATE", 44: "CERTIFICATE_REVOKED", 45: "CERTIFICATE_EXPIRED",
          48: "UNKNOWN_CA", 116: "CERTIFICATE_REQUIRED"}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("trust pki")
    subprocess.run([os.path.join(FIXTURES, "make-trust-pki.sh"), str(d)], check=True)
    return d


def client_ctx(pki, name=None, tls12=False, tickets=True):
    return tls_client_context(pki / "ca.pem", name and pki / f"{name}.pem",
                              name and pki / f"{name}.key",
                              max_version=ssl.TLSVersion.TLSv1_2 if tls12 else None,
                              tickets=tickets)


def attempt(port, ctx, session=None, keep=False):
    """A handshake and an echo; the client reads after its Finished, when TLS 1.3 sends the
    server's alert. Returns "ok" (and the socket when keep) or the alert's number."""
    raw = connect(port)
    try:
        s = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
        s.sendall(b"ping")
        assert recv_exact(s, 4) == b"ping"
    except ssl.SSLError as e:
        raw.close()
        for number, name in ALERTS.items():
            if name in (e.reason or ""):
                return number
        raise
    if keep:
        return "ok", s
    session = s.session
    reused = s.session_reused
    s.close()
    return "ok", session, reused


def outcome(port, ctx):
    got = attempt(port, ctx)
    return got[0] if isinstance(got, tuple) else got


def listener(pki, port, backend_port, **listen):
    lt = {"address": "127.0.0.1", "port": port,
          "certs": [{"cert": str(pki / "server.pem"), "key": str(pki / "server.key")}],
          "client-auth": "required", "ca": [str(pki / "ca.pem")]}
    lt.update(listen)
    return {"listen": lt, "connect": {"address": "127.0.0.1", "port": backend_port}}


def start(daemons, tmp_path, tunnels, **top):
    cfg = {**top, "tunnels": tunnels}
    path = write_config(tmp_path / "kavrik.json", cfg)
    return start_daemon(daemons, ["--foreground", "--mono", "--config", path], cfg), path


# (listen keys, [(client certificate, outcome)]): ok, or the alert.
RULES = [
    ({"allow-cn": ["admin"]}, [("cn-only", "ok"), ("dns", 42), ("good", 42)]),
    ({"allow-dns": ["*.svc.example.org"]}, [("dns", "ok"), ("cn-only", 42)]),
    ({"allow-dns": ["web.example.org"]}, [("dns", "ok")]),  # without regard to case
    ({"allow-dns": ["*.org"]}, [("dns", 42)]),  # "*." is one label
    ({"allow-dns": ["admin"]}, [("cn-only", 42)]),  # a DNS rule never reads the CN
    ({"allow-uri": ["spiffe://example.org/ns/prod/*"]}, [("spiffe", 42)]),  # one segment
    ({"allow-uri": ["spiffe://example.org/ns/*/sa/db"]}, [("spiffe", "ok")]),
    ({"allow-uri": ["spiffe://example.org/**"]}, [("spiffe", "ok"), ("dns", 42)]),
    ({"allow-email": ["Alice@example.com"]}, [("email", "ok")]),  # the domain's case
    ({"allow-email": ["alice@Example.COM"]}, [("email", 42)]),  # not the local part's
    ({"allow-ip": ["10.0.0.0/8"]}, [("ip", "ok"), ("cn-only", 42)]),
    ({"allow-ip": ["::1"]}, [("ip", "ok")]),
    ({"allow-ip": ["10.1.2.4", "10.1.2.0/31"]}, [("ip", 42)]),
    # Any entry of any list.
    ({"allow-cn": ["nobody"], "allow-uri": ["spiffe://example.org/**"]},
     [("spiffe", "ok"), ("cn-only", 42)]),
    # With rules, optional requires a certificate.
    ({"client-auth": "optional", "allow-cn": ["admin"]}, [(None, 116), ("cn-only", "ok")]),
    # A pinned certificate is verified too, and the rules apply to it.
    ({"client-auth": "", "client-verify": "cert", "ca": ["good.pem"], "allow-cn": ["good"]},
     [("good", "ok")]),
    ({"client-auth": "", "client-verify": "cert", "ca": ["good.pem"], "allow-cn": ["admin"]},
     [("good", 42)]),
]


def in_pki(pki, keys):
    """keys with the file names of its "ca" and "crl" lists taken in pki."""
    return {k: [str(pki / f) for f in v] if k in ("ca", "crl") and v is not None else v
            for k, v in keys.items()}


def test_identity_rules(daemons, pki, tmp_path):
    be = Backend(echo)
    ports = [free_port() for _ in RULES]
    tunnels = [listener(pki, p, be.port, **in_pki(pki, keys)) for p, (keys, _) in zip(ports, RULES)]
    d, _ = start(daemons, tmp_path, tunnels)
    for port, (keys, cases) in zip(ports, RULES):
        for cert, want in cases:
            assert outcome(port, client_ctx(pki, cert)) == want, (keys, cert)
    assert be.count == sum(want == "ok" for _, cases in RULES for _, want in cases)
    assert b"WARNING" not in d.err
    assert d.stop() == 0


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=20) as r:
        return r.read().decode()


def wait_line(path, pattern, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        text = path.read_text() if path.exists() else ""
        m = re.search(pattern, text)
        if m:
            return m.group(0)
        assert time.monotonic() < deadline, text
        time.sleep(0.05)


def test_denial_is_logged_with_the_subject_and_counted(daemons, pki, tmp_path):
    be = Backend(echo)
    port, mport = free_port(), free_port()
    log = tmp_path / "connections.log"
    d, _ = start(daemons, tmp_path, [listener(pki, port, be.port, **{"allow-cn": ["admin"]})],
                 log=str(log), metrics={"port": mport})
    assert outcome(port, client_ctx(pki, "dns")) == 42
    line = wait_line(log, r".*reason=denied:identity.*\n")
    assert ' subject="CN=dns" ' in line, line
    text = scrape(mport)
    assert re.search(r'kavrik_connections_ended_total\{tunnel="0",[^}]*'
                     r'reason="denied:identity"\} 1\n', text), text
    assert be.count == 0  # refused before any dial
    assert d.stop() == 0


# (CRL files, CA files, client, outcome)
REVOCATION = [
    (["crl.pem"], ["ca.pem"], "good", "ok"),
    (["crl.der"], ["ca.pem"], "good", "ok"),
    (["crl.pem"], ["ca.pem"], "revoked", 44),
    (["crl.der"], ["ca.pem"], "revoked", 44),
    (["crl.pem"], ["ca.pem", "other-ca.pem"], "other-client", 48),  # its issuer has no CRL
    (["crl-expired.pem"], ["ca.pem"], "good", 45),
]


def test_revocation(daemons, pki, tmp_path):
    be = Backend(echo)
    ports = [free_port() for _ in REVOCATION]
    tunnels = [listener(pki, p, be.port, crl=[str(pki / f) for f in crls],
                        ca=[str(pki / f) for f in cas])
               for p, (crls, cas, _, _) in zip(ports, REVOCATION)]
    d, _ = start(daemons, tmp_path, tunnels)
    for i, (port, (crls, cas, cert, want)) in enumerate(zip(ports, REVOCATION)):
        assert outcome(port, client_ctx(pki, cert)) == want, (crls, cas, cert)
    # Said before it happens.
    assert (f'WARNING: No CRL for CA "CN=Other CA" in tunnel 4: its certificates will be '
            f'refused.\n').encode() in d.err
    assert (f"WARNING: CRL {pki / 'crl-expired.pem'} of tunnel 5 expired on 2020-01-08 "
            f"00:00:00 UTC.\n").encode() in d.err
    assert d.err.count(b"WARNING") == 2, d.err
    assert d.stop() == 0


def test_crl_metrics(daemons, pki, tmp_path):
    be = Backend(echo)
    port, mport = free_port(), free_port()
    start(daemons, tmp_path, [listener(pki, port, be.port, crl=[str(pki / "crl-expired.pem")])],
          metrics={"port": mport})
    text = scrape(mport)
    assert (f'kavrik_crl_next_update_timestamp_seconds{{tunnel="0",name="<127.0.0.1:{port} -> '
            f'127.0.0.1:{be.port}>",side="listen",file="{pki / "crl-expired.pem"}"}} '
            f'1578441600\n') in text, text


# (listen keys or None, connect keys or None, side, the start of the cause)
INVALID = [
    ({"client-auth": "request", "allow-cn": ["admin"]}, None, "listen",
     "allow-cn needs a verified client certificate"),
    ({"client-auth": "any", "allow-uri": ["spiffe://x/**"]}, None, "listen",
     "allow-uri needs a verified client certificate"),
    ({"allow-ip": ["10.0.0.0/33"]}, None, "listen", 'allow-ip: "10.0.0.0/33" is no IP address'),
    ({"allow-dns": ["a.*.org"]}, None, "listen", 'allow-dns: "a.*.org": only a leading'),
    (None, {"tls": True, "crl": ["crl.pem"]}, "connect", "crl needs ca"),
    ({"crl": ["crl.pem"], "crl-check": "all"}, None, "listen", 'crl-check: "all" is neither'),
    ({"verify-depth": -1}, None, "listen", "verify-depth: -1 is negative"),
    (None, {"tls": True, "server-verify": "skip", "verify-dns": ["localhost"]}, "connect",
     "verify-dns needs the server's certificate verified"),
]


@pytest.mark.parametrize("listen,connect_,side,cause", INVALID)
def test_settings_that_can_never_work_fail_the_start(pki, tmp_path, listen, connect_, side,
                                                      cause):
    t = listener(pki, free_port(), free_port(), **in_pki(pki, listen or {}))
    t["connect"].update(in_pki(pki, connect_ or {}))
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [t]})
    out = run(["--foreground", "--mono", "--config", path])
    name = f"<127.0.0.1:{t['listen']['port']} -> 127.0.0.1:{t['connect']['port']}>"
    assert out.returncode == 2, out.stderr
    err = out.stderr.decode()
    assert f"ABORTED: Tunnel {name} {side} settings is invalid.\n         Error: {cause}" in err, err


# How a client resumes: TLS 1.3 tickets, TLS 1.2 tickets, TLS 1.2 session IDs.
RESUMPTIONS = [dict(), dict(tls12=True), dict(tls12=True, tickets=False)]


@pytest.mark.parametrize("how", RESUMPTIONS, ids=["tls13-ticket", "tls12-ticket", "tls12-id"])
def test_revocation_reloaded_refuses_new_and_resuming_clients(daemons, pki, tmp_path, how):
    # The CA of its own, so that revoking here leaves the other tests' CRL alone.
    own = tmp_path / "own ca"
    subprocess.run([os.path.join(FIXTURES, "make-trust-pki.sh"), str(own)], check=True)
    be = Backend(echo)
    port = free_port()
    d, _ = start(daemons, tmp_path, [listener(own, port, be.port, crl=[str(own / "crl.pem")])])
    ctx = client_ctx(own, "good", **how)
    got, session, reused = attempt(port, ctx)
    assert got == "ok" and not reused
    got, session, reused = attempt(port, ctx, session)
    assert got == "ok" and reused  # the positive control: it resumes
    _, relay = attempt(port, ctx, keep=True)
    subprocess.run([str(own / "revoke.sh"), "good"], check=True)
    reload(d)
    assert attempt(port, ctx, session) == 44
    assert attempt(port, ctx) == 44
    relay.sendall(b"still")
    assert recv_exact(relay, 5) == b"still"  # the open relay goes on
    relay.close()
    assert d.stop() == 0


@pytest.mark.parametrize("how", RESUMPTIONS[:2], ids=["tls13-ticket", "tls12-ticket"])
def test_a_revoked_client_cannot_resume_with_a_fleet_ticket(daemons, pki, tmp_path, how):
    """Two processes one after the other with one ticket-key file, as two members of a fleet:
    the second opens the first's tickets, and still refuses one whose client was revoked."""
    own = tmp_path / "own ca"
    subprocess.run([os.path.join(FIXTURES, "make-trust-pki.sh"), str(own)], check=True)
    keys = tmp_path / "tickets"
    keys.write_text(base64.b64encode(os.urandom(80)).decode() + "\n")
    be = Backend(echo)
    port = free_port()
    t = listener(own, port, be.port, crl=[str(own / "crl.pem")], **{"ticket-keys": str(keys)})
    first, _ = start(daemons, tmp_path, [t])
    ctx = client_ctx(own, "good", **how)
    got, session, reused = attempt(port, ctx)
    assert got == "ok" and not reused
    assert first.stop() == 0
    second, _ = start(daemons, tmp_path, [t])
    got, _, reused = attempt(port, ctx, session)
    assert got == "ok" and reused  # the positive control: the fleet's ticket resumes
    assert second.stop() == 0
    subprocess.run([str(own / "revoke.sh"), "good"], check=True)
    third, _ = start(daemons, tmp_path, [t])
    assert attempt(port, ctx, session) == 44
    assert third.stop() == 0


@pytest.mark.parametrize("how", RESUMPTIONS, ids=["tls13-ticket", "tls12-ticket", "tls12-id"])
def test_a_rule_tightened_by_a_reload_refuses_a_resuming_client(daemons, pki, tmp_path, how):
    """The rules are no part of the listener's session context, so its sessions outlive the
    reload: the check of the resumed session against the rules in force is what refuses it."""
    be = Backend(echo)
    port = free_port()
    t = listener(pki, port, be.port, **{"allow-cn": ["admin"]})
    d, path = start(daemons, tmp_path, [t])
    ctx = client_ctx(pki, "cn-only", **how)
    got, session, reused = attempt(port, ctx)
    assert got == "ok" and not reused
    got, session, reused = attempt(port, ctx, session)
    assert got == "ok" and reused  # the positive control: it resumes
    t["listen"]["allow-cn"] = ["someone else"]
    write_config(path, {"tunnels": [t]})
    reload(d)
    assert attempt(port, ctx, session) == 42
    assert attempt(port, ctx) == 42
    assert d.stop() == 0


def s_server(pki, cert):
    port = free_port()
    p = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1",
                          "-cert", str(pki / f"{cert}.pem"), "-key", str(pki / f"{cert}.key")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    buf = b""
    while b"ACCEPT" not in buf:
        chunk = p.stdout.read1(4096)
        assert chunk, buf
        buf += chunk
    return p, port


# (backend certificate, connect keys, relayed?)
BACKENDS = [
    ("server", {"verify-dns": ["localhost"]}, True),
    ("server", {"verify-cn": ["localhost"]}, True),
    ("server", {"verify-cn": ["nobody"]}, False),
    ("server", {"verify-uri": ["spiffe://example.org/**"]}, False),
    ("server", {"crl": ["crl.pem"]}, True),
    ("revoked", {"crl": ["crl.pem"], "server-name": "revoked"}, False),
    ("server", {"crl": ["crl-expired.pem"]}, False),
]


@pytest.mark.parametrize("cert,keys,relayed", BACKENDS)
def test_backend_certificate_checks(daemons, pki, tmp_path, cert, keys, relayed):
    srv, bport = s_server(pki, cert)
    try:
        port = free_port()
        ct = {"address": "127.0.0.1", "port": bport, "tls": True, "server-name": "localhost",
              "ca": [str(pki / "ca.pem")], "timeout": 5}
        ct.update(in_pki(pki, keys))
        t = {"listen": {"address": "127.0.0.1", "port": port}, "connect": ct}
        d, _ = start(daemons, tmp_path, [t])
        with connect(port) as c:
            c.sendall(b"through\n")
            if relayed:
                buf = b""
                while b"through" not in buf:
                    chunk = srv.stdout.read1(4096)
                    assert chunk, buf
                    buf += chunk
            else:
                d.wait_for("WARNING: Failed to dial to backend server")
        d.stop()
    finally:
        srv.kill()
        srv.wait()
