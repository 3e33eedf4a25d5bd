"""Warnings about a configuration that reads but is unlikely to mean what it says: misspelt
keys, unknown policy values, TLS settings on a plain side and a listen port of 0. They come
once, after the configuration is read and before anything else happens with it, in every
mode but the daemon's."""
import json
import os

import pytest

from conftest import BIN, free_port, run, write_config

BANNER = b"\nKavrik (version 1.1, build 6137)\n"
CERTS = [{"cert": "server.pem", "key": "server.key", "passphrase": ""}]


def tunnel(listen=None, connect=None):
    lt = {"address": "127.0.0.1", "port": 8443}
    lt.update(listen or {})
    ct = {"address": "127.0.0.1", "port": 8080}
    ct.update(connect or {})
    return {"listen": lt, "connect": ct}


def plain_side(index, side):
    return (f"WARNING: Tunnel {index} speaks plain TCP on its {side} side: its TLS settings are "
            f"ignored.\n")


def unknown_key(place, path):
    return f'WARNING: Unknown configuration key "{place}" in {path}.\n'


# configuration, expected warnings ({path} is the configuration path)
CASES = [
    # "listen" misspelt: the tunnel listens on port 0 of every address.
    ({"tunnels": [{"listne": {"port": 443}, "connect": {"port": 80}}]},
     unknown_key("tunnels[0].listne", "{path}") +
     "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n"),
    # "cert" for "certs": a plain listener, and its client-auth with it.
    ({"tunnels": [tunnel({"cert": CERTS, "client-auth": "required", "ca": ["ca.pem"]})]},
     unknown_key("tunnels[0].listen.cert", "{path}") + plain_side(0, "listen")),
    ({"tunnels": [tunnel({"certs": CERTS, "client_auth": "required", "ca": ["ca.pem"]})]},
     unknown_key("tunnels[0].listen.client_auth", "{path}")),
    # Only the outer key of an unknown record is named, once however often it comes.
    ({"tunnels": [tunnel(connect={"proxy": {"address": "x", "port": 1}})], "Users": ["a"]},
     unknown_key("tunnels[0].connect.proxy", "{path}") + unknown_key("Users", "{path}")),
    ({"tunnels": [tunnel(), tunnel({"certs": CERTS, "client-auth": "requierd"})]},
     'WARNING: Unknown client-auth value "requierd" in tunnel 1.\n'),
    ({"tunnels": [tunnel({"certs": CERTS, "client-auth": " Required ",
                          "client-verify": "pin"}, {"tls": True, "server-verify": "none"})]},
     'WARNING: Unknown client-verify value "pin" in tunnel 0.\n'
     'WARNING: Unknown server-verify value "none" in tunnel 0.\n'),
    ({"tunnels": [tunnel({"custom": "minVersion:tls1.2"}), tunnel({"client-verify": "cert"})]},
     plain_side(0, "listen") + plain_side(1, "listen")),
    ({"tunnels": [tunnel(connect={"server-name": "db.example.net"}),
                  tunnel(connect={"certs": CERTS}), tunnel(connect={"ca": ["ca.pem"]}),
                  tunnel(connect={"server-verify": "skip"}), tunnel(connect={"custom": ";"})]},
     "".join(plain_side(i, "connect") for i in range(5))),
    ({"tunnels": [tunnel(), tunnel({"port": 0})]},
     "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n"),
]


@pytest.mark.parametrize("cfg,want", CASES, ids=[
    "listne", "cert", "client_auth", "unknown-record", "client-auth-value", "verify-values",
    "plain-listen", "plain-connect", "port-0"])
def test_each_warning_in_the_display(tmp_path, cfg, want):
    path = write_config(tmp_path / "kavrik.json", cfg)
    r = run(["--showcfg", "--mono", "--config", path])
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode() == want.format(path=path)
    # Nothing of what is read changes: the display shows the file as before.
    assert b"Configuration file: " + path.encode() + b"\n{" in r.stdout


