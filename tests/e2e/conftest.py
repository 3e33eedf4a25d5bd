"""Shared fixtures for the end-to-end tests: the built binary, ports, configurations and a
running daemon that is waited for by its own output and by its listening sockets, never by
sleeping."""
import json
import os
import pty
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import termios
import threading
import time

import pytest

BIN = os.environ.get("KAVRIK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "kavrik")
BIN = os.path.abspath(BIN)
# Committed private keys (tests/fixtures/make-keys.sh); certificates are made from them at test
# time.
KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "keys")


# NO_COLOR (set and not empty) turns the colours off in every mode. The tests expect the
# program's own choice, so nothing started from here inherits the variable; a test of it sets
# it in the environment it passes.
os.environ.pop("NO_COLOR", None)


def key_fixture(name):
    """The path of a committed key file ("rsa.pem")."""
    return os.path.join(KEYS, name)


def copy_keys(dest, names):
    """Copies committed keys into dest: names maps each new name to a fixture's name."""
    for new, fixture in names.items():
        shutil.copyfile(key_fixture(fixture), os.path.join(dest, new))


@pytest.fixture(scope="session")
def shared_bin():
    """A copy of the binary that other users can start wherever the build lies (a clone in a
    0700 home directory, say): in a fresh directory under /tmp, both owned by root and mode
    0755, so that no other user can swap what root then runs. Only root can make it."""
    if os.geteuid() != 0:
        pytest.skip("starting the program as another user needs root")
    d = tempfile.mkdtemp(prefix="kavrik-e2e-bin-", dir="/tmp")
    try:
        path = os.path.join(d, "kavrik")
        shutil.copyfile(BIN, path)
        for p in (d, path):
            os.chown(p, 0, 0)
            os.chmod(p, 0o755)
        yield path
    finally:
        shutil.rmtree(d, ignore_errors=True)


# The sockets that hold the ports free_port handed out, for the rest of the run.
_held_ports = []


def free_port(host="127.0.0.1"):
    """A port for a listener the test configures: port 0 bound and read back. The socket stays
    bound (with SO_REUSEADDR, never listening) until the test process ends, so that the system
    gives the port to no other bind of port 0 or outgoing connection, neither here nor in the
    test files that run beside this one; kavrik and Python's servers bind with SO_REUSEADDR
    too, and so still get it, and a client connecting to it meanwhile is refused."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def connect(port, host="127.0.0.1", timeout=20):
    """Connects to a listener, once: a daemon started with start_daemon listens already, so a
    refused connection is a failure."""
    return socket.create_connection((host, port), timeout=timeout)


def recv_all(conn):
    """Reads to the peer's end of stream."""
    chunks = []
    while True:
        b = conn.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def echo_through(port, data=b"served"):
    """Sends data through the tunnel listening on port and returns its echo."""
    with connect(port, timeout=10) as c:
        c.sendall(data)
        return recv_exact(c, len(data))


def recv_exact(conn, n):
    """Reads n bytes; an end of stream before them is an error."""
    got = b""
    while len(got) < n:
        b = conn.recv(1 << 16)
        if not b:
            raise ConnectionError("closed before the echo")
        got += b
    return got


def recv_header(conn, n):
    """Reads exactly n bytes of a header, no more: what follows is the peer's data. An end of
    stream before them is an error."""
    got = b""
    while len(got) < n:
        b = conn.recv(n - len(got))
        if not b:
            raise ConnectionError("end of stream inside the header")
        got += b
    return got


