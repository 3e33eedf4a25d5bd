"""kavrik-check, the configuration test: its command line, a valid configuration, every class of
failure with the start's own messages and exit codes (compared with what the foreground mode
says of the same file), the pass-phrase prompt on a terminal, a check beside the running daemon
that holds the ports and files it names, and, as root, the files the daemon's user could not
open."""
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN, Terminal, copy_keys, free_port, write_config

CHECK = os.path.abspath(os.environ.get("KAVRIK_CHECK_BIN") or
                        os.path.join(os.path.dirname(BIN), "kavrik-check"))
VALID = "SUCCESS: Configuration is valid.\n"
LOAD_FAILED = "ABORTED: Failed read certiticate or private key files.\n"
WRONG = "x509: decryption password incorrect"
RIGHT = "right phrase"
LISTING = ("Usage of {prog}:\n"
           "  -config string\n    \tSpecify a configuration file.\n"
           "  -help\n    \tDisplay the usage.\n"
           "  -mono\n    \tDisable to colorize the output.\n")


def check(args, cwd=None, env=None, input=None):
    stdin = None if input is not None else subprocess.DEVNULL
    return subprocess.run([CHECK, *args], cwd=cwd, env=env, input=input, stdin=stdin,
                          capture_output=True, timeout=60)


def check_mono(cfg, **kw):
    return check(["--mono", "--config", cfg], **kw)


def foreground(cfg, input=None):
    stdin = None if input is not None else subprocess.DEVNULL
    return subprocess.run([BIN, "--mono", "--foreground", "--config", cfg], input=input,
                          stdin=stdin, capture_output=True, timeout=60)


def warn(text, error=None):
    line = "WARNING: " + text + "\n"
    if error is not None:
        line += "         Error: " + error + ".\n"
    return line


