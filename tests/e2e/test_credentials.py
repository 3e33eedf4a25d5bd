"""Loading of certificate, key and CA files in the foreground mode: the status lines and exit
codes of every failure, the pass-phrase prompt through a pipe and through a terminal, and the
resolution of relative names. The keys are committed; certificates are made from them by the
openssl command line."""
import errno
import json
import os
import resource
import signal
import socket
import subprocess
import termios

import pytest

from conftest import BIN, Terminal, copy_keys

BANNER = b"\nKavrik (version 1.1, build 6137)\n"
WRONG = "x509: decryption password incorrect"
RIGHT = "right phrase"
CIPHERS = ["des", "des3", "aes128", "aes192", "aes256"]
FAILED = "ABORTED: Failed read certiticate or private key files.\n"
LOADER_TEXTS = ("WARNING:", "Failed read certiticate", "pass phrase: ")


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def bad_padding(path, phrase, cwd):
    """Whether openssl itself finds bad padding when opening the key with phrase: a wrong
    pass phrase gives a well-padded plaintext for about one key in 256."""
    r = subprocess.run(["openssl", "rsa", "-provider", "legacy", "-provider", "default",
                        "-in", path, "-noout", "-passin", "pass:" + phrase],
                       cwd=cwd, capture_output=True)
    return r.returncode != 0 and b"unpadblock" in r.stderr


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("pki"))
    copy_keys(d, {"key.pem": "rsa.pem", "other.pem": "rsa_other.pem",
                  "ec_params_first.pem": "ec_params_first.pem", "ec.pem": "ec_sec1.pem",
                  "pkcs8_enc.pem": "rsa_p8enc_right.pem", "dsa.pem": "dsa.pem",
                  "dsa_aes128.pem": "dsa_aes128_right.pem",
                  **{f"key_{c}.pem": f"rsa_{c}_right.pem" for c in CIPHERS}})
    for c in CIPHERS:
        name = f"key_{c}.pem"
        assert all(bad_padding(name, p, d) for p in ("wrong", "", "still wrong")), \
            f"{name}: a wrong pass phrase must fail on the padding; see tests/fixtures/make-keys.sh"
    run = lambda *a: openssl(*a, cwd=d)  # noqa: E731
    run("req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=kavrik", "-days", "2",
        "-out", "cert.pem")
    run("req", "-x509", "-new", "-key", "ec.pem", "-subj", "/CN=ec", "-days", "2",
        "-out", "ec_cert.pem")
    with open(os.path.join(d, "no_certs.pem"), "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
    with open(os.path.join(d, "key.pem")) as f:
        whole = f.read()
    with open(os.path.join(d, "truncated.pem"), "w") as f:
        f.write(whole[:len(whole) // 2])
    with open(os.path.join(d, "bad_base64.pem"), "w") as f:
        f.write(whole.replace("\n", "!\n", 3))
    with open(os.path.join(d, "huge.pem"), "wb") as f:
        f.truncate(17 << 20)
    os.mkfifo(os.path.join(d, "fifo.pem"))
    os.mkdir(os.path.join(d, "dir.pem"))
    return d


@pytest.fixture
def busy_port():
    """A port held by a listener of the test, so that a tunnel whose credentials load cannot
    listen and the engine gives up at once instead of running."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    yield s.getsockname()[1]
    s.close()


def tunnel(port, certs=None, ca=None, auth="", connect=None):
    listen = {"address": "127.0.0.1", "port": port}
    if certs is not None:
        listen["certs"] = certs
    if ca is not None:
        listen["ca"] = ca
    listen["client-auth"] = auth
    return {"listen": listen,
            "connect": connect or {"address": "127.0.0.1", "port": 9, "tls": False}}


def entry(cert, key, phrase=""):
    return {"cert": cert, "key": key, "passphrase": phrase}


def name(port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:9>"


def write_cfg(path, tunnels):
    with open(path, "w") as f:
        json.dump({"tunnels": tunnels}, f, indent=2)
    return str(path)


def foreground(cfg, cwd=None, stdin=subprocess.DEVNULL, input=None):
    args = [BIN, "--mono", "--foreground", "--config", cfg]
    if input is not None:
        return subprocess.run(args, cwd=cwd, input=input, capture_output=True, timeout=60)
    return subprocess.run(args, cwd=cwd, stdin=stdin, capture_output=True, timeout=60)


def warn(text, error=None):
    line = "WARNING: " + text + "\n"
    if error is not None:
        line += "         Error: " + error + ".\n"
    return line


def prompt(key):
    return f"Enter {key} pass phrase: \n"


def assert_failed(r, expected):
    assert r.returncode == 2, r.stderr
    assert r.stdout == BANNER + b"\n\n"
    assert r.stderr.decode() == expected + FAILED


def assert_loaded(r, prompts=0, config_warnings=""):
    """The credentials loaded: whatever the engine then did, the loader said nothing but its
    prompts, and did not abort. config_warnings come first, before loading starts."""
    err = r.stderr.decode()
    assert r.returncode != 2, err
    assert err.startswith(config_warnings), err
    err = err[len(config_warnings):]
    assert err.count("pass phrase: ") == prompts, err
    # Everything before the engine's first line is the loader's. The engine's tunnel tasks run
    # beside its success line, so a tunnel that cannot listen may speak before it, or abort
    # before it is printed.
    engine = [err.find(m) for m in ("SUCCESS: Start successfully.\n",
                                     "WARNING: Failed to start tunnel: ") if m in err]
    assert engine, err
    loader = err[:min(engine)].replace("pass phrase: \n", "")
    assert "WARNING:" not in loader and "Failed read" not in loader, err


# ---- keys and pass phrases -----------------------------------------------------------------

@pytest.mark.parametrize("key", ["key.pem", "ec.pem"])
def test_plain_keys_load_without_prompt(pki, tmp_path, busy_port, key):
    cert = "cert.pem" if key == "key.pem" else "ec_cert.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(busy_port, [entry(f"{pki}/{cert}", f"{pki}/{key}")])])
    assert_loaded(foreground(cfg, input=b""))


@pytest.mark.parametrize("cipher", CIPHERS)
def test_encrypted_key_prompts_only_when_the_phrase_does_not_open_it(pki, tmp_path, busy_port,
                                                                       cipher):
    key = f"{pki}/key_{cipher}.pem"
    cert = f"{pki}/cert.pem"
    # The configured phrase opens it: no prompt.
    cfg = write_cfg(tmp_path / "a.json", [tunnel(busy_port, [entry(cert, key, RIGHT)])])
    assert_loaded(foreground(cfg, input=b""))
    # A wrong one: one prompt, whose answer opens it.
    cfg = write_cfg(tmp_path / "b.json", [tunnel(busy_port, [entry(cert, key, "wrong")])])
    r = foreground(cfg, input=f"  {RIGHT} \n".encode())
    assert_loaded(r, prompts=1)
    assert r.stderr.decode().startswith(prompt(key))
    # An empty one and a wrong answer: the second answer, sent in the same write, opens it.
    cfg = write_cfg(tmp_path / "c.json", [tunnel(busy_port, [entry(cert, key, "")])])
    assert_loaded(foreground(cfg, input=f"still wrong\n{RIGHT}\n".encode()), prompts=2)


def test_over_long_answer_is_one_failed_attempt(pki, tmp_path, busy_port):
    # An answer over the 64 KiB line cap fails as a whole; the next prompt gets the next line,
    # not the rest of the long one.
    key = f"{pki}/key_aes128.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(busy_port, [entry(f"{pki}/cert.pem", key, "x")])])
    r = foreground(cfg, input=b"w" * (100 << 10) + f"\n{RIGHT}\n".encode())
    assert_loaded(r, prompts=2)


def test_three_wrong_phrases_fail_after_two_prompts(pki, tmp_path):
    key = f"{pki}/key_aes256.pem"
    cfg = write_cfg(tmp_path / "c.json",
                    [tunnel(4430, [entry(f"{pki}/cert.pem", "  " + key, "wrong")])])
    r = foreground(cfg, input=f"\nstill wrong\n{RIGHT}\n".encode())
    # The key name in the prompt is the one configured, blanks and all.
    assert_failed(r, prompt("  " + key) * 2 +
                  warn(f"Failed to load server certificate: {pki}/cert.pem.", WRONG))


def test_warnings_and_prompts_in_the_order_they_arise(pki, tmp_path):
    """Two bad entries around an encrypted key: each entry's warnings come as it is loaded,
    the prompt between them, and the abort last."""
    missing = str(tmp_path / "missing.pem")
    cert = f"{pki}/cert.pem"
    key = f"{pki}/key_aes128.pem"
    cfg = write_cfg(tmp_path / "c.json",
                    [tunnel(4430, [entry("missing.pem", f"{pki}/key.pem"),
                                   entry(cert, key, "wrong"),
                                   entry(cert, "")])])
    r = foreground(cfg, input=f"{RIGHT}\n".encode())
    assert_failed(r,
                  warn(f"Failed to read server certificate file: {missing}.",
                       f"open {missing}: No such file or directory") +
                  warn("Failed to load server certificate: missing.pem.",
                       "tls: failed to find any PEM data in certificate input") +
                  prompt(key) +
                  warn(f"The server private file is required: 0:{name(4430)} - 2.") +
                  warn(f"Failed to load server certificate: {cert}.",
                       "tls: failed to find any PEM data in key input"))


def none_read(key):
    return warn(f"No pass phrase could be read for {key}: standard input is not a terminal.")


@pytest.mark.parametrize("stdin", ["pipe", "null", "one wrong line"])
def test_standard_input_at_its_end(pki, tmp_path, stdin):
    """Standard input that ends, and the prompts with it. When it is no terminal and nothing
    could be read from it, that is said before the failure, which then is not the pass
    phrase's; a pass phrase read, and wrong, leaves the failure alone."""
    key = f"{pki}/key_des3.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(4430, [entry(f"{pki}/cert.pem", key)])])
    failed = warn(f"Failed to load server certificate: {pki}/cert.pem.", WRONG)
    if stdin == "pipe":
        r = foreground(cfg, input=b"")
        assert_failed(r, prompt(key) * 2 + none_read(key) + failed)
    elif stdin == "one wrong line":
        # A pass phrase was read, and it is wrong: the failure says all there is.
        r = foreground(cfg, input=b"wrong\n")
        assert_failed(r, prompt(key) * 2 + failed)
    else:
        # The null device is a character device: the terminal commands run (and complain on
        # the shared standard error), and the read ends at once.
        r = foreground(cfg, stdin=subprocess.DEVNULL)
        assert r.returncode == 2
        err = r.stderr.decode()
        assert err.count(f"Enter {key} pass phrase: ") == 2
        assert err.endswith(none_read(key) + failed + FAILED)


@pytest.mark.parametrize("key,phrase,error", [
    ("pkcs8_enc.pem", RIGHT, "tls: failed to parse private key: encrypted PKCS #8 keys are not "
                             'supported; convert the key with "openssl pkey -in KEY -traditional '
                             '-aes256 -out NEW-KEY" (RSA or ECDSA) or "openssl pkey -in KEY -out '
                             'NEW-KEY" (unencrypted)'),
    # Opened with the right phrase, then refused for its kind: no pass-phrase matter.
    ("dsa_aes128.pem", RIGHT, "tls: failed to parse private key"),
    ("ec_params_first.pem", "", 'tls: failed to find PEM block with type ending in "PRIVATE KEY" '
                                "in key input after skipping PEM blocks of the following types: "
                                "[EC PARAMETERS]"),
    ("other.pem", "", "tls: private key does not match public key"),
    ("cert.pem", "", "tls: found a certificate rather than a key in the PEM for the private key"),
    ("truncated.pem", "", "tls: failed to find any PEM data in key input"),
    ("bad_base64.pem", "", "tls: failed to find any PEM data in key input"),
])
def test_keys_that_do_not_pair_fail_without_prompt(pki, tmp_path, key, phrase, error):
    cert = "ec_cert.pem" if key == "ec_params_first.pem" else "cert.pem"
    cfg = write_cfg(tmp_path / "c.json",
                    [tunnel(4430, [entry(f"{pki}/{cert}", f"{pki}/{key}", phrase)])])
    r = foreground(cfg, input=f"{RIGHT}\n".encode())
    assert_failed(r, warn(f"Failed to load server certificate: {pki}/{cert}.", error))


def test_pass_phrases_never_show(pki, tmp_path):
    cfg = write_cfg(tmp_path / "c.json",
                    [tunnel(4430, [entry(f"{pki}/cert.pem", f"{pki}/key_aes128.pem", "conf-Xq7")])])
    r = foreground(cfg, input=b"typed-Zk9\ntyped-Wm3\n")
    assert r.returncode == 2
    for secret in (b"conf-Xq7", b"typed-Zk9", b"typed-Wm3"):
        assert secret not in r.stderr and secret not in r.stdout


# ---- files ---------------------------------------------------------------------------------

def test_read_failures_and_the_empty_names(pki, tmp_path):
    p = 4430
    missing = f"{pki}/missing.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(p, [
        entry(f"{pki}/dir.pem", f"{pki}/fifo.pem"),
        entry(" ", missing),
    ])])
    r = foreground(cfg)
    assert_failed(r, "".join([
        warn(f"Failed to read server certificate file: {pki}/dir.pem.",
             f"read {pki}/dir.pem: {os.strerror(errno.EISDIR)}"),
        warn(f"Failed to read server private key file: {pki}/fifo.pem.",
             f"read {pki}/fifo.pem: not a regular file"),
        warn(f"Failed to load server certificate: {pki}/dir.pem.",
             "tls: failed to find any PEM data in certificate input"),
        warn(f"The server certificate file is required: 0:{name(p)} - 1."),
        warn(f"Failed to read server private key file: {missing}.",
             f"open {missing}: {os.strerror(errno.ENOENT)}"),
        warn("Failed to load server certificate:  .",
             "tls: failed to find any PEM data in certificate input"),
    ]))


