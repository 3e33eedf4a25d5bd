"""The JSON Schema of the configuration (docs/kavrik.schema.json), for editors and configuration
management: a valid schema, met by every example, the packaged configuration and the README's
sample in the form kavrik reads them (the text of kavrik's own preprocessor), refusing the
mistakes kavrik warns about or fails on, knowing exactly the keys that --showcfg knows, and
giving as defaults what kavrik reads for absent keys."""
import copy
import glob
import json
import os
import re
import subprocess

import jsonschema
import pytest

from test_keys_documented import EVERYTHING

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KAVRIK_BUILD_DIR") or os.path.join(ROOT, "build", "release")
PREPROCESS = os.environ.get("KAVRIK_PREPROCESS") or os.path.join(BUILD, "tests", "kavrik_preprocess")
EXAMPLES = os.path.join(ROOT, "examples")

with open(os.path.join(ROOT, "docs", "kavrik.schema.json")) as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft7Validator(SCHEMA)

def preprocessed(path):
    r = subprocess.run([PREPROCESS, path], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def problems(config):
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in VALIDATOR.iter_errors(config)]


def resolve(node):
    while "$ref" in node:
        node = SCHEMA["definitions"][node["$ref"].rsplit("/", 1)[1]]
    return node


def schema_keys(node=SCHEMA, scope=""):
    """Every key of the schema by its place ("tunnels[].listen.certs[].key"), with its schema."""
    out = {}
    for key, sub in resolve(node).get("properties", {}).items():
        name, sub = scope + key, resolve(sub)
        out[name] = sub
        if "properties" in sub:
            out.update(schema_keys(sub, name + "."))
        elif "properties" in resolve(sub.get("items", {})):
            out.update(schema_keys(sub["items"], name + "[]."))
    return out


def shown_keys(record, scope=""):
    """Every key of a shown configuration by its place, with its value."""
    out = {}
    for key, value in record.items():
        name = scope + key
        out[name] = value
        if isinstance(value, dict):
            out.update(shown_keys(value, name + "."))
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            out.update(shown_keys(value[0], name + "[]."))
    return out


