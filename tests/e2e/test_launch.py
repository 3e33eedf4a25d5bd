"""The default mode as root meets it: the configuration handed over through a private file in
the temporary directory, the program started again under the configured user with only the
capability to bind low ports, and the launcher gone with exit code 0."""
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (BIN, Backend, echo, echo_through, free_port, socket_inodes, wait_gone,
                      write_config)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="relaunching under another user needs root")

MONO_BANNER = b"\nKavrik (version 1.1, build 6137)\n"
BIND_SERVICE = 1 << 10
NOBODY = pwd.getpwnam("nobody")
HANDOVER = re.compile(r"kavrik-[0-9]+")
# The launcher's one warning about a configuration that lists no tunnel, before anything else.
NO_TUNNELS = "WARNING: No tunnels are configured.\n"


def only_no_tunnels_warning(err):
    """Whether the launcher's warning about the empty tunnel list is the only warning."""
    return err.startswith(NO_TUNNELS.encode()) and b"WARNING" not in err[len(NO_TUNNELS):]


# ---------------------------------------------------------------- helpers

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def proc_cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [w.decode(errors="replace") for w in f.read().split(b"\0")[:-1]]


def core_limit(pid):
    """The soft and hard core size limits of a process, as /proc shows them."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max core file size"):
                return tuple(line.split()[4:6])
    raise AssertionError(f"no core limit for process {pid}")


def proc_alive(pid):
    try:
        return proc_status(pid)["State"][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def find_daemons(handover_dir):
    """PIDs of relaunched processes whose handover file lies in handover_dir (a directory only
    this test uses), found through /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = proc_cmdline(int(entry))
        except OSError:
            continue
        if (len(argv) >= 4 and argv[1:3] == ["--daemon", "--config"]
                and os.path.dirname(os.path.normpath(argv[3])) == os.path.normpath(handover_dir)
                and proc_alive(int(entry))):
            found.append(int(entry))
    return found