def abort(text, error=None):
    return warn(text, error).replace("WARNING: ", "ABORTED: ", 1)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A key, its certificate and the same key encrypted with RIGHT, in a directory whose
    path holds a space."""
    d = str(tmp_path_factory.mktemp("check pki"))
    copy_keys(d, {"key.pem": "rsa.pem", "enc.pem": "rsa_aes128_right.pem"})
    openssl("req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=localhost", "-days", "2",
            "-out", "cert.pem", cwd=d)
    return d


def tls_tunnel(pki, port, key="key.pem", phrase="", listen=None, connect=None):
    lt = {"address": "127.0.0.1", "port": port,
          "certs": [{"cert": f"{pki}/cert.pem", "key": f"{pki}/{key}", "passphrase": phrase}]}
    lt.update(listen or {})
    ct = {"address": "127.0.0.1", "port": 9}
    ct.update(connect or {})
    return {"listen": lt, "connect": ct}


def name(port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:9>"


# The command line: its own usage line, and the parser's messages and listing for the rest.
@pytest.mark.parametrize("args,code,out,err", [
    (["--help"], 0, "Usage: {prog} [--config FILE] [--mono]\n", ""),
    (["-help=true", "--config", "nowhere.json"], 0, "Usage: {prog} [--config FILE] [--mono]\n",
     ""),
    (["-h"], 0, "", LISTING),
    (["--bogus"], 2, "", "flag provided but not defined: -bogus\n" + LISTING),
    # kavrik's modes are not kavrik-check's options.
    (["--foreground"], 2, "", "flag provided but not defined: -foreground\n" + LISTING),
    (["---mono"], 2, "", "bad flag syntax: ---mono\n" + LISTING),
    (["--config"], 2, "", "flag needs an argument: -config\n" + LISTING),
    (["--mono=yes"], 2, "", 'invalid boolean value "yes" for -mono: parse error\n' + LISTING),
    # A file name without --config is refused, not passed over for the search.
    (["site.json"], 2, "", "unexpected argument: site.json\n" + LISTING),
    (["--mono", "--", "site.json"], 2, "", "unexpected argument: site.json\n" + LISTING),
    (["--config", "a.json", "b.json", "--mono"], 2, "", "unexpected argument: b.json\n" + LISTING),
])
def test_command_line(args, code, out, err):
    r = check(args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == \
        (code, out.format(prog=CHECK), err.format(prog=CHECK))


def test_valid_configuration_with_every_extension_key(pki, tmp_path):
    """Both sides in TLS and every operations key: valid, said once on standard error, in
    colour unless --mono; nothing on standard output, and no log or PID file made."""
    port = free_port()
    t = tls_tunnel(pki, port,
                   listen={"client-auth": "required", "ca": [f"{pki}/cert.pem"],
                           "custom": "minVersion:tls1.2;NextProtos:h2,http/1.1",
                           "handshake-timeout": 5, "max-connections": 10},
                   connect={"tls": True, "server-name": "localhost", "ca": [f"{pki}/cert.pem"],
                            "certs": [{"cert": f"{pki}/cert.pem", "key": f"{pki}/key.pem"}],
                            "custom": "maxVersion:tls1.3", "proxy-protocol": "v2",
                            "timeout": 3})
    t["idle-timeout"] = 60
    cfg = write_config(tmp_path / "kavrik.json", {
        "tunnels": [t], "log": "connections.log", "pid-file": "kavrik.pid", "drain-timeout": 5,
        "metrics": {"address": "127.0.0.1", "port": free_port()}})
    r = check_mono(cfg)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (0, b"", VALID)
    r = check(["--config", cfg])
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == (b"\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mConfiguration is valid."
                        b"\x1b[0m\n")
    assert sorted(os.listdir(tmp_path)) == ["kavrik.json"]


def test_no_tunnels_is_valid(tmp_path):
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": []})
    r = check_mono(cfg)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (
        0, b"", "WARNING: No tunnels are configured.\n" + VALID)


def test_warnings_are_the_readers_and_do_not_fail_the_check(tmp_path):
    """What kavrik warns about after reading a file (here a misspelt "listen", which leaves a
    listener on port 0) comes first, exactly as kavrik prints it, and the check still
    passes."""
    cfg = write_config(tmp_path / "kavrik.json",
                       {"tunnels": [{"listne": {"port": 443}, "connect": {"port": 80}}]})
    r = check_mono(cfg)
    warnings = (f'WARNING: Unknown configuration key "tunnels[0].listne" in {cfg}.\n'
                "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n")
    assert (r.returncode, r.stderr.decode()) == (0, warnings + VALID)
    shown = subprocess.run([BIN, "--showcfg", "--mono", "--config", cfg], capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=30)
    assert shown.stderr.decode() == warnings


def test_the_search_without_config(tmp_path):
    # The first place of the search is the home directory.
    home = tmp_path / "home dir"
    home.mkdir()
    cfg = write_config(home / "kavrik.json", {"tunnels": [], "bogus": 1})
    r = check(["--mono"], env=dict(os.environ, HOME=str(home)))
    assert (r.returncode, r.stderr.decode()) == \
        (0, f'WARNING: Unknown configuration key "bogus" in {cfg}.\n'
            "WARNING: No tunnels are configured.\n" + VALID)


def failure_cases(pki, tmp_path):
    """(id, configuration text or record, exit code, expected standard error); {cfg} is the
    configuration's path."""
    p = free_port()
    missing = str(tmp_path / "missing.pem")
    enc = f"{pki}/enc.pem"
    return [
        ("syntax", '{\n  "tunnels": []\n  "user": ""\n}\n', 3,
         abort("Failed to read configuration file: {cfg}.",
               'Invalid quotatine mark (") in line 3 of file {cfg}')),
        ("decode", {"tunnels": [{"listen": {"port": "443"}}]}, 3,
         abort("Failed to read configuration file: {cfg}.",
               'json: cannot decode string into field "tunnels[0].listen.port" of type 32-bit '
               'integer')),
        ("missing cert", {"tunnels": [tls_tunnel(pki, p, listen={
            "certs": [{"cert": missing, "key": f"{pki}/key.pem"}]})]}, 2,
         warn(f"Failed to read server certificate file: {missing}.",
              f"open {missing}: No such file or directory") +
         warn(f"Failed to load server certificate: {missing}.",
              "tls: failed to find any PEM data in certificate input") + LOAD_FAILED),
        # Without a terminal (here an empty pipe) each prompt meets the end of the input.
        ("pass phrase", {"tunnels": [tls_tunnel(pki, p, key="enc.pem", phrase="wrong")]}, 2,
         f"Enter {enc} pass phrase: \n" * 2 +
         warn(f"No pass phrase could be read for {enc}: standard input is not a terminal.") +
         warn(f"Failed to load server certificate: {pki}/cert.pem.", WRONG) + LOAD_FAILED),
        ("listen custom", {"tunnels": [tls_tunnel(pki, p, listen={"custom": "minVersion:tls1.4"})]},
         2, abort(f"Tunnel {name(p)} listen settings is invalid.",
                  'Invalid custom setting: "minVersion: tls1.4"')),
        ("connect custom", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": p},
                                         "connect": {"address": "127.0.0.1", "port": 9,
                                                     "tls": True, "custom": "Bogus:1"}}]},
         2, abort(f"Tunnel {name(p)} connect settings is invalid.",
                  'Unknown custom setting: "bogus"')),
        ("proxy protocol", {"tunnels": [{"listen": {"address": "127.0.0.1", "port": p},
                                         "connect": {"address": "127.0.0.1", "port": 9,
                                                     "proxy-protocol": "v3"}}]},
         2, abort(f"Tunnel {name(p)} connect settings is invalid.",
                  'invalid proxy protocol version "v3" (v1 or v2)')),
        # Checked before any tunnel starts, so before the second tunnel's bind could fail.
        ("server name", {"tunnels": [tls_tunnel(pki, p, listen={"server-names": ["a.test"]}),
                                     tls_tunnel(pki, p, listen={"server-names": ["a..test"]})]},
         2, abort(f"Tunnel {name(p)} listen settings is invalid.",
                  'server name "a..test" is invalid: it has an empty label')),
        ("shared endpoint", {"tunnels": [
            tls_tunnel(pki, p, listen={"server-names": ["*.A.test", "b.test"]}),
            tls_tunnel(pki, p, listen={"max-connections": 3}),
            tls_tunnel(pki, p, listen={"server-names": ["*.a.test."]})]},
         2, abort(f"Tunnel {name(p)} listen settings is invalid.",
                  "max-connections differs from tunnel 0's: the tunnels sharing a listen "
                  "endpoint must agree on it")),
        ("unknown user", {"user": "kavrik-e2e-nouser", "tunnels": []}, 4,
         "WARNING: No tunnels are configured.\n" +
         abort("Failed to get user kavrik-e2e-nouser information.",
               "user: unknown user kavrik-e2e-nouser")),
    ]