def showcfg(tmp_path, config):
    """The configuration as --showcfg shows it, and the warnings of the read."""
    path = tmp_path / "kavrik.json"
    path.write_text(json.dumps(config, indent=2))
    r = subprocess.run([os.path.join(BUILD, "kavrik"), "--showcfg", "--mono", "--config",
                        str(path)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout[r.stdout.index("{"):]), r.stderr


def test_schema_is_a_draft_7_schema():
    jsonschema.Draft7Validator.check_schema(SCHEMA)


def top_level_examples():
    return sorted(glob.glob(os.path.join(EXAMPLES, "*.json")))


@pytest.mark.parametrize("path", top_level_examples() + [os.path.join(ROOT, "dist", "config.json")],
                         ids=os.path.basename)
def test_example_meets_the_schema(path):
    assert problems(preprocessed(path)) == []


def test_every_example_file_is_validated():
    # The files below examples/ are pieces that a top-level example includes, and are checked
    # as part of it.
    included = set()
    for path in top_level_examples():
        with open(path) as f:
            for line in f:
                if line.strip().startswith("%"):
                    included.add(os.path.normpath(os.path.join(EXAMPLES, line.strip()[1:])))
    pieces = set(glob.glob(os.path.join(EXAMPLES, "*", "**", "*.json"), recursive=True))
    pieces = {p for p in pieces if "/pki/" not in p}
    assert pieces and pieces <= included, sorted(pieces - included)


def test_readme_sample_meets_the_schema():
    with open(os.path.join(ROOT, "README.md")) as f:
        sample = re.search(r"^```json\n(.*?)^```$", f.read(), re.M | re.S).group(1)
    assert problems(json.loads(sample)) == []


@pytest.mark.parametrize("config,place", [
    ({"tunnels": [{"listne": {"port": 1}}]}, "tunnels/0"),
    ({"tunnel": []}, ""),
    ({"tunnels": [{"listen": {"adress": "127.0.0.1"}}]}, "tunnels/0/listen"),
    ({"tunnels": [{"connect": {"server_name": "db"}}]}, "tunnels/0/connect"),
    ({"tunnels": [{"listen": {"client-auth": "requierd"}}]}, "tunnels/0/listen/client-auth"),
    ({"tunnels": [{"listen": {"client-verify": "pin"}}]}, "tunnels/0/listen/client-verify"),
    ({"tunnels": [{"connect": {"server-verify": "none"}}]}, "tunnels/0/connect/server-verify"),
    ({"tunnels": [{"connect": {"proxy-protocol": "v3"}}]}, "tunnels/0/connect/proxy-protocol"),
    ({"tunnels": [{"listen": {"port": "443"}}]}, "tunnels/0/listen/port"),
    ({"tunnels": [{"listen": {"port": 70000}}]}, "tunnels/0/listen/port"),
    ({"tunnels": [{"connect": {"tls": "yes"}}]}, "tunnels/0/connect/tls"),
    ({"tunnels": [{"connect": {"timeout": 2 ** 31}}]}, "tunnels/0/connect/timeout"),
    ({"tunnels": [{"listen": {"certs": [{"cert": "a", "kee": "b"}]}}]},
     "tunnels/0/listen/certs/0"),
    ({"tunnels": [{"listen": {"ca": "ca.crt"}}]}, "tunnels/0/listen/ca"),
    ({"metrics": {"prot": 9100}}, "metrics"),
    ({"strict": "yes"}, "strict"),
    ([], ""),
])
def test_schema_refuses(config, place):
    found = problems(config)
    assert len(found) == 1 and found[0].startswith(place + ": "), found


def test_schema_takes_what_kavrik_takes_as_meant():
    # Null keeps a default, empty policy values and "no" ask for nothing, the extremes of the
    # ranges are values.
    config = {"user": None, "tunnels": [
        {"listen": {"address": None, "port": 65535, "certs": None, "client-auth": "no"},
         "connect": {"port": 0, "timeout": -2 ** 31, "server-verify": "", "ca": []}},
        {"listen": None, "connect": {"proxy-protocol": None}},
    ], "metrics": None, "drain-timeout": 2 ** 31 - 1}
    assert problems(config) == []


def every_key():
    """A configuration that sets every key."""
    config = copy.deepcopy(EVERYTHING)
    # Read and checked, but documented once the routing by server name is in place.
    config["tunnels"][0]["listen"]["server-names"] = ["a.example", "*.b.example"]
    return config


def test_schema_and_showcfg_know_the_same_keys(tmp_path):
    config = every_key()
    assert problems(config) == []
    shown, warnings = showcfg(tmp_path, config)
    known = set(schema_keys())
    showing = set(shown_keys(shown))
    assert showing == known, (sorted(known - showing), sorted(showing - known))
    assert "Unknown configuration key" not in warnings


def test_defaults_are_what_kavrik_reads_for_absent_keys(tmp_path):
    keys = schema_keys()
    missing = [k for k, s in keys.items() if "default" not in s or "description" not in s]
    assert missing == []
    # Every key the display shows for a configuration that sets none of them: the default is
    # the value shown.
    empty = {"tunnels": [{"listen": {"certs": [{}]}, "connect": {"certs": [{}]}}]}
    shown, _ = showcfg(tmp_path, empty)
    values = shown_keys(shown)
    differing = [(k, v, keys[k]["default"]) for k, v in values.items()
                 if not isinstance(v, (dict, list)) and v != keys[k]["default"]]
    assert differing == []
    # The keys the display leaves out unless they are set (the extension keys): set to their
    # defaults, they change nothing.
    rest = sorted(set(keys) - set(values))
    assert "listen.max-connections" not in rest  # the places are full ones
    assert "tunnels[].listen.max-connections" in rest and "metrics" in rest
    config = copy.deepcopy(empty)
    for name in rest:
        *outer, last = name.split(".")
        record = config
        for part in outer:
            # The keys of the entries of a list the defaults leave empty have no place.
            record = (record.get(part[:-2]) or [None])[0] if part.endswith("[]") else \
                record.setdefault(part, {})
            if record is None:
                break
        else:
            record.setdefault(last, keys[name]["default"])
    assert config != empty
    assert problems(config) == []
    assert showcfg(tmp_path, config)[0] == shown
