"""The troubleshooting tables of docs/guide.md, row by row, against the real binary: each row's
messages, as the guide writes them, must be what kavrik prints when the row's cause is set up,
with the exit code the row gives. The rows are read from the guide itself, so a row without a
run here fails, and so does a row whose text kavrik does not print.

In the guide's texts "<...>" stands for a tunnel's name, "..." for any text, "/path" for a
path, "N" and "1234" for a number; a run may also name the concrete texts (a file name, a port,
a user) that stand in the guide for its own."""
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
from dataclasses import dataclass, field

import pytest

from conftest import (BIN, Backend, connect, copy_keys, echo, free_port, start_daemon,
                      write_config)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
FIXED = "/etc/kavrik/config.json"

# The guide's stand-ins and what they stand for.
PLACEHOLDERS = {"<...>": r"<[^\n]*>", "...": r"[^\n]*", "/path": r"/[^\n]*?", "N": r"\d+",
                "1234": r"\d+"}
# Where a table says nothing of the exit code itself: what its heading promises.
SECTION_EXIT = {"Certificates and keys": 2, "Warnings about the configuration": 0}


# ---------------------------------------------------------------- the guide's tables

@dataclass
class Row:
    section: str
    cell: str                       # the message cell, as written
    texts: list                     # its code spans that must appear
    maybe: list                     # those after "perhaps", which need not
    code: object = None             # the exit code the row gives, or None


def cells(line):
    """The cells of a table line; a "|" inside a code span belongs to the span."""
    out, cur, code = [], "", False
    for ch in line.strip().strip("|"):
        if ch == "`":
            code = not code
        if ch == "|" and not code:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    out.append(cur.strip())
    return out


def guide_rows():
    with open(GUIDE) as f:
        text = f.read()
    text = text[text.index("\n## Troubleshooting\n"):]
    end = text.find("\n## ", 1)
    text = text if end < 0 else text[:end]
    rows, section, header = [], None, None
    for line in text.splitlines():
        m = re.match(r"^\*\*(.+?)\*\*", line)
        if m:
            section, header = re.sub(r"\s*\(.*", "", m.group(1)), None
            continue
        if not line.startswith("|"):
            header = None
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        if set("".join(row)) <= set("-: "):
            continue
        values = dict(zip(header, row))
        cell = values.get("Message", values.get("Messages"))
        assert cell is not None, (section, header)
        sure, _, maybe = cell.partition(" perhaps ")
        code = values.get("Exit", "").strip()
        if not code:
            m = re.search(r"\(exit (\d+)\)", cell)
            code = m.group(1) if m else SECTION_EXIT.get(section)
        rows.append(Row(section, cell, re.findall(r"`([^`]+)`", sure),
                        re.findall(r"`([^`]+)`", maybe),
                        None if code is None else int(code)))
    return rows


def pattern(text, names):
    """The regular expression of a guide text: its stand-ins and the run's own names replaced,
    the rest literal."""
    keys = sorted({**PLACEHOLDERS, **names}, key=len, reverse=True)
    out, i = "", 0
    while i < len(text):
        for k in keys:
            if not text.startswith(k, i):
                continue
            # "N" only as a word of its own.
            if k == "N" and ((i > 0 and text[i - 1].isalnum()) or
                             text[i + 1:i + 2].isalnum()):
                continue
            out += re.escape(names[k]) if k in names else PLACEHOLDERS[k]
            i += len(k)
            break
        else:
            out += re.escape(text[i])
            i += 1
    return out


# ---------------------------------------------------------------- runs

@dataclass
class Run:
    err: str
    code: int


@dataclass
class Outcome:
    runs: list
    names: dict = field(default_factory=dict)


def completed(r):
    return Run(r.stderr.decode(errors="replace"), r.returncode)


def kavrik(args, prog=BIN, argv0=None, env=None, cwd=None, stdin=subprocess.DEVNULL, wrap=()):
    return completed(subprocess.run([*wrap, argv0 or prog, *args],
                                    executable=None if wrap else prog, env=env, cwd=cwd,
                                    stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=60))


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def tunnel(listen_port, connect_port, **sides):
    t = {"listen": {"address": "127.0.0.1", "port": listen_port},
         "connect": {"address": "127.0.0.1", "port": connect_port, "timeout": 5}}
    for side, keys in sides.items():
        t[side].update(keys)
    return t