def tls_client_context(ca, cert=None, key=None, max_version=None, alpn=None, ciphers=None,
                       tickets=True):
    """A TLS client context that trusts the CA certificates of the file ca and, given cert,
    shows that certificate chain (its key in the file key); optionally capped at max_version,
    offering the ALPN protocols alpn, with the TLS 1.2 cipher list ciphers, without tickets."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(ca))
    if cert:
        ctx.load_cert_chain(str(cert), str(key))
    if max_version:
        ctx.maximum_version = max_version
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if ciphers:
        ctx.set_ciphers(ciphers)
    if not tickets:
        ctx.options |= ssl.OP_NO_TICKET
    return ctx


def run(args, cwd=None, env=None, input=None, timeout=30):
    """Runs the binary to its end and returns the completed process (bytes)."""
    return subprocess.run([BIN, *args], cwd=cwd, env=env, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL)


class Daemon:
    """A kavrik process started by a test (or a command that runs kavrik: prog); stopped by its
    own PID only."""

    def __init__(self, args, cwd=None, env=None, prog=(BIN,), **popen):
        self.proc = subprocess.Popen([*prog, *args], cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen)
        self.err = b""
        self.out = b""

    def _pump(self, timeout):
        fds = [f for f in (self.proc.stdout, self.proc.stderr) if f and not f.closed]
        r, _, _ = select.select(fds, [], [], timeout)
        got = False
        for f in r:
            chunk = os.read(f.fileno(), 65536)
            if chunk:
                got = True
                if f is self.proc.stderr:
                    self.err += chunk
                else:
                    self.out += chunk
        return got

    def wait_for(self, text, stream="err", timeout=20):
        """Waits until text appears on standard error (or output)."""
        text = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            buf = self.err if stream == "err" else self.out
            if text in buf:
                return
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {text!r}; err={self.err!r} out={self.out!r}")
            if not self._pump(min(left, 0.5)) and self.proc.poll() is not None:
                while self._pump(0):
                    pass
                buf = self.err if stream == "err" else self.out
                if text in buf:
                    return
                raise AssertionError(f"exited {self.proc.returncode} before {text!r}; "
                                     f"err={self.err!r} out={self.out!r}")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.out += out or b""
        self.err += err or b""
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def daemons():
    started = []

    def start(args, **kw):
        d = Daemon(args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def log_line(d, key):
    """The connection log line of the daemon d (on its standard error) that holds key, once
    written whole."""
    d.wait_for(key)
    d.wait_for(b"\n", timeout=5)
    for line in d.err.decode().splitlines():
        if key in line and line.startswith("time="):
            return line
    raise AssertionError(d.err)


def write_config(path, cfg):
    """Writes a configuration as JSON, one member per line, and returns its path."""
    with open(path, "w") as f:
        if isinstance(cfg, str):
            f.write(cfg)
        else:
            json.dump(cfg, f, indent=2)
    return str(path)


def _process_tree(pid):
    """pid and every process it started, and they in turn, that is still there."""
    tree, i = [pid], 0
    while i < len(tree):
        p = tree[i]
        i += 1
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    tree += [int(c) for c in f.read().split()]
            except FileNotFoundError:
                if not os.path.exists(f"/proc/{p}/task/{t}"):
                    continue  # the thread is gone
                return _process_tree_by_parent(pid)  # a system without the children files
            except OSError:
                continue
    return tree


def _process_tree_by_parent(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    tree = [pid]
    for p in tree:
        tree += [c for c, parent in parents.items() if parent == p]
    return tree


class Unreadable(Exception):
    """A process's descriptors are not ours to list: kavrik is not dumpable, so its /proc
    entries belong to root, and only root reads them."""


def socket_inodes(pids, strict=False):
    """The inode numbers of the sockets that the processes pids hold descriptors of. strict:
    a process whose descriptors this user may not list raises Unreadable rather than being
    passed over."""
    inodes = set()
    for p in pids:
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except PermissionError:
            if strict:
                raise Unreadable(p) from None
            continue
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{p}/fd/{fd}")
            except OSError:  # closed while we looked
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    return inodes


def wait_gone(pid, timeout=20):
    """Waits for the end of a process that is not this one's child."""
    fd = os.pidfd_open(pid)
    try:
        assert select.select([fd], [], [], timeout)[0], f"process {pid} still runs"
    finally:
        os.close(fd)