def test_ca_files(pki, tmp_path, busy_port):
    p = busy_port
    good = [tunnel(p, [entry(f"{pki}/cert.pem", f"{pki}/key.pem")], ca=[f"{pki}/cert.pem"],
                   auth=" Required ")]
    assert_loaded(foreground(write_cfg(tmp_path / "good.json", good)))
    # A listener without certificates still has its CA files read.
    cfg = write_cfg(tmp_path / "c.json",
                    [tunnel(p, ca=[f"{pki}/no_certs.pem", f"{pki}/key.pem", f"{pki}/nope.pem",
                                   f"{pki}/cert.pem", f"{pki}/huge.pem", f"{pki}/fifo.pem"])])
    assert_failed(foreground(cfg), "".join([
        warn("Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored."),
        warn(f"Falied to load CA certificate file: {pki}/no_certs.pem."),
        warn(f"Falied to load CA certificate file: {pki}/key.pem."),
        warn(f"Failed to read CA certificate file: {pki}/nope.pem.",
             f"open {pki}/nope.pem: {os.strerror(errno.ENOENT)}"),
        warn(f"Failed to read CA certificate file: {pki}/huge.pem.",
             f"read {pki}/huge.pem: file too large"),
        warn(f"Failed to read CA certificate file: {pki}/fifo.pem.",
             f"read {pki}/fifo.pem: not a regular file"),
    ]))