def site(key="site.key", **more):
    return {"certs": [{"cert": "site.crt", "key": key, **more}]}


class World:
    """Files the runs share: the committed keys, certificates made from them, the examples'
    certificates, and a directory every user can read."""

    def __init__(self, base, shared):
        self.base, self.shared = base, shared
        copy_keys(base, {"ec.key": "ec_sec1.pem", "ec-secret.key": "ec_aes256.pem",
                         "other.key": "p256_1.pem", "dsa.key": "dsa.pem",
                         "dsa-traditional.key": "dsa_traditional.pem",
                         "rsa.key": "rsa.pem", "pkcs8.key": "rsa_p8enc_right.pem"})
        openssl("req", "-x509", "-new", "-key", "ec.key", "-subj", "/CN=site", "-days", "2",
                "-out", "ec.crt", cwd=base)
        openssl("req", "-x509", "-new", "-key", "rsa.key", "-subj", "/CN=site", "-days", "2",
                "-out", "rsa.crt", cwd=base)
        self.pki = os.path.join(base, "pki")
        subprocess.run([os.path.join(ROOT, "examples", "make-pki.sh"), self.pki], check=True,
                       capture_output=True)
        self.count = 0

    def folder(self, shared=False):
        """A new directory for one run's configuration and files."""
        self.count += 1
        d = os.path.join(self.shared if shared else self.base, f"run {self.count}")
        os.mkdir(d)
        if shared:
            os.chmod(d, 0o755)
        return d

    def site_files(self, d, cert="ec.crt", key="ec.key"):
        """site.crt and site.key in d, copied from the shared files."""
        shutil.copy(os.path.join(self.base, cert), os.path.join(d, "site.crt"))
        shutil.copy(os.path.join(self.base, key), os.path.join(d, "site.key"))

    def config(self, cfg, name="kavrik.json", d=None):
        return write_config(os.path.join(d or self.folder(), name), cfg)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    base = os.path.realpath(tmp_path_factory.mktemp("guide"))
    shared = tempfile.mkdtemp(prefix="kavrik-e2e-guide-", dir="/tmp")
    os.chmod(shared, 0o755)
    try:
        yield World(base, shared)
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def as_other_user(request, args, cwd):
    """Runs the program as a user other than root: directly when not root, else as nobody
    through setpriv, with a copy of the program that nobody may start."""
    if os.geteuid() != 0:
        return kavrik(args, cwd=cwd)
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is needed to drop root")
    prog = request.getfixturevalue("shared_bin")
    return kavrik(args, prog=prog, cwd=cwd,
                  wrap=("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"))


def launch(cfg, argv0=None, tmpdir=None, prog=BIN):
    """The default mode with its standard streams in files, which the daemon keeps after the
    launcher has gone; a daemon left running is stopped by its own process ID. prog: the
    program to start, a copy that another user may run where the daemon drops to one."""
    d = os.path.dirname(cfg)
    out, err = os.path.join(d, "out"), os.path.join(d, "err")
    if tmpdir is None:
        tmpdir = os.path.join(d, "tmp")
        os.mkdir(tmpdir)
    env = {**os.environ, "TMPDIR": tmpdir}
    with open(out, "wb") as o, open(err, "wb") as e:
        r = subprocess.run([argv0 or prog, "--mono", "--show-pid", "--config", cfg],
                           executable=prog, env=env, stdin=subprocess.DEVNULL, stdout=o,
                           stderr=e, timeout=120)
    with open(out, "rb") as f:
        shown = f.read()
    m = re.search(rb"Kavrik PID: (\d+)", shown)
    if r.returncode == 0:
        assert m, shown
        stop_process(int(m.group(1)))
    with open(err, "rb") as f:
        text = f.read().decode(errors="replace")
    # The handover file, which holds the keys, is gone whatever the outcome.
    assert os.listdir(tmpdir) == [], text
    return Run(text, r.returncode)