FAILURE_IDS = ["syntax", "decode", "missing cert", "pass phrase", "listen custom",
               "connect custom", "proxy protocol", "server name", "shared endpoint",
               "unknown user"]


@pytest.mark.parametrize("case", FAILURE_IDS)
def test_each_failure_is_the_starts_own(case, pki, tmp_path):
    """Each class of failure gives the messages and the exit code of the start, and the
    foreground mode says the same of the same file (but for its success line, which its
    tunnel tasks may abort after)."""
    cid, text, code, expected = next(c for c in failure_cases(pki, tmp_path) if c[0] == case)
    cfg = write_config(tmp_path / "kavrik.json", text)
    r = check_mono(cfg, input=b"")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (code, b"", expected.format(cfg=cfg))
    fg = foreground(cfg, input=b"")
    assert fg.returncode == code
    assert fg.stderr.replace(b"SUCCESS: Start successfully.\n", b"") == r.stderr


def test_every_tunnel_is_checked(pki, tmp_path):
    good, bad = free_port(), free_port()
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [
        tls_tunnel(pki, good), tls_tunnel(pki, bad, listen={"custom": "CurvePreferences:p999"})]})
    r = check_mono(cfg)
    assert r.returncode == 2
    assert r.stderr.decode() == abort(f"Tunnel {name(bad)} listen settings is invalid.",
                                      'Invalid custom setting: "CurvePreferences: p999"')