@pytest.mark.parametrize("auth,fails", [(" Required ", True), ("ANY", True), ("optional", True),
                                        ("Request", False), ("", False)])
def test_client_auth_needs_a_ca_list(pki, tmp_path, busy_port, auth, fails):
    cfg = write_cfg(tmp_path / "c.json", [
        tunnel(busy_port, [entry(f"{pki}/cert.pem", f"{pki}/key.pem")], ca=[], auth=auth)])
    r = foreground(cfg)
    if fails:
        assert_failed(r, warn("The CA certificate is required to validate client certificates: "
                              f"0:{name(busy_port)}."))
    else:
        assert_loaded(r)


def test_connect_side_only_with_tls(pki, tmp_path, busy_port):
    broken = {"address": "127.0.0.1", "port": 9, "tls": False,
              "certs": [entry("", "/nonexistent/key.pem")], "ca": ["/nonexistent/ca.pem"]}
    assert_loaded(foreground(write_cfg(tmp_path / "a.json", [tunnel(busy_port, connect=broken)])),
                  config_warnings=warn("Tunnel 0 speaks plain TCP on its connect side: its TLS "
                                       "settings are ignored."))
    broken["tls"] = True
    r = foreground(write_cfg(tmp_path / "b.json", [tunnel(busy_port, connect=broken)]))
    assert_failed(r, "".join([
        warn(f"The client certificate file is required: 0:{name(busy_port)} - 0."),
        warn("Failed to read client private key file: /nonexistent/key.pem.",
             f"open /nonexistent/key.pem: {os.strerror(errno.ENOENT)}"),
        warn("Failed to load client certificate: .",
             "tls: failed to find any PEM data in certificate input"),
        warn("Failed to read CA certificate file: /nonexistent/ca.pem.",
             f"open /nonexistent/ca.pem: {os.strerror(errno.ENOENT)}"),
    ]))