def stop_process(pid):
    """Sends SIGTERM to a process that is not this one's child and waits for its end."""
    fd = os.pidfd_open(pid)
    try:
        os.kill(pid, signal.SIGTERM)
        assert select.select([fd], [], [], 20)[0], f"process {pid} still runs"
    finally:
        os.close(fd)


def serve_until(daemons, cfg, text, client, env=None):
    """The foreground mode until it has printed text after client(); then stopped."""
    d = start_daemon(daemons, ["--foreground", "--mono", "--config", cfg], cfg, env=env)
    client()
    d.wait_for(text)
    d.stop()
    return Run(d.err.decode(errors="replace"), 0)


def send_one(port):
    def go():
        with connect(port) as c:
            c.sendall(b"x")
            c.settimeout(20)
            try:
                c.recv(1)
            except OSError:
                pass
    return go


def listening_socket():
    s = socket.create_server(("127.0.0.1", 0))
    return s, s.getsockname()[1]


# ---------------------------------------------------------------- one run per row

def no_configuration(c):
    if os.path.exists(FIXED):
        pytest.skip(f"{FIXED} exists on this machine")
    d = c.world.folder()
    home, bindir = os.path.join(d, "home"), os.path.join(d, "bin")
    os.mkdir(home)
    os.mkdir(bindir)
    prog = shutil.copy(BIN, os.path.join(bindir, "kavrik"))
    return Outcome([kavrik(["--mono"], prog=prog, env={"HOME": home, "PATH": "/usr/bin:/bin"})])


def missing_config(c):
    return Outcome([kavrik(["--mono", "--config", os.path.join(c.world.folder(), "gone.json")])])


def config_text(c, text, args=("--mono", "--showcfg")):
    cfg = c.world.config(text)
    return Outcome([kavrik([*args, "--config", cfg])])


def line_checks(c):
    texts = ['{\n, "tunnels": []\n}\n', '{\n    "user": ""\n    {\n}\n', '{\n: 1\n}\n']
    return Outcome([kavrik(["--mono", "--config", c.world.config(t)]) for t in texts])


def directory_config(c):
    return Outcome([kavrik(["--mono", "--config", c.world.folder()])])


def home_unknown(c):
    d = c.world.folder()
    getent = os.path.join(d, "getent")
    with open(getent, "w") as f:
        f.write("#!/bin/sh\nexit 2\n")
    os.chmod(getent, 0o755)
    return Outcome([kavrik(["--mono", "--showcfg"], env={"PATH": d + ":/usr/bin:/bin"})])


def credentials(c, listen, files=None, other_user=False):
    """The foreground mode on one TLS listener with site.crt and site.key."""
    d = c.world.folder(shared=other_user)
    c.world.site_files(d, **(files or {}))
    cfg = c.world.config({"tunnels": [tunnel(free_port(), free_port(), listen=listen)]}, d=d)
    args = ["--foreground", "--mono", "--config", cfg]
    names = {"/etc/kavrik/site.key": os.path.join(d, "site.key")}
    if other_user:
        os.chmod(os.path.join(d, "site.key"), 0o600)
        os.chmod(cfg, 0o644)
        return Outcome([as_other_user(c.request, args, d)], names)
    return Outcome([kavrik(args)], names)


def unreadable_as_owner(c):
    d = c.world.folder()
    c.world.site_files(d)
    os.chmod(os.path.join(d, "site.key"), 0)
    cfg = c.world.config({"tunnels": [tunnel(free_port(), free_port(), listen=site())]}, d=d)
    return Outcome([kavrik(["--foreground", "--mono", "--config", cfg])],
                   {"/etc/kavrik/site.key": os.path.join(d, "site.key")})


def empty_key(c):
    d = c.world.folder()
    c.world.site_files(d)
    open(os.path.join(d, "site.key"), "w").close()
    cfg = c.world.config({"tunnels": [tunnel(free_port(), free_port(), listen=site())]}, d=d)
    return Outcome([kavrik(["--foreground", "--mono", "--config", cfg])])