def _listening_rows():
    """(local port, owner uid, inode) of every listening TCP socket of this network
    namespace."""
    rows = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                lines = f.readlines()[1:]
        except OSError:  # no IPv6
            continue
        for row in lines:
            cols = row.split()
            # local address, remote address, state (0A: listening), ..., uid, timeout, inode
            if cols[3] == "0A":
                rows.append((int(cols[1].rsplit(":", 1)[1], 16), int(cols[7]), cols[9]))
    return rows


def listening_ports(pid):
    """The local port of every listening TCP socket that process pid, or a process it started,
    holds: one entry per socket, however many descriptors share it (each event loop of the
    daemon has a copy of every listening socket). Raises Unreadable for a user other than
    root when one of the processes is kavrik, whose descriptors only root may list."""
    inodes = socket_inodes(_process_tree(pid), strict=True)
    return [port for port, _, inode in _listening_rows() if inode in inodes]


def owned_listening_ports(uid):
    """The local port of every listening TCP socket that uid owns. The ports free_port hands
    out stay held by this process, never listening, so a listener on one of them is the one
    the test configured: what a user other than root can tell of a daemon whose descriptors
    it may not list."""
    return [port for port, owner, _ in _listening_rows() if owner == uid]


def wait_listening(proc, ports, unnamed=0, check=None, timeout=20):
    """Waits until proc (a Popen), or a process it started, listens on each of ports and on
    unnamed more ports besides (listeners configured with port 0, on a port that the system
    picks). The system completes a client's connection to a listening socket by itself, so
    the sockets are looked up in its tables rather than tried: a connection made to find out
    would be served, counted and logged by the daemon and passed on to a backend, beside
    what the test makes and checks. check, called between looks, may raise to end the wait.
    Returns the ports listened on."""
    want = set(ports)
    deadline = time.monotonic() + timeout
    while True:
        try:
            have = listening_ports(proc.pid)
        except Unreadable:
            if unnamed:
                pytest.skip("which ports a daemon picked is known from its descriptors, "
                            "which only root may list (kavrik is not dumpable)")
            have = owned_listening_ports(os.geteuid())
        if want <= set(have) and len([p for p in have if p not in want]) >= unnamed:
            return have
        if check is not None:
            check()
        if proc.poll() is not None:
            raise AssertionError(f"process {proc.pid} exited with {proc.returncode} before it "
                                 f"listened on {sorted(want)}; it listened on {have}")
        if time.monotonic() > deadline:
            raise AssertionError(f"process {proc.pid} did not listen on {sorted(want)} "
                                 f"(and {unnamed} ports of its choice); it listened on {have}")
        select.select([], [], [], 0.005)


def shown_text(path):
    """What --showcfg --mono shows of a configuration file, which it shows with exit code 0
    (--showcfg needs none of the certificate files)."""
    out = run(["--showcfg", "--mono", "--config", str(path)])
    assert out.returncode == 0, out.stderr
    return out.stdout.decode()


def shown_config(path):
    """A configuration file as kavrik reads it, comments and includes resolved."""
    text = shown_text(path)
    return json.loads(text[text.index("{"):])