def test_the_first_failing_tunnel_ends_the_run(pki, tmp_path, busy_port):
    ok = tunnel(busy_port, [entry(f"{pki}/cert.pem", f"{pki}/key.pem")])
    bad = lambda port: tunnel(port, [entry("", f"{pki}/key.pem")])  # noqa: E731
    r = foreground(write_cfg(tmp_path / "c.json", [ok, bad(4431), bad(4432)]))
    assert_failed(r, warn(f"The server certificate file is required: 1:{name(4431)} - 0.") +
                  warn("Failed to load server certificate: .",
                       "tls: failed to find any PEM data in certificate input"))


@pytest.mark.parametrize("absolute", [False, True])
def test_relative_names_follow_the_configuration_directory(pki, tmp_path, busy_port, absolute):
    base = os.path.realpath(tmp_path)
    os.makedirs(os.path.join(base, "etc", "certs"))
    for f in ("cert.pem", "key.pem"):
        os.symlink(os.path.join(pki, f), os.path.join(base, "etc", "certs", f))
    cfg_name = "etc/c.json"
    cfg = os.path.join(base, cfg_name) if absolute else cfg_name
    good = [tunnel(busy_port, [entry(" certs/./cert.pem\t", "../etc/certs/key.pem")])]
    write_cfg(os.path.join(base, cfg_name), good)
    assert_loaded(foreground(cfg, cwd=base))
    # The resolved path shows in the read failure: joined and cleaned, relative to the working
    # directory when the configuration path is; an absolute name is only trimmed.
    write_cfg(os.path.join(base, cfg_name),
              [tunnel(4430, [entry("certs//../missing.pem", f" {base}/etc//none.pem ")])])
    resolved = os.path.join(base, "etc/missing.pem") if absolute else "etc/missing.pem"
    r = foreground(cfg, cwd=base)
    assert_failed(r, "".join([
        warn(f"Failed to read server certificate file: {resolved}.",
             f"open {resolved}: {os.strerror(errno.ENOENT)}"),
        warn(f"Failed to read server private key file: {base}/etc//none.pem.",
             f"open {base}/etc//none.pem: {os.strerror(errno.ENOENT)}"),
        warn("Failed to load server certificate: certs//../missing.pem.",
             "tls: failed to find any PEM data in certificate input"),
    ]))