def no_ca_file_certificates(c):
    d = c.world.folder()
    c.world.site_files(d)
    with open(os.path.join(d, "ca.pem"), "w") as f:
        f.write("not a certificate\n")
    cfg = c.world.config({"tunnels": [tunnel(free_port(), free_port(),
                                             listen={**site(), "ca": ["ca.pem"]})]}, d=d)
    return Outcome([kavrik(["--foreground", "--mono", "--config", cfg])])


def unknown_key(c):
    cfg = c.world.config({"tunnels": [{"listne": {"port": 1}, "connect": {"port": 2}}]})
    return Outcome([kavrik(["--mono", "--showcfg", "--config", cfg])],
                   {"/etc/kavrik/config.json": cfg})


def default_mode(c, tunnels):
    return launch(c.world.config({"tunnels": tunnels}))


def one_of_two_busy(c):
    s, busy = listening_socket()
    with s:
        return Outcome([default_mode(c, [tunnel(busy, free_port()),
                                         tunnel(free_port(), free_port())])])


def daemon_bad_setting(c):
    return Outcome([default_mode(c, [tunnel(free_port(), free_port(),
                                            connect={"tls": True, "custom": "minVersion:bogus"})])])


def handover_unreadable(c):
    if os.geteuid() != 0:
        pytest.skip("the daemon must run as another user, which needs root")
    d = c.world.folder()
    private = tempfile.mkdtemp(prefix="kavrik-e2e-private-", dir="/tmp")
    os.chmod(private, 0o700)
    try:
        cfg = c.world.config({"user": "nobody", "tunnels": []}, d=d)
        # The daemon runs as nobody, which a build in a 0700 home directory would refuse.
        return Outcome([launch(cfg, tmpdir=private, prog=c.request.getfixturevalue("shared_bin"))])
    finally:
        shutil.rmtree(private, ignore_errors=True)


def all_busy(c):
    s, busy = listening_socket()
    with s:
        return Outcome([default_mode(c, [tunnel(busy, free_port())])])


def daemon_program(c, body):
    """The default mode with a program of its own in place of the relaunched copy: the launcher
    starts what its first command-line word names."""
    d = c.world.folder()
    script = os.path.join(d, "stand-in daemon")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(script, 0o755)
    cfg = c.world.config({"tunnels": []}, d=d)
    return Outcome([launch(cfg, argv0=script)])


def port_in_use(c):
    s, busy = listening_socket()
    with s:
        cfg = c.world.config({"tunnels": [tunnel(busy, free_port())]})
        run = kavrik(["--foreground", "--mono", "--config", cfg])
    return Outcome([run], {"8443": str(busy)})


def backend_down(c):
    closed, port = free_port(), free_port()
    cfg = c.world.config({"tunnels": [tunnel(port, closed)]})
    run = serve_until(c.daemons, cfg, "Connection refused", send_one(port))
    return Outcome([run], {"8080": str(closed)})


def tls_backend(c, cert, server_name, env=None, **connect):
    """A TLS backend presenting cert (of the examples' certificates) and a tunnel to it."""
    pki = c.world.pki
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(pki, cert + ".crt"), os.path.join(pki, cert + ".key"))
    backend = Backend(echo, tls=ctx)
    port = free_port()
    connect = {"tls": True, "server-name": server_name,
               **{k: ([os.path.join(pki, f) for f in v] if k == "ca" else v)
                  for k, v in connect.items()}}
    cfg = c.world.config({"tunnels": [tunnel(port, backend.port, connect=connect)]})
    try:
        return Outcome([serve_until(c.daemons, cfg, "Failed to dial to backend server",
                                    send_one(port), env=env)])
    finally:
        backend.close()


def unknown_user(c):
    user = "kavrik-e2e-no-such-user"
    cfg = c.world.config({"user": user, "tunnels": []})
    return Outcome([kavrik(["--foreground", "--mono", "--config", cfg])], {"kavrik": user})


def pass_phrase_display(c):
    d = c.world.folder(shared=True)
    cfg = c.world.config({"tunnels": [{"listen": site(passphrase="secret")}]}, d=d)
    os.chmod(cfg, 0o644)
    return Outcome([as_other_user(c.request, ["--mono", "--showcfg", "--passphrase",
                                              "--config", cfg], d)])