class Launch:
    """A launcher started by a test, and the relaunched process that shares its output pipes.
    The launcher ends on its own; the relaunched process is stopped by its own PID."""

    def __init__(self, program, args, env, cwd=None, argv0=None, pass_fds=(), preexec=None,
                 user=None, setpriv=()):
        cmd = [argv0 or program, *args]
        if user is not None:
            setpriv = (f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
                       "--inh-caps=-all")
        if setpriv:
            cmd = ["setpriv", *setpriv, "--", program, *args]
        self.proc = subprocess.Popen(cmd, executable=None if setpriv else program, env=env,
                                     cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.out = b""
        self.err = b""
        self.open = {self.proc.stdout, self.proc.stderr}
        self.daemon = None
        self.handover_dir = (env or {}).get("TMPDIR")

    def _pump(self, timeout):
        r, _, _ = select.select(list(self.open), [], [], timeout)
        for f in r:
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                self.open.discard(f)
            elif f is self.proc.stderr:
                self.err += chunk
            else:
                self.out += chunk

    def until(self, done, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0 or not self.open:
                raise AssertionError(f"{'timed out' if self.open else 'output ended'} waiting "
                                     f"for {what}; out={self.out!r} err={self.err!r}")
            self._pump(min(left, 0.5))

    def launcher_exit(self, timeout=30):
        """Waits for the launcher's own end; the pipes stay open while the daemon runs."""
        self.until(lambda: self.proc.poll() is not None or not self.open, "the launcher's exit",
                   timeout)
        return self.proc.wait(timeout)

    def drain(self):
        """Everything already written, without waiting for more."""
        while self.open and select.select(list(self.open), [], [], 0)[0]:
            self._pump(0)

    def finish(self, timeout=30):
        """Everything written until both pipes close (launcher and relaunched process gone)."""
        self.until(lambda: not self.open, "the end of output", timeout)
        self.proc.wait(timeout)
        return self.proc.returncode

    def started(self):
        self.until(lambda: b"Start successfully." in self.err, "the success line")

    def pid_from_banner(self):
        m = re.search(rb"\nKavrik PID: ([0-9]+)\n", self.out)
        assert m, self.out
        self.daemon = int(m.group(1))
        return self.daemon

    def stop(self):
        """SIGTERM to the relaunched process, then all of its output up to its end."""
        os.kill(self.daemon, signal.SIGTERM)
        self.finish()

    def kill(self):
        pids = [self.daemon] if self.daemon is not None else []
        if not pids and self.handover_dir:
            pids = find_daemons(self.handover_dir)
        for pid in pids:
            if proc_alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def launches(shared_bin):
    """Starts launchers of the copy that the relaunched user can reach."""
    started = []

    def start(*args, **kw):
        launch = Launch(shared_bin, *args, **kw)
        started.append(launch)
        return launch

    yield start
    for launch in started:
        launch.kill()


@pytest.fixture
def shared_dir():
    """Fresh directories under /tmp that every user may use, like /tmp itself."""
    made = []

    def make():
        d = tempfile.mkdtemp(prefix="kavrik-e2e-", dir="/tmp")
        os.chmod(d, 0o1777)
        made.append(d)
        return d

    yield make
    for d in made:
        shutil.rmtree(d, ignore_errors=True)


def env_with(**kw):
    env = {k: v for k, v in os.environ.items() if k not in kw}
    env.update({k: v for k, v in kw.items() if v is not None})
    return env


def caps(fields, key):
    return int(fields[key], 16)


# The sockets that hold the ports free_low_port handed out, for the rest of the run.
_held_low_ports = []


def free_low_port():
    """A port below 1024, held like free_port's. Port 0 only ever yields ephemeral ports, so
    the privileged range is probed by binding, from the top down, without SO_REUSEADDR: that
    bind fails on a port that any socket holds, a probe of another test run among them. The
    socket then takes SO_REUSEADDR and stays bound, never listening, so that kavrik, which
    binds with SO_REUSEADDR too, still gets the port and no other probe does."""
    for port in range(1023, 600, -1):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _held_low_ports.append(s)
        return port
    pytest.skip("no free port below 1024")


def listener_owner(pid, port):
    """The uid that owns the process's listening socket on 127.0.0.1:port. The launcher ends
    once the relaunched process has said that its start is over, so it listens by then."""
    local = f"0100007F:{port:04X}"
    inodes = socket_inodes([pid])
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == local and cols[3] == "0A" and cols[9] in inodes:
                return int(cols[7])
    raise AssertionError(f"process {pid} does not listen on port {port}")


def plain_tunnel(listen_port, backend_port):
    return {"listen": {"address": "127.0.0.1", "port": listen_port},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}


def split_stdout(out, pid_banner=True):
    """The launcher's banner and line feeds, with the relaunched process's line feed and PID
    banner taken out of wherever they fell between them."""
    assert out.startswith(MONO_BANNER + b"\n"), out
    rest = out[len(MONO_BANNER) + 1:]
    if pid_banner:
        rest, n = re.subn(rb"\nKavrik PID: [0-9]+\n", b"", rest, count=1)
        assert n == 1, out
    return rest


# ---------------------------------------------------------------- the relaunch as root

def test_relaunched_as_nobody_with_only_the_bind_capability(tmp_path, launches, shared_dir,
                                                            shared_bin):
    backend = Backend(echo)
    port = free_low_port()
    cfg = write_config(tmp_path / "kavrik.json",
                       {"user": "nobody", "tunnels": [plain_tunnel(port, backend.port)]})
    tmpdir = shared_dir()
    workdir = shared_dir()
    # An inheritable descriptor of the launcher that the relaunched process must not get.
    leak_r, leak_w = os.pipe()
    os.set_inheritable(leak_w, True)
    try:
        launch = launches(["--config", cfg, "--mono", "--show-pid"], cwd=workdir,
                          env=env_with(TMPDIR=tmpdir, KAVRIK_E2E_MARK="kept"), pass_fds=[leak_w])
        assert launch.launcher_exit() == 0
        launch.started()
        pid = launch.pid_from_banner()
        leak_inode = os.fstat(leak_w).st_ino
    finally:
        os.close(leak_w)
        os.close(leak_r)

    argv = proc_cmdline(pid)
    assert argv[:3] == [shared_bin, "--daemon", "--config"]
    assert argv[4:] == ["--mono", "--show-pid"]
    assert os.path.dirname(argv[3]) == tmpdir and HANDOVER.fullmatch(os.path.basename(argv[3]))
    assert not os.path.exists(argv[3]), "the relaunched process deletes the handover file"
    assert os.listdir(tmpdir) == []

    st = proc_status(pid)
    assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
    assert st["Gid"].split() == [str(NOBODY.pw_gid)] * 4
    assert sorted(int(g) for g in st["Groups"].split()) == sorted(
        set(os.getgrouplist("nobody", NOBODY.pw_gid)))
    for key in ("CapEff", "CapPrm"):
        assert caps(st, key) == BIND_SERVICE, (key, st[key])
    # The ambient set carried the capability through exec; the running daemon sheds it, and
    # neither it nor anything it starts can gain another.
    for key in ("CapInh", "CapAmb"):
        assert caps(st, key) == 0, (key, st[key])
    assert caps(st, "CapBnd") == BIND_SERVICE
    assert st["NoNewPrivs"] == "1"
    # Not dumpable: its memory, descriptors and environment are root's alone, and no core.
    assert os.stat(f"/proc/{pid}/fd").st_uid == 0
    assert core_limit(pid) == ("0", "0")

    # A session of its own, so that no hang-up of the launcher's terminal reaches it; the same
    # environment and working directory, standard streams only.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    assert (int(fields[2]), int(fields[3])) == (pid, pid)
    with open(f"/proc/{pid}/environ", "rb") as f:
        assert b"KAVRIK_E2E_MARK=kept" in f.read().split(b"\0")
    assert os.readlink(f"/proc/{pid}/cwd") == workdir
    fds = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    assert {0, 1, 2} <= set(fds)
    assert f"pipe:[{leak_inode}]" not in fds.values()

    # The tunnel on the privileged port serves, run by nobody.
    assert listener_owner(pid, port) == NOBODY.pw_uid
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(b"through a low port")
        got = b""
        while len(got) < 18:
            chunk = c.recv(64)
            assert chunk
            got += chunk
    assert got == b"through a low port"

    launch.stop()
    backend.close()
    # The launcher's closing line feed and the relaunched process's first one; its last one
    # does not reach the pipe, which it gave up once it served.
    assert split_stdout(launch.out) == b"\n\n"
    assert b"WARNING" not in launch.err and b"ABORTED" not in launch.err


HANDOVER_CASES = [
    # configuration, expected file text after the line naming the configuration file, owner
    # ids, ids of the relaunched process
    ({"user": "nobody"},
     ' "user": "nobody",\n "group": "",\n "tunnels": null\n}',
     (NOBODY.pw_uid, NOBODY.pw_gid)),
    ({"user": "nobody", "group": "root", "tunnels": []},
     ' "user": "nobody",\n "group": "root",\n "tunnels": []\n}',
     (NOBODY.pw_uid, 0)),
    # An empty user is the account that started the program, written into the file.
    ({"tunnels": []},
     ' "user": "root",\n "group": "",\n "tunnels": []\n}',
     (0, 0)),
]


@pytest.mark.parametrize("cfg,text,owner", HANDOVER_CASES)
def test_handover_file_as_the_relaunched_process_finds_it(cfg, text, owner, tmp_path, launches,
                                                         shared_dir, shared_bin):
    # The program is invoked under a wrapper's name, so the wrapper is what gets relaunched:
    # it records the handover file as it arrives, then runs the real program on it.
    record = shared_dir()
    wrapper = Path(shared_dir()) / "kavrik"
    wrapper.write_text('#!/bin/sh\n'
                       'stat -c "%a %u %g" "$3" > "$RECORD/stat"\n'
                       'cat "$3" > "$RECORD/content"\n'
                       'exec "$KAVRIK_REAL" "$@"\n')
    wrapper.chmod(0o755)
    conf = write_config(tmp_path / "kavrik.json", cfg)
    tmpdir = shared_dir()
    launch = launches(["--config", conf, "--mono", "--show-pid"], argv0=str(wrapper),
                      env=env_with(TMPDIR=tmpdir, RECORD=record, KAVRIK_REAL=shared_bin))
    assert launch.launcher_exit() == 0
    launch.started()
    pid = launch.pid_from_banner()

    # The file the launcher read comes first, absolute, for the daemon's reloads.
    with open(os.path.join(record, "content")) as f:
        assert f.read() == '{\n "config-path": ' + json.dumps(str(conf)) + ',\n' + text
    with open(os.path.join(record, "stat")) as f:
        assert f.read().split() == ["600", str(owner[0]), str(owner[1])]
    st = proc_status(pid)
    assert st["Uid"].split() == [str(owner[0])] * 4
    assert st["Gid"].split() == [str(owner[1])] * 4
    assert os.listdir(tmpdir) == []
    if owner[0] == 0:
        # Root staying root keeps what it had; only a change of user narrows the capabilities.
        assert caps(st, "CapEff") & ~BIND_SERVICE
    launch.stop()
    assert split_stdout(launch.out) == b"\n\n"
    assert only_no_tunnels_warning(launch.err), launch.err


@pytest.mark.parametrize("tmpdir,expected", [
    (None, "/tmp/"),
    ("", "/tmp/"),
    ("{d}", "{d}/"),
    ("{d}/", "{d}/"),
    ("{d}//", "{d}//"),
])
def test_temporary_directory(tmpdir, expected, tmp_path, launches, shared_dir):
    d = shared_dir()
    cfg = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    launch = launches(["--config", cfg, "--mono", "--show-pid"],
                      env=env_with(TMPDIR=None if tmpdir is None else tmpdir.format(d=d)))
    assert launch.launcher_exit() == 0
    launch.started()
    path = proc_cmdline(launch.pid_from_banner())[3]
    prefix = expected.format(d=d)
    assert path.startswith(prefix) and HANDOVER.fullmatch(path[len(prefix):]), path
    assert not os.path.exists(path)
    assert only_no_tunnels_warning(launch.err), launch.err
    launch.stop()


@pytest.mark.parametrize("given,passed", [
    ([], []),
    (["--mono"], ["--mono"]),
    (["--show-pid"], ["--show-pid"]),
    (["--show-pid", "--mono", "--passphrase"], ["--mono", "--show-pid"]),
    (["--passphrase"], []),
])
def test_only_mono_and_show_pid_are_passed_on_in_that_order(given, passed, tmp_path, launches,
                                                           shared_dir, shared_bin):
    cfg = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    tmpdir = shared_dir()
    launch = launches(["--config", cfg, *given], env=env_with(TMPDIR=tmpdir))
    assert launch.launcher_exit() == 0
    launch.started()
    pids = find_daemons(tmpdir)
    assert len(pids) == 1
    launch.daemon = pids[0]
    argv = proc_cmdline(launch.daemon)
    assert argv[:3] == [shared_bin, "--daemon", "--config"]
    assert argv[4:] == passed
    launch.stop()


CAP_SETPCAP = 1 << 8


@pytest.mark.parametrize("setpriv,kept,bounding", [
    # Capabilities the launcher carries into exec besides its permitted set.
    (["--inh-caps=+net_raw", "--ambient-caps=+net_raw"], BIND_SERVICE, BIND_SERVICE),
    # The same without the bind capability to keep, and with the secure bit that would let
    # a change from root keep every capability.
    (["--inh-caps=+net_raw", "--ambient-caps=+net_raw", "--securebits=+no_setuid_fixup",
      "--bounding-set=-net_bind_service"], 0, 0),
    # A launcher that may not narrow the bounding set (a supervisor took the right away)
    # leaves it as it got it, and the launch goes on.
    (["--bounding-set=-setpcap"], BIND_SERVICE, "launcher's"),
])
def test_relaunched_process_keeps_no_capability_of_the_launcher(setpriv, kept, bounding, tmp_path,
                                                                launches, shared_dir):
    if bounding == "launcher's":
        bounding = caps(proc_status(os.getpid()), "CapBnd") & ~CAP_SETPCAP
    cfg = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    launch = launches(["--config", cfg, "--mono", "--show-pid"], setpriv=setpriv,
                      env=env_with(TMPDIR=shared_dir()))
    assert launch.launcher_exit() == 0, launch.err
    launch.started()
    st = proc_status(launch.pid_from_banner())
    assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
    for key in ("CapEff", "CapPrm"):
        assert caps(st, key) == kept, (key, st[key])
    for key in ("CapInh", "CapAmb"):
        assert caps(st, key) == 0, (key, st[key])
    assert caps(st, "CapBnd") == bounding
    assert st["NoNewPrivs"] == "1"
    launch.stop()


# ---------------------------------------------------------------- the program path

def test_program_path_is_absolute_and_cleaned(tmp_path, launches, shared_dir, shared_bin):
    bindir = Path(shared_dir())
    (bindir / "sub").mkdir()
    os.symlink(shared_bin, bindir / "kavrik")
    cfg = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    cases = [
        # (invoked as, PATH, working directory)
        ("kavrik", f"/nonexistent:{bindir}:/usr/bin:/bin", None),
        ("./sub/../kavrik", "/usr/bin:/bin", str(bindir)),
        (f"{bindir}//sub/../kavrik", "/usr/bin:/bin", None),
    ]
    for argv0, path, cwd in cases:
        tmpdir = shared_dir()
        launch = launches(["--config", cfg, "--mono", "--show-pid"], argv0=argv0, cwd=cwd,
                          env=env_with(TMPDIR=tmpdir, PATH=path))
        assert launch.launcher_exit() == 0, launch.err
        launch.started()
        assert proc_cmdline(launch.pid_from_banner())[0] == str(bindir / "kavrik"), argv0
        launch.stop()


@pytest.mark.parametrize("path,tail", [
    ("", None),
    (":/usr/bin", None),
    (".:/usr/bin", None),
    ("/usr/bin:/bin", "executable file not found in $PATH"),
])
def test_program_not_found_along_path(path, tail, tmp_path, shared_dir):
    # Only the current directory holds the program: a relative PATH entry must not serve.
    workdir = tmp_path / "work"
    workdir.mkdir()
    os.symlink(BIN, workdir / "kavrik-e2e-bare")
    cfg = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    tmpdir = shared_dir()
    r = subprocess.run(["kavrik-e2e-bare", "--config", cfg, "--mono"], executable=BIN,
                       cwd=workdir, env=env_with(TMPDIR=tmpdir, PATH=path),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == 4
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr.decode().startswith(NO_TUNNELS)
    first, second = r.stderr.decode()[len(NO_TUNNELS):].split("\n", 1)
    assert first == "ABORTED: Failed to fetch kavrik exectable path."
    assert second.startswith("         Error: ") and second.endswith(".\n")
    if tail:
        assert second.endswith(tail + ".\n"), second
    assert os.listdir(tmpdir) == [], "the handover file is deleted before the abort"


# ---------------------------------------------------------------- failures before the start

@pytest.mark.parametrize("cfg,message,error", [
    ({"user": "kavrik-e2e-nouser", "tunnels": []},
     "Failed to get user kavrik-e2e-nouser information.", "user: unknown user kavrik-e2e-nouser"),
    # A number is a name, never an id.
    ({"user": "65534", "tunnels": []},
     "Failed to get user 65534 information.", "user: unknown user 65534"),
    ({"user": "nobody", "group": "kavrik-e2e-nogroup", "tunnels": []},
     "Failed to get user nobody information.", "group: unknown group kavrik-e2e-nogroup"),
])
def test_unknown_user_or_group_aborts_before_any_file(cfg, message, error, tmp_path, shared_dir):
    conf = write_config(tmp_path / "kavrik.json", cfg)
    tmpdir = shared_dir()
    r = subprocess.run([BIN, "--config", conf, "--mono"], env=env_with(TMPDIR=tmpdir),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == 4
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr.decode() == NO_TUNNELS + f"ABORTED: {message}\n         Error: {error}.\n"
    assert os.listdir(tmpdir) == []


@pytest.mark.parametrize("target", ["root", "nobody"])
def test_launcher_that_is_not_root(target, tmp_path, launches, shared_dir):
    confdir = shared_dir()
    conf = write_config(os.path.join(confdir, "kavrik.json"), {"user": target, "tunnels": []})
    os.chmod(conf, 0o644)
    tmpdir = shared_dir()
    launch = launches(["--config", conf, "--mono", "--show-pid"], user=NOBODY,
                      env=env_with(TMPDIR=tmpdir, HOME="/"))
    if target == "root":
        # The file cannot be given away: it is deleted and the launch fails.
        assert launch.finish() == 4
        assert launch.out == MONO_BANNER + b"\n\n"
        m = re.fullmatch(re.escape(NO_TUNNELS) + r"ABORTED: Failed to create temporary file\.\n"
                         r"         Error: chown (.*): Operation not permitted\.\n",
                         launch.err.decode())
        assert m, launch.err
        assert os.path.dirname(m.group(1)) == tmpdir
        assert os.listdir(tmpdir) == []
    else:
        # Its own account: nothing to change, no groups to set, no capabilities to keep.
        assert launch.launcher_exit() == 0
        launch.started()
        st = proc_status(launch.pid_from_banner())
        assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
        assert caps(st, "CapEff") == caps(st, "CapPrm") == caps(st, "CapAmb") == 0
        assert os.listdir(tmpdir) == []
        launch.stop()


def test_failed_start_deletes_the_handover_file(tmp_path, shared_dir):
    # Root may run the program where it lies; the target user may not enter the directory.
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    program = private / "kavrik"
    shutil.copy(BIN, program)
    conf = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": []})
    tmpdir = shared_dir()
    r = subprocess.run([str(program), "--config", conf, "--mono"], env=env_with(TMPDIR=tmpdir),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == 4
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr.decode() == (NO_TUNNELS + "ABORTED: Failed to start daemon process.\n"
                                 f"         Error: fork/exec {program}: Permission denied.\n")
    assert os.listdir(tmpdir) == []


# ---------------------------------------------------------------- the daemon mode's deletion

@pytest.mark.parametrize("where,deleted", [
    ("{t}/kavrik-1", True),
    ("{t}//./kavrik-2", True),
    ("{o}/kavrik-3", False),
    ("{t}/../{on}/kavrik-4", False),
    ("{t}/sub/kavrik-5", False),
    # Not the temporary directory as written, though it cleans to a file in it.
    ("/{t}/kavrik-6", False),
])
def test_daemon_mode_deletes_only_files_directly_in_the_temporary_directory(
        where, deleted, daemons, shared_dir):
    t, o = shared_dir(), shared_dir()
    os.mkdir(os.path.join(t, "sub"))
    path = where.format(t=t, o=o, on=os.path.basename(o))
    write_config(path, {"tunnels": []})
    d = daemons(["--daemon", "--config", path, "--mono"], env=env_with(TMPDIR=t))
    d.wait_for("Start successfully.")
    assert os.path.exists(path) != deleted
    assert b"WARNING" not in d.err
    assert d.stop() == 0
    assert d.out == b"\n\n"


# ---------------------------------------------------------------- the outcome of the start

def unprivileged_port_start():
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        return int(f.read())


def private_dir():
    """A directory only root may enter."""
    d = tempfile.mkdtemp(prefix="kavrik-e2e-private-", dir="/tmp")
    os.chmod(d, 0o700)
    return d


@pytest.fixture
def busy_port():
    """A port that a socket of the test listens on."""
    s = socket.create_server(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


def launcher_name(tunnel):
    return (f"<127.0.0.1:{tunnel['listen']['port']} -> "
            f"127.0.0.1:{tunnel['connect']['port']}>")


OUTCOME_CASES = [
    # case, exit code of the launcher, lines the relaunched process has written by then
    ("no tunnels", 0, ["SUCCESS: Start successfully."]),
    ("one of two ports in use", 0,
     ["SUCCESS: Start successfully.", "WARNING: Failed to start tunnel: {busy}."]),
    # When every tunnel fails, the abort may come before the supervisor's success line, which
    # then never comes: an abort ends the process at once.
    ("port in use", 4,
     ["WARNING: Failed to start tunnel: {busy}.", "ABORTED: No tunnels were activated."]),
    ("low port for a launcher that is not root", 4,
     ["WARNING: Failed to start tunnel: {low}.", "ABORTED: No tunnels were activated."]),
    ("invalid backend TLS setting", 2,
     ["ABORTED: Tunnel {bad} connect settings is invalid."]),
    ("handover file the daemon cannot read", 3,
     ["ABORTED: Failed to read configuration file: {handover}."]),
]


@pytest.mark.parametrize("case,code,lines", OUTCOME_CASES, ids=[c[0] for c in OUTCOME_CASES])
def test_launcher_exits_with_the_outcome_of_the_start(case, code, lines, tmp_path, launches,
                                                      shared_dir, busy_port):
    backend = Backend(echo)
    tmpdir, setpriv_user, tunnels = shared_dir(), None, []
    names = {}
    if "ports in use" in case or case == "port in use":
        busy = plain_tunnel(busy_port, backend.port)
        names["busy"] = launcher_name(busy)
        tunnels = [busy] if case == "port in use" else [busy, plain_tunnel(free_port(),
                                                                             backend.port)]
    elif case.startswith("low port"):
        if unprivileged_port_start() < 1024:
            pytest.skip("this system lets every user bind ports below 1024")
        low = plain_tunnel(free_low_port(), backend.port)
        names["low"] = launcher_name(low)
        tunnels, setpriv_user = [low], NOBODY
    elif case.startswith("invalid"):
        bad = plain_tunnel(free_port(), backend.port)
        bad["connect"].update(tls=True, custom="minVersion:bogus")
        names["bad"] = launcher_name(bad)
        tunnels = [bad]
    elif case.startswith("handover"):
        # The launcher, root, may write there; the relaunched process, nobody, may not enter.
        tmpdir = private_dir()
    # Readable by the launcher whoever it runs as.
    conf = write_config(os.path.join(shared_dir(), "kavrik.json"),
                        {"user": "nobody", "tunnels": tunnels})
    os.chmod(conf, 0o644)
    try:
        launch = launches(["--config", conf, "--mono"], user=setpriv_user,
                          env=env_with(TMPDIR=tmpdir, HOME="/"))
        assert launch.launcher_exit() == code, launch.err
        # What the relaunched process said came before the launcher's end.
        launch.drain()
        got = launch.err.decode().splitlines()
        for want in lines:
            if "{handover}" in want:
                m = re.search(r"^ABORTED: Failed to read configuration file: (.*)\.$",
                              "\n".join(got), re.M)
                assert m and os.path.dirname(m.group(1)) == tmpdir, got
                assert launch.err.decode().endswith(": Permission denied.\n"), got
                continue
            assert want.format(**names) in got, (want, got)
        assert len([l for l in got if l.startswith("ABORTED")]) == (code != 0), got
        # The handover file is gone, whoever removed it.
        assert os.listdir(tmpdir) == []
        if code == 0:
            launch.daemon = find_daemons(tmpdir)[0]
            launch.stop()
        else:
            assert launch.finish() == code
            # The launcher's and the relaunched process's line feeds, nothing else.
            assert launch.out == MONO_BANNER + b"\n\n\n\n", launch.out
        assert b"Failed to delete" not in launch.err
    finally:
        backend.close()
        if case.startswith("handover"):
            shutil.rmtree(tmpdir, ignore_errors=True)


# ---------------------------------------------------------------- the terminal left behind

def test_daemon_outlives_the_terminal_it_was_started_from(tmp_path, shared_dir, shared_bin):
    # A shell without job control on a terminal, as `ssh -t host 'kavrik ...'` or a tmux
    # command runs it: the terminal's session ends, then the terminal hangs up.
    backend = Backend(echo)
    serving, dead = plain_tunnel(free_port(), backend.port), plain_tunnel(free_port(), free_port())
    conf = write_config(tmp_path / "kavrik.json", {"user": "nobody", "tunnels": [serving, dead]})
    tmpdir, workdir = shared_dir(), shared_dir()
    master, slave = os.openpty()
    daemon = None
    try:
        shell = subprocess.Popen(
            ["setsid", "--ctty", "sh", "-c", f"'{shared_bin}' --config '{conf}' --mono --show-pid"],
            stdin=slave, stdout=slave, stderr=slave, cwd=workdir, env=env_with(TMPDIR=tmpdir))
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + 30
        while not (b"Start successfully." in seen and re.search(rb"Kavrik PID: [0-9]+\r?\n", seen)
                   and shell.poll() is not None):
            assert time.monotonic() < deadline, seen
            if select.select([master], [], [], 0.5)[0]:
                try:
                    seen += os.read(master, 4096)
                except OSError:  # EIO: every holder of the terminal's other side is gone
                    break
        assert shell.wait(10) == 0, seen
        daemon = int(re.search(rb"Kavrik PID: ([0-9]+)", seen).group(1))
        os.close(master)
        master = None

        assert echo_through(serving["listen"]["port"], b"after the hang-up") == b"after the hang-up"
        # A warning written to the terminal that is gone fails and is dropped.
        with socket.create_connection(("127.0.0.1", dead["listen"]["port"]), timeout=10) as c:
            assert c.recv(16) == b""
        assert echo_through(serving["listen"]["port"], b"still here") == b"still here"
        assert proc_alive(daemon)
        assert os.readlink(f"/proc/{daemon}/cwd") == workdir
        os.kill(daemon, signal.SIGTERM)
        wait_gone(daemon)
        daemon = None
    finally:
        if master is not None:
            os.close(master)
        if daemon is not None and proc_alive(daemon):
            os.kill(daemon, signal.SIGKILL)
        backend.close()


# ---------------------------------------------------------------- the ready channel

def read_to_end(fd):
    got = b""
    while chunk := os.read(fd, 64):
        got += chunk
    return got


@pytest.mark.parametrize("var,tunnels,report,code", [
    # Started by hand: nobody to tell.
    (None, "none", b"", 0),
    # Never a standard stream, never a number that is not one.
    ("2", "none", b"", 0),
    ("{fd}x", "none", b"", 0),
    # The file read and gone, then the start: served, aborted, or no file to read at all.
    ("{fd}", "none", b"D\0S\0", 0),
    ("{fd}", "busy", b"D\0A\x04", 4),
    ("{fd}", "missing", b"A\x03", 3),
])
def test_daemon_mode_reports_its_start_only_where_told(var, tunnels, report, code, daemons,
                                                       shared_dir, busy_port):
    t = shared_dir()
    path = os.path.join(t, "kavrik-7")
    if tunnels != "missing":
        listed = [plain_tunnel(busy_port, free_port())] if tunnels == "busy" else []
        write_config(path, {"tunnels": listed})
    r, w = os.pipe()
    try:
        d = daemons(["--daemon", "--config", path, "--mono"], pass_fds=[w],
                    env=env_with(TMPDIR=t, KAVRIK_READY_FD=None if var is None else var.format(fd=w)))
        os.close(w)
        w = None
        if code == 0:
            d.wait_for("Start successfully.")
            if report:
                # The last record closes the channel while the daemon goes on serving.
                assert read_to_end(r) == report
                assert d.proc.poll() is None
            assert d.stop() == 0
        else:
            d.wait_for("ABORTED")
            assert d.proc.wait(20) == code
        assert read_to_end(r) == (b"" if code == 0 and report else report)
        assert not os.path.exists(path)
    finally:
        os.close(r)
        if w is not None:
            os.close(w)


def test_daemon_reloads_the_file_its_handover_file_names(tmp_path, launches, shared_dir):
    """The relaunched process reads the launcher's file again on SIGHUP, by the absolute path
    the handover file gave it, as its own user: a file only root may read falls back to the
    certificates."""
    backend = Backend(echo)
    first, added = free_port(), free_port()
    confdir = Path(shared_dir())
    os.chmod(confdir, 0o755)
    conf = confdir / "kavrik.json"
    write_config(conf, {"user": "nobody", "tunnels": [plain_tunnel(first, backend.port)]})
    os.chmod(conf, 0o644)
    # Started from elsewhere with a relative name: the daemon has the absolute one.
    launch = launches(["--config", "kavrik.json", "--mono", "--show-pid"], cwd=str(confdir),
                      env=env_with(TMPDIR=shared_dir()))
    assert launch.launcher_exit() == 0
    launch.started()
    pid = launch.pid_from_banner()

    write_config(conf, {"user": "nobody", "tunnels": [plain_tunnel(first, backend.port),
                                                      plain_tunnel(added, backend.port)]})
    os.kill(pid, signal.SIGHUP)
    launch.until(lambda: b"SUCCESS: Configuration reloaded.\n" in launch.err, "the reload")
    assert echo_through(added) == echo_through(first) == b"served"

    os.chmod(conf, 0o600)
    os.kill(pid, signal.SIGHUP)
    launch.until(lambda: b"SUCCESS: Certificates reloaded.\n" in launch.err, "the fallback")
    assert (f"WARNING: Failed to reload configuration file: {conf}.\n".encode() in launch.err)
    assert b"permission denied" in launch.err.lower()
    assert launch.err.count(b"SUCCESS: Configuration reloaded.\n") == 1
    assert echo_through(added) == b"served"
    launch.stop()