def test_bare_configuration_name_resolves_against_the_working_directory(pki, tmp_path):
    base = os.path.realpath(tmp_path)
    write_cfg(os.path.join(base, "c.json"), [tunnel(4430, [entry("a.pem", "b.pem")])])
    r = foreground("c.json", cwd=base)
    assert r.returncode == 2
    assert f"Failed to read server certificate file: a.pem.\n         Error: open a.pem:" in \
        r.stderr.decode()


# ---- the prompt on a terminal --------------------------------------------------------------

def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT would leave one behind
    # A runner started in the background of a shell passes SIGINT and SIGQUIT on ignored;
    # these tests are about what a stop signal does when it is not.
    for sig in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)


@pytest.fixture
def terminal():
    made = []

    def start(cfg):
        t = Terminal([BIN, "--mono", "--foreground", "--config", cfg], preexec_fn=no_core_files)
        made.append(t)
        return t

    yield start
    for t in made:
        t.close()


def test_typed_phrase_is_not_echoed(pki, tmp_path, busy_port, terminal):
    key = f"{pki}/key_aes192.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(busy_port, [entry(f"{pki}/cert.pem", key, "x")])])
    t = terminal(cfg)
    t.wait_for_prompt(f"Enter {key} pass phrase: ")
    t.wait_echo_off()
    t.type(f"   {RIGHT}   \n")
    t.finish()
    assert RIGHT.encode() not in t.echoed
    assert t.echo_on()
    assert t.err.decode().count("pass phrase: ") == 1
    assert t.err.decode().startswith(prompt(key))
    assert_loaded(subprocess.CompletedProcess([], t.proc.returncode, b"", t.err), prompts=1)