READING = "Finding and reading the configuration"
CREDENTIALS = "Certificates and keys"
WARNINGS = "Warnings about the configuration"
DEFAULT = "How the default mode ends"
RUNNING = "Starting and running"

# The run for each row: its section, a piece of its message cell that tells it from the others,
# and the run that sets its cause up.
RUNS = [
    (READING, "Cannot find configuration file", no_configuration),
    (READING, "Failed to read configuration file: /path.", missing_config),
    (READING, "quotatine mark",
     lambda c: config_text(c, '{\n    "user": ""\n    "tunnels": []\n}\n')),
    (READING, "right delimiter",
     lambda c: config_text(c, '{\n    "user": "",\n    "tunnels": [\n        {\n'
                              '            "listen": {"port": 1},\n'
                              '            "connect": {"port": 2},\n        }\n    ]\n}\n')),
    (READING, "Invalid comma", line_checks),
    (READING, "Continued line too short",
     lambda c: config_text(c, '{\n    "user": "ab \\\nx"\n}\n')),
    (READING, "cannot decode string",
     lambda c: config_text(c, '{\n  "tunnels": [\n    {"listen": {"port": "443"}}\n  ]\n}\n')),
    (READING, "parse error at line 3, column 54",
     lambda c: config_text(c, '{\n  "user": "",\n  "tunnels": [' + ' ' * 37 + '1,]\n}\n')),
    (READING, "Ignored command-line word",
     lambda c: Outcome([kavrik(["--mono", "--foreground", "--config", c.world.config("{\n"),
                                "site.json"])])),
    (READING, "isn't a file", directory_config),
    (READING, "Failed to fetch home path", home_unknown),

    (CREDENTIALS, "Failed to read server private key file",
     lambda c: (credentials(c, site(), other_user=True) if os.geteuid() == 0
                else unreadable_as_owner(c))),
    (CREDENTIALS, "failed to parse private key.`",
     lambda c: credentials(c, site(), {"key": "dsa-traditional.key"})),
    (CREDENTIALS, "unknown private key type", lambda c: credentials(c, site(), {"key": "dsa.key"})),
    (CREDENTIALS, "encrypted PKCS #8",
     lambda c: credentials(c, site(passphrase="right phrase"),
                           {"cert": "rsa.crt", "key": "pkcs8.key"})),
    (CREDENTIALS, "does not match public key",
     lambda c: credentials(c, site(), {"key": "other.key"})),
    (CREDENTIALS, "failed to find any PEM data", empty_key),
    (CREDENTIALS, "decryption password incorrect",
     lambda c: credentials(c, site(passphrase="wrong"), {"key": "ec-secret.key"})),
    (CREDENTIALS, "No pass phrase could be read",
     lambda c: credentials(c, site(passphrase="wrong"), {"key": "ec-secret.key"})),
    (CREDENTIALS, "CA certificate is required",
     lambda c: credentials(c, {**site(), "client-auth": "required"})),
    (CREDENTIALS, "Falied to load CA certificate file", no_ca_file_certificates),
    (CREDENTIALS, "`ABORTED: Failed read certiticate",
     lambda c: credentials(c, site(), {"key": "other.key"})),

    (WARNINGS, "Unknown configuration key", unknown_key),
    (WARNINGS, "Unknown client-auth value",
     lambda c: config_text(c, {"tunnels": [tunnel(1, 2, listen={**site(),
                                                                "client-auth": "requierd"})]})),
    (WARNINGS, "on its listen side",
     lambda c: config_text(c, {"tunnels": [tunnel(1, 2, listen={"ca": ["ca.pem"]})]})),
    (WARNINGS, "on its connect side",
     lambda c: config_text(c, {"tunnels": [tunnel(1, 2, connect={"server-name": "db"})]})),
    (WARNINGS, "listens on port 0", lambda c: config_text(c, {"tunnels": [tunnel(0, 2)]})),
    (WARNINGS, "has no colon",
     lambda c: config_text(c, {"tunnels": [tunnel(1, 2, listen={**site(),
                                                                "custom": "minVersion tls1.3"})]})),
    (WARNINGS, "No tunnels are configured", lambda c: config_text(c, {"tunnels": []})),
    (WARNINGS, "Strict configuration",
     lambda c: config_text(c, {"strict": True, "tunnel": [],
                               "tunnels": [tunnel(1, 2, listen={**site(),
                                                                "client-auth": "requierd"})]})),

    (DEFAULT, "perhaps with", one_of_two_busy),
    (DEFAULT, "the daemon's `ABORTED:` line", daemon_bad_setting),
    (DEFAULT, "/tmp/", handover_unreadable),
    (DEFAULT, "for each tunnel", all_busy),
    (DEFAULT, "ended before it reported its start", lambda c: daemon_program(c, "exit 1")),
    # The launcher's bound: this run takes its 30 seconds.
    (DEFAULT, "did not report its start within",
     lambda c: daemon_program(c, "exec sleep 300")),

    (RUNNING, "listen settings is invalid",
     lambda c: credentials(c, {**site(), "custom": "minVersion: tls1.4"})),
    (RUNNING, "Address already in use", port_in_use),
    (RUNNING, "No tunnels were activated", port_in_use),
    (RUNNING, "Failed to dial to backend server", backend_down),
    (RUNNING, "self-signed certificate", lambda c: tls_backend(c, "localhost", "localhost")),
    (RUNNING, "hostname mismatch",
     lambda c: tls_backend(c, "backend", "localhost", ca=["ca.crt"])),
    # Without "ca" the chain verifies against the system's roots (here the examples' CA, through
    # the library's SSL_CERT_FILE), and nothing is pinned.
    (RUNNING, "Failed to verify server certificate",
     lambda c: tls_backend(c, "backend", "backend.internal", **{"server-verify": "cert"},
                           env={**os.environ,
                                "SSL_CERT_FILE": os.path.join(c.world.pki, "ca.crt")})),
    (RUNNING, "unknown user", unknown_user),
    (RUNNING, "Displaying pass phrases", pass_phrase_display),
    (RUNNING, "pass phrase: ", lambda c: credentials(c, site(), {"key": "ec-secret.key"})),
]