def test_check_beside_the_running_daemon(daemons, pki, tmp_path):
    """The check binds nothing and writes nothing: the ports, the connection log and the PID
    file of the daemon that runs the same configuration stay the daemon's."""
    port, metrics = free_port(), free_port()
    cfg = write_config(tmp_path / "kavrik.json", {
        "tunnels": [tls_tunnel(pki, port)], "log": "connections.log", "pid-file": "kavrik.pid",
        "metrics": {"address": "127.0.0.1", "port": metrics}})
    d = daemons(["--mono", "--foreground", "--config", cfg])
    d.wait_for("SUCCESS: Start successfully.\n")
    pid_file = tmp_path / "kavrik.pid"
    log = tmp_path / "connections.log"
    before = (pid_file.read_text(), os.stat(log).st_size, os.stat(log).st_mtime_ns)
    assert before[0] == f"{d.proc.pid}\n"
    r = check_mono(cfg)
    assert (r.returncode, r.stderr.decode()) == (0, VALID)
    assert (pid_file.read_text(), os.stat(log).st_size, os.stat(log).st_mtime_ns) == before
    assert d.proc.poll() is None
    assert d.stop() == 0


@pytest.mark.parametrize("answers,code,tail", [
    ([RIGHT], 0, VALID),
    (["wrong", "still wrong"], 2,
     warn("Failed to load server certificate: {pki}/cert.pem.", WRONG) + LOAD_FAILED),
])
def test_pass_phrase_prompt_on_a_terminal(answers, code, tail, pki, tmp_path):
    """An encrypted key without its pass phrase in the file is asked for on the terminal, as
    the start asks: the right answer passes the check, two wrong ones fail it."""
    key = f"{pki}/enc.pem"
    cfg = write_config(tmp_path / "kavrik.json", {"tunnels": [tls_tunnel(pki, free_port(),
                                                                         key="enc.pem")]})
    t = Terminal([CHECK, "--mono", "--config", cfg])
    try:
        prompt = f"Enter {key} pass phrase: "
        for n, answer in enumerate(answers):
            t.wait_for_prompt(f"{prompt}\n" * n + prompt)
            t.type(answer + "\n")
        out = t.finish()
        assert (t.proc.returncode, out) == (code, b"")
        assert t.err.decode() == f"{prompt}\n" * len(answers) + tail.format(pki=pki)
    finally:
        t.close()


# As root, for a daemon that runs as nobody: the files it would open are tried as nobody.
NOBODY = pwd.getpwnam("nobody")


@pytest.fixture
def shared(tmp_path):
    """A directory under /tmp that every user can enter (pytest's own are private to root),
    its name with a space, holding the certificate and key readable by everyone."""
    if os.geteuid() != 0:
        pytest.skip("trying files as the daemon's user needs root")
    d = tempfile.mkdtemp(prefix="kavrik e2e check ", dir="/tmp")
    os.chmod(d, 0o755)
    copy_keys(d, {"key.pem": "rsa.pem"})
    openssl("req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=localhost", "-days", "2",
            "-out", "cert.pem", cwd=d)
    for f in ("key.pem", "cert.pem"):
        os.chmod(os.path.join(d, f), 0o644)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def private_dir(parent, name):
    """A directory that only root may write to."""
    d = os.path.join(parent, name)
    os.mkdir(d)
    os.chmod(d, 0o755)
    return d