def test_terminal_wrong_answers_then_failure(pki, tmp_path, terminal):
    key = f"{pki}/key_des.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(4430, [entry(f"{pki}/cert.pem", key)])])
    t = terminal(cfg)
    for n in (1, 2):
        t.wait_for_prompt(prompt(key) * (n - 1) + f"Enter {key} pass phrase: ")
        t.wait_echo_off()
        t.type("wrong\n")
    out = t.finish()
    assert t.proc.returncode == 2
    assert out == BANNER + b"\n\n"
    assert t.err.decode() == prompt(key) * 2 + warn(
        f"Failed to load server certificate: {pki}/cert.pem.", WRONG) + FAILED
    assert b"wrong" not in t.echoed
    assert t.echo_on()


def test_end_of_input_typed_at_the_terminal(pki, tmp_path, terminal):
    # Someone is at the terminal and ended the input (Ctrl-D) at each prompt: the failure is
    # the pass phrase's, as it was.
    key = f"{pki}/key_aes256.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(4430, [entry(f"{pki}/cert.pem", key)])])
    t = terminal(cfg)
    eof = termios.tcgetattr(t.slave)[6][termios.VEOF]
    for n in (1, 2):
        t.wait_for_prompt(prompt(key) * (n - 1) + f"Enter {key} pass phrase: ")
        t.wait_echo_off()
        t.type(eof.decode())
    out = t.finish()
    assert t.proc.returncode == 2
    assert out == BANNER + b"\n\n"
    assert t.err.decode() == prompt(key) * 2 + warn(
        f"Failed to load server certificate: {pki}/cert.pem.", WRONG) + FAILED
    assert t.echo_on()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signal_at_the_prompt_turns_echo_on(pki, tmp_path, terminal, sig):
    key = f"{pki}/key_aes128.pem"
    cfg = write_cfg(tmp_path / "c.json", [tunnel(4430, [entry(f"{pki}/cert.pem", key)])])
    t = terminal(cfg)
    t.wait_for_prompt(f"Enter {key} pass phrase: ")
    t.wait_echo_off()
    t.proc.send_signal(sig)
    t.finish()
    assert t.proc.returncode == -sig
    assert t.echo_on()