ROWS = guide_rows()


@dataclass
class Context:
    world: World
    daemons: object
    request: object


def test_the_guide_has_its_tables():
    sections = {r.section for r in ROWS}
    assert {"Finding and reading the configuration", "Certificates and keys",
            "Warnings about the configuration", "How the default mode ends",
            "Starting and running"} <= sections, sections
    assert len(ROWS) >= 30
    # A text a row gives as perhaps printed is checked where another row requires it.
    required = {t for r in ROWS for t in r.texts}
    assert all(t in required for r in ROWS for t in r.maybe), [r.maybe for r in ROWS]


def runs_of(row):
    return [go for section, key, go in RUNS if section == row.section and key in row.cell]


def test_every_run_has_its_row():
    for section, key, _ in RUNS:
        assert [r.cell for r in ROWS if r.section == section and key in r.cell], (section, key)


def row_id(row):
    keys = [key for section, key, _ in RUNS if section == row.section and key in row.cell]
    return f"{row.section}: {keys[0] if keys else row.cell[:60]}"


@pytest.mark.parametrize("row", ROWS, ids=[row_id(r) for r in ROWS])
def test_row_is_what_kavrik_prints(row, world, daemons, request):
    found = runs_of(row)
    assert len(found) == 1, f"{len(found)} runs here for the guide's row {row.cell!r}"
    assert row.texts, row.cell
    outcome = found[0](Context(world, daemons, request))
    for text in row.texts:
        # The guide gives the label of a line only where the line starts with it.
        want = pattern(text, outcome.names)
        if re.match(r"(SUCCESS|WARNING|ABORTED): ", text):
            want = "^" + want
        assert any(re.search(want, r.err, re.M) for r in outcome.runs), \
            (text, [r.err for r in outcome.runs])
    if row.code is not None:
        assert [r.code for r in outcome.runs] == [row.code] * len(outcome.runs), \
            [(r.code, r.err) for r in outcome.runs]
    if row.section == "Certificates and keys":
        # All printed first, then the run ends.
        for r in outcome.runs:
            assert r.err.endswith("ABORTED: Failed read certiticate or private key files.\n"), \
                r.err
