"""Every configuration key kavrik reads is documented, with its default, in the manual page of
the file format and in the README's configuration table. The keys come from the program: the
shown form of a configuration that sets every key, extension keys included."""
import json
import os
import re
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KAVRIK_BUILD_DIR") or os.path.join(ROOT, "build", "release")

CERTS = [{"cert": "a.crt", "key": "a.key", "passphrase": "x"}]
# Extension keys are shown only when set, so each one is set here.
EVERYTHING = {
    "user": "u", "group": "g", "log": "-", "metrics": {"address": "::1", "port": 9100},
    "drain-timeout": 1, "pid-file": "p", "strict": True,
    "tunnels": [{
        # A UNIX socket on both sides: "address" and "port" beside them would be warned about.
        "listen": {"unix": "s", "unix-mode": "0600",
                   "certs": CERTS, "client-auth": "required",
                   "client-verify": "cert", "ca": ["c"], "custom": "x:y",
                   "handshake-timeout": 1, "max-connections": 1,
                   "server-names": ["a.test"]},
        "connect": {"unix": "t",
                    "timeout": 1, "tls": True, "server-name": "n",
                    "certs": CERTS, "server-verify": "cert", "ca": ["c"], "custom": "x:y",
                    "proxy-protocol": "v1",
                    "alternates": [{"unix": "u", "server-name": "m"}], "failover": "rr",
                    "fail-timeout": 1},
        "idle-timeout": 1, "fin-timeout": 1,
    }],
}


def names(record, scope=""):
    """The documented names of a shown record's keys: "listen.port", "certs[].key", ..."""
    out = set()
    for key, value in record.items():
        name = scope + key
        out.add(name)
        inner = {"tunnels": "", "certs": "certs[]."}.get(key, name + ".")
        if isinstance(value, dict):
            out |= names(value, inner)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            out |= names(value[0], inner)
    return out


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    cfg = tmp_path_factory.mktemp("every key") / "kavrik.json"
    cfg.write_text(json.dumps(EVERYTHING, indent=2))
    r = subprocess.run([os.path.join(BUILD, "kavrik"), "--showcfg", "--mono", "--config",
                        str(cfg)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert "Unknown configuration key" not in r.stderr, r.stderr
    shown = r.stdout[r.stdout.index("{"):]
    found = names(json.loads(shown))
    assert {"listen.max-connections", "certs[].passphrase", "metrics.port"} <= found
    return sorted(found)


def manual_entries():
    """Tag line of every key entry of kavrik.json(5), by documented name. The scope of a tag is
    its subsection (or, among the extension keys, its "listen:"-style label); a tag inside the
    indented list of a record-valued entry belongs to that record."""
    with open(os.path.join(ROOT, "man", "kavrik.json.5")) as f:
        lines = f.read().replace("\\-", "-").splitlines()
    scopes = {"Top level": "", "Tunnel": "", "listen": "listen.", "connect": "connect.",
              "Certificate entry": "certs[]."}
    scope, entries, outer, last, nested = "", {}, None, None, 0
    for i, line in enumerate(lines):
        label = re.fullmatch(r'\.SS "?(.*?)"?|(Top level|Tunnel):|\.BR (listen|connect) :', line)
        if label:
            scope = scopes.get(next(g for g in label.groups() if g), "?")
        elif line.startswith(".SH"):
            scope = "" if line == ".SH RECORDS" else "?"
            if line == ".SH EXTENSION KEYS":
                scope = ""
        elif line == ".RS":
            nested += 1
            outer = last if nested == 1 else outer
        elif line == ".RE":
            nested -= 1
        elif i > 0 and lines[i - 1] == ".TP" and line.startswith((".B ", ".BR ")):
            key = line.split()[1]
            name = (outer + "." if nested and outer else "" if "." in key else scope) + key
            entries[name] = line
            if not nested:
                last = name
    return entries


def test_every_key_is_in_the_manual_page_with_its_default(keys):
    entries = manual_entries()
    missing = [k for k in keys if k not in entries]
    assert missing == [], missing
    undefaulted = [entries[k] for k in keys if "default" not in entries[k]]
    assert undefaulted == [], undefaulted


def test_every_key_is_in_the_readme_table_with_its_default(keys):
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text[text.index("## A configuration"):]
    section = section[:section.index("\n## ", 1)]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) >= 3:
            for name in re.findall(r"`([^`]+)`", cells[0]):
                rows[name] = cells[1]
    missing = [k for k in keys if k not in rows]
    assert missing == [], missing
    undefaulted = [k for k in keys if not rows[k]]
    assert undefaulted == [], undefaulted