def denied(path):
    return f"open {path}: Permission denied"


def access_cases(d):
    """(id, changes to make, configuration changes, expected warnings); the tunnel serves
    {d}/cert.pem and {d}/key.pem."""
    key, cert = f"{d}/key.pem", f"{d}/cert.pem"
    logs, run = f"{d}/logs", f"{d}/run"
    return {
        "readable": (lambda: None, {}, ""),
        # The key is the group's, and nobody's primary group is in the daemon's identity.
        "group key": (lambda: (os.chown(key, 0, NOBODY.pw_gid), os.chmod(key, 0o640)), {}, ""),
        "private key": (lambda: os.chmod(key, 0o600), {},
                        warn(f"User nobody cannot read {key} at a reload.", denied(key))),
        # Each file is tried once, however often the configuration names it.
        "private ca": (lambda: os.chmod(cert, 0o600), {"ca": [cert, cert]},
                       warn(f"User nobody cannot read {cert} at a reload.", denied(cert))),
        "log dir": (lambda: private_dir(d, "logs"), {"log": f"{logs}/c.log"},
                    warn(f"User nobody cannot open connection log: {logs}/c.log.",
                         denied(f"{logs}/c.log"))),
        "log file": (lambda: (os.chmod(d, 0o1777), open(f"{d}/c.log", "w").close()),
                     {"log": f"{d}/c.log"},
                     warn(f"User nobody cannot open connection log: {d}/c.log.",
                          denied(f"{d}/c.log"))),
        "log made": (lambda: os.chmod(d, 0o1777), {"log": f"{d}/c.log"}, ""),
        "pid dir": (lambda: private_dir(d, "run"), {"pid-file": f"{run}/kavrik.pid"},
                    warn(f"User nobody cannot write PID file: {run}/kavrik.pid.",
                         denied(f"{run}/kavrik.pid"))),
    }


def test_a_configuration_file_the_daemons_user_cannot_read(shared):
    """A reload reads the configuration file itself as the daemon's user."""
    cfg = write_config(os.path.join(shared, "kavrik.json"),
                       {"user": "nobody", "tunnels": [tls_tunnel(shared, free_port())]})
    os.chmod(cfg, 0o600)
    r = check_mono(cfg)
    assert (r.returncode, r.stderr.decode()) == \
        (2, warn(f"User nobody cannot read {cfg} at a reload.", denied(cfg)) +
         abort("Some files are not accessible to user nobody."))


@pytest.mark.parametrize("case", ["readable", "group key", "private key", "private ca",
                                  "log dir", "log file", "log made", "pid dir"])
def test_files_the_daemons_user_could_not_open(case, shared):
    prepare, keys, warnings = access_cases(shared)[case]
    prepare()
    before = sorted(os.listdir(shared))
    t = tls_tunnel(shared, free_port())
    top = {k: v for k, v in keys.items() if k != "ca"}
    if "ca" in keys:
        t["listen"]["ca"] = keys["ca"]
    cfg = write_config(os.path.join(shared, "kavrik.json"), {"user": "nobody", "tunnels": [t],
                                                            **top})
    r = check_mono(cfg)
    if warnings:
        assert (r.returncode, r.stderr.decode()) == \
            (2, warnings + abort("Some files are not accessible to user nobody."))
    else:
        assert (r.returncode, r.stderr.decode()) == (0, VALID)
    # Nothing was made or changed: the log and PID file stay unmade.
    assert sorted(os.listdir(shared)) == sorted(before + ["kavrik.json"])
    # Root itself reads them all: without another user there is nothing more to try.
    no_user = write_config(os.path.join(shared, "root.json"), {"tunnels": [t], **top})
    r = check_mono(no_user)
    assert (r.returncode, r.stderr.decode()) == (0, VALID)