def _endpoint(address, port):
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def start_daemon(daemons, args, config, failing=(), **popen):
    """Starts kavrik with args (as daemons takes them), waits for its success line, then until
    every listener of config listens. The success line comes as soon as the tunnel tasks have
    started, before their listeners are open, and nothing is printed when a listener opens.

    config is the configuration the daemon reads: a dict as write_config wrote it, or the path
    of its file. failing names the listeners that are to fail to open, by the index of their
    tunnel or "metrics": for those the wait is for the warning that says so instead. A
    listener that fails and is not named there, or one named there that opens, ends the wait
    with an error. A tunnel listening on port 0 counts as a port the daemon picks; a metrics
    port of 0 means no metrics endpoint."""
    d = daemons(args, **popen)
    d.wait_for("Start successfully.")
    cfg = config if isinstance(config, dict) else shown_config(config)
    ports, unnamed, failures = [], 0, {}
    for i, t in enumerate(cfg.get("tunnels") or []):
        lt, ct = t.get("listen", {}), t.get("connect", {})
        port = lt.get("port", 0)
        name = (f"<{lt.get('address', '')}:{port} -> "
                f"{ct.get('address', '')}:{ct.get('port', 0)}>")
        failures[i] = f"Failed to start tunnel: {name}."
        if i in failing:
            continue
        if port == 0:
            unnamed += 1
        else:
            ports.append(port)
    metrics = cfg.get("metrics") or {}
    if metrics.get("port", 0) != 0:
        where = _endpoint(metrics.get("address") or "127.0.0.1", metrics["port"])
        failures["metrics"] = f"Failed to start metrics: {where}."
        if "metrics" not in failing:
            ports.append(metrics["port"])
    unknown = set(failing) - set(failures)
    assert not unknown, f"no such listener: {unknown}"

    def no_unexpected_failure():
        while d._pump(0):
            pass
        for key, line in failures.items():
            if key not in failing and line.encode() in d.err:
                raise AssertionError(f"listener {key} failed to open: err={d.err!r}")

    wait_listening(d.proc, ports, unnamed, no_unexpected_failure)
    # A listener that is to fail says so when it gives up, which may come after the others
    # listen; one that opens instead never does.
    for key in failing:
        d.wait_for(failures[key])
    return d


class Backend:
    """A TCP (or TLS) server on 127.0.0.1 and a port the system picked; handler(conn) serves
    each connection on a thread of its own. accepted is set as soon as a TCP connection is
    accepted, before any TLS handshake; count counts the accepted connections."""

    def __init__(self, handler, tls=None, unix=None):
        """unix: a UNIX socket path to serve on instead (port is then None)."""
        if unix is None:
            self.sock = socket.create_server(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        else:
            self.path = str(unix)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(self.path)
            self.sock.listen(16)
            self.port = None
        self.handler = handler
        self.tls = tls
        self.accepted = threading.Event()
        self.count = 0
        self.errors = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            self.accepted.set()
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            with conn:
                self.handler(conn)
        except (OSError, ssl.SSLError) as e:
            self.errors.append(e)

    def close(self):
        self.sock.close()


def echo(conn):
    """Sends back everything it reads until the peer's end of stream."""
    while True:
        b = conn.recv(1 << 16)
        if not b:
            return
        conn.sendall(b)


def kill_relaunched(handover_dir):
    """Kills, by their PIDs, the relaunched processes of the default mode whose handover file
    lay in handover_dir (the TMPDIR of one test only): what a failed test leaves running."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if (len(argv) > 3 and argv[1:3] == [b"--daemon", b"--config"]
                and os.path.dirname(argv[3]) == os.fsencode(handover_dir)):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass


class Terminal:
    """The program with a pseudo-terminal as its standard input; standard output and error
    are pipes, so what the terminal echoes is apart from what the program writes."""

    def __init__(self, argv, **popen):
        self.master, self.slave = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=self.slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen)
        self.err = b""
        self.echoed = b""

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_for_prompt(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.err:
            left = deadline - time.monotonic()
            assert left > 0, self.err
            r, _, _ = select.select([self.proc.stderr], [], [], left)
            if r:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                assert chunk, self.err
                self.err += chunk

    def wait_echo_off(self, timeout=20):
        # Echo goes off before the prompt is written, but by another process, the terminal
        # command; watch the terminal's own state rather than trust the order.
        deadline = time.monotonic() + timeout
        while self.echo_on():
            assert time.monotonic() < deadline, "echo never went off"
            time.sleep(0.005)

    def type(self, text):
        os.write(self.master, text.encode())

    def drain_echo(self):
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.echoed += chunk

    def finish(self):
        out, err = self.proc.communicate(timeout=60)
        self.err += err
        self.drain_echo()
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        os.close(self.master)
        os.close(self.slave)


def reload(d, times=1, line=b"SUCCESS: Configuration reloaded.\n"):
    """Sends SIGHUP and waits until line has come times times."""
    d.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while d.err.count(line) < times:
        assert time.monotonic() < deadline, d.err
        d._pump(0.5)