EVERY_KEY = {
    "user": "nobody", "group": "nogroup",
    "tunnels": [{
        "listen": {"address": "", "port": 443, "certs": CERTS, "client-auth": "optional",
                   "client-verify": "cert", "ca": ["ca.pem"],
                   "ca_pem": [{"cert": "ca.pem", "cert_pem": ""}], "custom": "minVersion:tls1.2",
                   "handshake-timeout": 10},
        "connect": {"address": "db.example.net", "port": 5433, "timeout": 10, "tls": True,
                    "server-name": "db", "certs": CERTS, "server-verify": "cert",
                    "ca": ["ca.pem"], "ca_pem": [], "custom": "NextProtos:h2"},
    }, {
        "LISTEN": {"Port": 80, "CLIENT-AUTH": "", "certs": [], "ca": []},
        "Connect": {"port": 8080, "tls": False, "certs": None, "custom": "", "server-verify": ""},
    }],
}


def test_no_warning_for_every_key_used_correctly(tmp_path):
    path = write_config(tmp_path / "kavrik.json", EVERY_KEY)
    r = run(["--showcfg", "--mono", "--config", path])
    assert (r.returncode, r.stderr) == (0, b"")


def test_keys_of_included_files_are_placed_in_the_whole(tmp_path):
    (tmp_path / "web.json").write_text('{\n"listen": {"port": 1, "adres": ""},\n'
                                       '"connect": {"port": 2}\n}\n')
    path = write_config(tmp_path / "kavrik.json",
                        '# two tunnels\n{\n"tunnels": [\n{"listen": {"port": 3}},\n%web.json\n'
                        ']\n}\n')
    r = run(["--showcfg", "--mono", "--config", path])
    assert (r.returncode, r.stderr.decode()) == (0, unknown_key("tunnels[1].listen.adres", path))


def test_colour_warnings(tmp_path):
    path = write_config(tmp_path / "kavrik.json",
                        {"tunnels": [tunnel({"port": 0, "lisen": 1, "client-auth": "x"})]})
    r = run(["--showcfg", "--config", path])
    label, text = b"\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208m", b"\x1b[38;5;208m"
    number = b"\x1b[38;5;36m0" + text
    assert r.stderr == (
        label + b'Unknown configuration key "tunnels[0].listen.lisen" in \x1b[38;5;32m' +
        path.encode() + text + b".\x1b[0m\n" +
        label + b"Unknown \x1b[38;5;32mclient-auth" + text + b' value "x" in tunnel ' + number +
        b".\x1b[0m\n" +
        label + b"Tunnel " + number + b" speaks plain TCP on its listen side: its TLS settings "
        b"are ignored.\x1b[0m\n" +
        label + b"Tunnel " + number + b" listens on port 0: the system picks a port.\x1b[0m\n")


def test_warnings_come_first_in_the_foreground(daemons, tmp_path):
    port = free_port()
    path = write_config(tmp_path / "kavrik.json", {"tunnels": [{
        "listen": {"address": "127.0.0.1", "port": port, "ca": []},
        "connect": {"address": "127.0.0.1", "port": 9, "tls": False, "timout": 5}}]})
    d = daemons(["--foreground", "--mono", "--config", path])
    d.wait_for("Start successfully.")
    d.stop()
    assert d.err.decode() == (unknown_key("tunnels[0].connect.timout", path) +
                              "SUCCESS: Start successfully.\n")


def test_warnings_come_before_loading_in_the_default_mode(tmp_path):
    path = write_config(tmp_path / "kavrik.json", {
        "user": "no-such-user-kavrik", "tunnels": [tunnel({"Port": 0})],
    })
    r = run(["--mono", "--config", path])
    assert r.returncode == 4
    assert r.stderr.decode().startswith(
        "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n"
        "ABORTED: Failed to get user no-such-user-kavrik information.\n")


def test_no_warnings_in_the_daemon_mode(daemons, tmp_path):
    # The daemon's file comes from the launcher, which has warned already; a file that is not
    # in the temporary directory is left in place.
    port = free_port()
    path = write_config(tmp_path / "handover.json", {"tunnels": [tunnel({"port": port}, {
        "server-name": "x"})], "extra": 1})
    d = daemons(["--daemon", "--mono", "--config", path])
    d.wait_for("Start successfully.")
    d.stop()
    assert d.err == b"SUCCESS: Start successfully.\n"
    assert os.path.exists(path)
