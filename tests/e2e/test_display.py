"""The configuration display (--showcfg), plain and coloured, the usage screen (--help), and the
preprocessor's messages as the administrator sees them, byte for byte."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import BIN, run

MONO_BANNER = b"\nKavrik (version 1.1, build 6137)\n"
COLOUR_BANNER = (b"\n\x1b[38;5;13;1mKavrik \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
                 b"\x1b[38;5;33m6137\x1b[0m)\n")

X150 = "x" * 150

# The top file: comments, an include, a second tunnel after it and a long value.
TOP = """# kavrik test configuration
{
    // the account
    "user": "nobody",
    "tunnels": [
%tunnels/web.json
        ,
        {
            "listen": {"port": 9000, "custom": "XVALUE"},
            "connect": {"address": "127.0.0.1", "port": 9001}
        }
    ]
}
""".replace("XVALUE", X150)

# The included tunnel: lists, a continued value, a pass phrase, "&<>" and quotes, a line feed.
WEB = r"""{
    "listen": {
        "address": "0.0.0.0",
        "port": 8443,
        "certs": [
            {
                "cert": "server.pem",
                "key": "server.key",
                "passphrase": " ab "
            }
        ],
        "ca": ["ca1.pem", "ca2.pem"],
        "custom": "minVersion: tls1.2; \
                   maxVersion: tls1.3"
    },
    "connect": {
        "address": "::1",
        "port": 443,
        "tls": true,
        "server-name": "a&b<c>\"q\"",
        "custom": "line1\nline2"
    }
}
"""

PLAIN = """{
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 8443,
                "certs": [
                    {
                        "cert": "server.pem",
                        "key": "server.key",
                        "passphrase": "PASS"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [
                    "ca1.pem",
                    "ca2.pem"
                ],
                "custom": "minVersion: tls1.2;maxVersion: tls1.3"
            },
            "connect": {
                "address": "::1",
                "port": 443,
                "timeout": 0,
                "tls": true,
                "server-name": "a&b<c>\\"q\\"",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": "line1
                           line2"
            }
        },
        {
            "listen": {
                "address": "",
                "port": 9000,
                "certs": [],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": "X91 
                           X59"
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 9001,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
""".replace("X91", "x" * 91).replace("X59", "x" * 59)


def plain_display(passphrase="****"):
    return PLAIN.replace("PASS", passphrase)


# Colour pairs, written out from the colouring rules.
def key(indent, name):
    return f"\x1b[34m{' ' * indent}\"{name}\"\x1b[31;1m: \x1b[0m"


def tok(code, text):
    return f"\x1b[{code}m{text}\x1b[0m"


def end(suffix=""):
    return tok("31;1", suffix) + "\n"


def brk(text):
    return tok("35;1", text) + "\n"


def closing(text):
    return f"\x1b[35;1m{text}\x1b[31;1m,\x1b[0m\n"


def s(text):
    return tok("38;5;33", f'"{text}"')


def n(text):
    return tok("38;5;205", text)


def colour_display(passphrase="****"):
    out = brk("{")
    out += key(4, "user") + s("nobody") + end(",")
    out += key(4, "group") + s("") + end(",")
    out += key(4, "tunnels") + brk("[")
    out += tok("35;1", "        {") + end()
    out += key(12, "listen") + brk("{")
    out += key(16, "address") + s("0.0.0.0") + end(",")
    out += key(16, "port") + n("8443") + end(",")
    out += key(16, "certs") + brk("[")
    out += tok("35;1", " " * 20 + "{") + end()
    out += key(24, "cert") + s("server.pem") + end(",")
    out += key(24, "key") + s("server.key") + end(",")
    out += key(24, "passphrase") + s(passphrase) + end()
    out += brk(" " * 20 + "}")
    out += closing(" " * 16 + "]")
    out += key(16, "client-auth") + s("") + end(",")
    out += key(16, "client-verify") + s("") + end(",")
    out += key(16, "ca") + brk("[")
    out += tok("38;5;33", " " * 20 + '"ca1.pem"') + end(",")
    out += tok("38;5;33", " " * 20 + '"ca2.pem"') + end()
    out += closing(" " * 16 + "]")
    out += key(16, "custom") + s("minVersion: tls1.2;maxVersion: tls1.3") + end()
    out += closing(" " * 12 + "}")
    out += key(12, "connect") + brk("{")
    out += key(16, "address") + s("::1") + end(",")
    out += key(16, "port") + n("443") + end(",")
    out += key(16, "timeout") + n("0") + end(",")
    out += key(16, "tls") + tok("32", "true") + end(",")
    out += key(16, "server-name") + s('a&b<c>\\"q\\"') + end(",")
    out += key(16, "certs") + tok("35;1", "[]") + end(",")
    out += key(16, "server-verify") + s("") + end(",")
    out += key(16, "ca") + tok("35;1", "[]") + end(",")
    out += (key(16, "custom") + tok("38;5;33", '"line1') + "\n" +
            tok("38;5;33", " " * 27 + 'line2"') + end())
    out += brk(" " * 12 + "}")
    out += closing(" " * 8 + "}")
    # The list state ended at the first record's brace: this one is a plain bracket line.
    out += brk("        {")
    out += key(12, "listen") + brk("{")
    out += key(16, "address") + s("") + end(",")
    out += key(16, "port") + n("9000") + end(",")
    out += key(16, "certs") + tok("35;1", "[]") + end(",")
    out += key(16, "client-auth") + s("") + end(",")
    out += key(16, "client-verify") + s("") + end(",")
    out += key(16, "ca") + tok("35;1", "[]") + end(",")
    out += (key(16, "custom") +
            tok("38;5;33", '"' + "x" * 91 + " \n" + " " * 27 + "x" * 59 + '"') + end())
    out += closing(" " * 12 + "}")
    out += key(12, "connect") + brk("{")
    out += key(16, "address") + s("127.0.0.1") + end(",")
    out += key(16, "port") + n("9001") + end(",")
    out += key(16, "timeout") + n("0") + end(",")
    out += key(16, "tls") + tok("32", "false") + end(",")
    out += key(16, "server-name") + s("") + end(",")
    out += key(16, "certs") + tok("35;1", "[]") + end(",")
    out += key(16, "server-verify") + s("") + end(",")
    out += key(16, "ca") + tok("35;1", "[]") + end(",")
    out += key(16, "custom") + s("") + end()
    out += brk(" " * 12 + "}")
    out += brk(" " * 8 + "}")
    out += brk("    ]")
    out += brk("}")
    return out + "\n"


@pytest.fixture
def confdir():
    """A world-readable directory, so that a test can also read it as another user."""
    d = tempfile.mkdtemp(prefix="kavrik-display-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    return path


@pytest.fixture
def sample(confdir):
    write(os.path.join(confdir, "tunnels", "web.json"), WEB)
    return write(os.path.join(confdir, "config.json"), TOP)


def mono_header(path):
    return f"Configuration file: {path}\n"


def colour_header(path):
    return f"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m{path}\x1b[0m\n"


# The second tunnel of the sample listens in plain TCP, so its listen custom is ignored, and
# neither the first tunnel's connect custom nor that one holds a colon: warnings that come
# before the display.
SAMPLE_WARNING = (b'WARNING: Custom TLS setting "line1\\nline2" of tunnel 0 has no colon: it is '
                  b'ignored.\n'
                  b"WARNING: Tunnel 1 speaks plain TCP on its listen side: its TLS settings are "
                  b"ignored.\n"
                  b'WARNING: Custom TLS setting "' + X150.encode() + b'" of tunnel 1 has no colon: '
                  b'it is ignored.\n')
SAMPLE_WARNING_COLOUR = (b"\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mCustom TLS setting "
                         b'"line1\\nline2" of tunnel \x1b[38;5;36m0\x1b[38;5;208m has no colon: '
                         b"it is ignored.\x1b[0m\n"
                         b"\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mTunnel \x1b[38;5;36m1"
                         b"\x1b[38;5;208m speaks plain TCP on its listen side: its TLS settings "
                         b"are ignored.\x1b[0m\n"
                         b"\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mCustom TLS setting "
                         b'"' + X150.encode() + b'" of tunnel \x1b[38;5;36m1\x1b[38;5;208m has '
                         b"no colon: it is ignored.\x1b[0m\n")


def test_mono_display(sample):
    r = run(["--showcfg", "--mono", "--config", sample])
    assert r.stderr == SAMPLE_WARNING
    assert r.returncode == 0
    assert r.stdout == MONO_BANNER + b"\n" + (mono_header(sample) + plain_display()).encode() + b"\n"


def test_colour_display(sample):
    r = run(["--showcfg", "--config", sample])
    assert r.stderr == SAMPLE_WARNING_COLOUR
    assert r.returncode == 0
    assert r.stdout == (COLOUR_BANNER + b"\n" +
                        (colour_header(sample) + colour_display()).encode() + b"\n")


def test_relative_config_path_shown_as_typed(sample, confdir):
    r = run(["--showcfg", "--mono", "--config=config.json"], cwd=confdir)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (MONO_BANNER + b"\n" + (mono_header("config.json") + plain_display())
                        .encode() + b"\n")


def as_nobody(args):
    """Runs the program as a user other than root: directly when not root, else via setpriv."""
    if os.getuid() != 0:
        return run(args)
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is needed to drop root")
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN,
                           *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=30)


def test_pass_phrases_shown_to_root(sample):
    if os.getuid() != 0:
        pytest.skip("needs root")
    r = run(["--showcfg", "--mono", "--passphrase", "--config", sample])
    assert r.returncode == 0, r.stderr
    assert r.stdout == (MONO_BANNER + b"\n" + (mono_header(sample) + plain_display(" ab "))
                        .encode() + b"\n")
    r = run(["--showcfg", "--passphrase", "--config", sample])
    assert r.returncode == 0, r.stderr
    assert r.stdout == (COLOUR_BANNER + b"\n" + (colour_header(sample) + colour_display(" ab "))
                        .encode() + b"\n")


def test_pass_phrases_refused_to_other_users(sample):
    r = as_nobody(["--showcfg", "--mono", "--passphrase", "--config", sample])
    assert r.returncode == 3
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr == (SAMPLE_WARNING +
                        b"ABORTED: Displaying pass phrases requires running as root.\n")
    r = as_nobody(["--showcfg", "--passphrase", "--config", sample])
    assert r.returncode == 3
    assert r.stderr == SAMPLE_WARNING_COLOUR + (b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m"
                                                b"Displaying pass phrases requires running as "
                                                b"root.\x1b[0m\n")


BLANK_PASS = """{
    "tunnels": [
        {
            "listen": {"certs": [{"cert": "a", "key": "b", "passphrase": "  "}]},
            "connect": {"certs": [{"cert": "c", "key": "d"}]}
        }
    ]
}"""

BLANK_PASS_PLAIN = """{
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "",
                "port": 0,
                "certs": [
                    {
                        "cert": "a",
                        "key": "b",
                        "passphrase": "  "
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "",
                "port": 0,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [
                    {
                        "cert": "c",
                        "key": "d",
                        "passphrase": ""
                    }
                ],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
"""


def test_blank_pass_phrases_need_no_root(confdir):
    path = write(os.path.join(confdir, "blank.json"), BLANK_PASS)
    want = MONO_BANNER + b"\n" + (mono_header(path) + BLANK_PASS_PLAIN).encode() + b"\n"
    r = as_nobody(["--showcfg", "--mono", "--passphrase", "--config", path])
    # Certificates on a plain connect side, and no port: the configuration's own warnings.
    assert (r.returncode, r.stderr) == (0, b"WARNING: Tunnel 0 speaks plain TCP on its connect "
                                           b"side: its TLS settings are ignored.\n"
                                           b"WARNING: Tunnel 0 listens on port 0: the system "
                                           b"picks a port.\n")
    assert r.stdout == want
    # Without --passphrase blank ones are not masked either.
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.stdout == want


def test_no_tunnels(confdir):
    path = write(os.path.join(confdir, "none.json"), '{\n    "user": "root"\n}\n')
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stdout == (MONO_BANNER + b"\n" + (mono_header(path) +
                        '{\n    "user": "root",\n    "group": "",\n    "tunnels": null\n}\n')
                        .encode() + b"\n")
    r = run(["--showcfg", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stdout == (COLOUR_BANNER + b"\n" + (
        colour_header(path) + brk("{") + key(4, "user") + s("root") + end(",") +
        key(4, "group") + s("") + end(",") + key(4, "tunnels") + tok("38;5;209", "null") +
        end() + brk("}") + "\n").encode() + b"\n")


def mono_abort(path, error):
    return (f"ABORTED: Failed to read configuration file: {path}.\n"
            f"         Error: {error}.\n").encode()


# Each preprocessor message, reached through the configuration reader's status line.
ERRORS = [
    ("left", '{\n    "a": 1\n    {\n}', "Invalid left delimiter ({[) in line 3 of file {f}"),
    ("right", '# c\n\n[\n    1,\n]', "Invalid right delimiter (}]) in line 5 of file {f}"),
    ("quote", '{\n    "a": "x"\n    "b": 1\n}', 'Invalid quotatine mark (") in line 3 of file {f}'),
    ("comma", '[\n,\n]', "Invalid comma (,) in line 2 of file {f}"),
    ("colon", '{\n    "a"\n    1\n    : 2\n}', "Invalid colon (:) in line 4 of file {f}"),
    ("short", '{\n    "custom": "a; \\\n  b"\n}', "Continued line too short in line 3 of file {f}"),
    ("self", '{\n%cfg.json\n}', "Include nesting too deep in line 2 of file {f}"),
    ("dir", '{\n%\n}', "{d} isn't a file"),
    ("included", '{\n%inc/bad.json\n}', "Invalid comma (,) in line 2 of file {d}/inc/bad.json"),
    ("missing", '{\n% absent.json\n}', "stat {d}/ absent.json: no such file or directory"),
]


@pytest.mark.parametrize("name,text,error", ERRORS, ids=[e[0] for e in ERRORS])
def test_preprocessor_errors(confdir, name, text, error):
    write(os.path.join(confdir, "inc", "bad.json"), '{\n,\n}')
    path = write(os.path.join(confdir, "cfg.json"), text)
    want = error.replace("{f}", path).replace("{d}", confdir)
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 3
    assert r.stdout == MONO_BANNER + b"\n\n"
    assert r.stderr.lower() == mono_abort(path, want).lower()


def test_preprocessor_error_in_colour(confdir):
    path = write(os.path.join(confdir, "cfg.json"), '[\n    1,\n]')
    r = run(["--showcfg", "--config", path])
    assert r.returncode == 3
    assert r.stderr == (
        "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mFailed to read configuration file: "
        f"\x1b[38;5;32m{path}\x1b[38;5;9m.\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m"
        f"\x1b[38;5;196mInvalid right delimiter (}}]) in line 3 of file {path}\x1b[38;5;196m."
        "\x1b[0m\n").encode()


def test_missing_include_passes_a_searched_file_over(confdir):
    write(os.path.join(confdir, "kavrik.json"), '{\n%nowhere.json\n}')
    if os.path.exists("/etc/kavrik/config.json") or os.path.exists(
            os.path.join(os.path.dirname(BIN), "kavrik.json")):
        pytest.skip("another configuration file would be found")
    env = {"HOME": confdir, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    r = run(["--showcfg", "--mono"], env=env, cwd=confdir)
    assert r.returncode == 2
    assert r.stderr == b"ABORTED: Cannot find configuration file.\n"


def opt(name):
    return f"\x1b[31m{name}\x1b[0m"


def usage(directory):
    prog = "\x1b[0;34;1mkavrik\x1b[0m"
    cfg = opt("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>"
    if directory is None:
        dirline = ("      - \x1b[38;5;27mkavrik.json\x1b[0m in the directory where the command "
                   "is located\n")
    else:
        dirline = (f"      - \x1b[38;5;27m{directory}/kavrik.json\x1b[0m\n"
                   "        (directory where the command is located)\n")
    files = ("     Specify a configuration file. By default, it uses the following files in "
             "order:\n" + dirline + "      - \x1b[38;5;27m~/kavrik.json\x1b[0m\n"
             "      - \x1b[38;5;27m/etc/kavrik/config.json\x1b[0m\n\n")
    mono, fg, pid, daemon = opt("--mono"), opt("--foreground"), opt("--show-pid"), opt("--daemon")
    showcfg, pw, hlp, ver = opt("--showcfg"), opt("--passphrase"), opt("--help"), opt("--version")
    return ("\x1b[1mUsage:\x1b[0m\n\n"
            f"\x1b[1m1. {prog} {cfg} [{mono}] [{fg}] [{pid}] [{daemon}]\n\n"
            "   Run as daemon service.\n\n"
            f"   {cfg}\n" + files +
            f"   {fg}\n"
            "     Running in the foreground, don't create fork process.\n\n"
            f"   {pid}\n"
            "     Display process ID.\n\n"
            f"   {mono}\n"
            "     Disable to colorize the output.\n\n"
            f"   {daemon}\n"
            "     Create fork process with configured user and group (internal used).\n\n"
            f"\x1b[1m2. {prog} {showcfg} [{cfg}] [{pw}] [{mono}]\n\n"
            "   Display current configuration.\n\n"
            f"   {showcfg}\n"
            "     Show current configuration.\n\n"
            f"   {cfg}\n" + files +
            f"   {pw}\n"
            "     Whether to display pass phrase when displaying configuration.\n\n"
            f"   {mono}\n"
            "     Disable to colorize the output.\n\n"
            f"\x1b[1m3. {prog} {hlp}\n\n"
            "   Display usage.\n\n"
            f"   {hlp}\n"
            "     Display the usage.\n\n"
            f"\x1b[1m4. {prog} {ver} [{mono}]\n\n"
            "   Display version information.\n\n"
            f"   {ver}\n"
            "      Display version information.\n\n"
            f"   {mono}\n"
            "     Disable to colorize the output.\n\n")


@pytest.mark.parametrize("args,banner", [(["--help"], COLOUR_BANNER),
                                         (["--help", "--mono"], MONO_BANNER)])
def test_usage_screen(args, banner):
    r = run(args)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == banner + b"\n" + usage(os.path.dirname(BIN)).encode() + b"\n"


def test_usage_without_program_directory():
    # A bare name that no PATH directory holds: the program's directory is unknown.
    r = subprocess.run(["kavrik-not-in-path", "--help"], executable=BIN,
                       env={"PATH": "/nonexistent"}, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == COLOUR_BANNER + b"\n" + usage(None).encode() + b"\n"


def test_usage_directory_with_percent(confdir):
    d = os.path.join(confdir, "a%sb%d")
    os.makedirs(d)
    prog = os.path.join(d, "kavrik")
    os.symlink(BIN, prog)
    r = subprocess.run([prog, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=30)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == COLOUR_BANNER + b"\n" + usage(d).encode() + b"\n"


def test_extension_keys_shown_when_set_after_their_records_fields(confdir):
    path = write(os.path.join(confdir, "ext.json"), """{
    "drain-timeout": 0,
    "log": "conn.log", "metrics": {"port": 9100}, "pid-file": "",
    "tunnels": [{"listen": {"port": 1, "max-connections": 3},
                 "connect": {"port": 2, "proxy-protocol": "v2"}, "idle-timeout": 0,
                 "fin-timeout": 0}]
}
""")
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    body = r.stdout.decode()
    assert ('        "custom": "",\n                "max-connections": 3\n            },\n'
            in body), body
    assert ('"custom": "",\n                "proxy-protocol": "v2"\n            }\n        }\n'
            '    ],\n    "log": "conn.log",\n    "metrics": {\n        "address": "",\n'
            '        "port": 9100\n    }\n}\n' in body), body
    # Keys at their zero value are not shown at all.
    for key in ("drain-timeout", "pid-file", "idle-timeout", "fin-timeout"):
        assert key not in body
