"""What an administrator installs: the install rules, the Debian package (unpacked into a
scratch root and checked by lintian), the manual pages and the systemd unit."""
import gzip
import grp
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KAVRIK_BUILD_DIR") or os.path.join(ROOT, "build", "release")
PAGES = ["kavrik.1", "kavrik-check.1", "kavrik.json.5"]


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


def run(*args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=600, **kw)


# What the examples need beside their configurations: the page the example backend serves and
# the script that makes the pki/ they name.
SHIPPED_EXTRAS = ["www/index.html", "make-pki.sh"]


def example_files():
    out = []
    for base, dirs, files in os.walk(os.path.join(ROOT, "examples")):
        dirs[:] = [d for d in dirs if d != "pki"]
        out += [os.path.relpath(os.path.join(base, f), os.path.join(ROOT, "examples"))
                for f in files if f.endswith(".json")]
    return sorted(out)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    need("dpkg-deb")
    out = tmp_path_factory.mktemp("package")
    r = run("cpack", "-G", "DEB", "-B", str(out), cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return out / debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("scratch root")
    r = run("dpkg-deb", "-x", str(deb), str(root))
    assert r.returncode == 0, r.stderr
    return root


def unit_dir():
    r = run("pkg-config", "--variable=systemdsystemunitdir", "systemd")
    return (r.stdout.strip() if r.returncode == 0 else "") or "/lib/systemd/system"


def test_package_holds_every_file(unpacked):
    want = ["usr/bin/kavrik", "usr/bin/kavrik-check", "usr/share/man/man1/kavrik.1.gz",
            "usr/share/man/man1/kavrik-check.1.gz", "usr/share/man/man5/kavrik.json.5.gz",
            "usr/share/bash-completion/completions/kavrik",
            "usr/share/bash-completion/completions/kavrik-check", "etc/logrotate.d/kavrik",
            "etc/kavrik/config.json", "usr/share/doc/kavrik/copyright",
            "usr/share/doc/kavrik/changelog.Debian.gz", "usr/share/doc/kavrik/kavrik.schema.json",
            unit_dir().lstrip("/") + "/kavrik.service"]
    want += ["usr/share/doc/kavrik/examples/" + f for f in example_files() + SHIPPED_EXTRAS]
    missing = [f for f in want if not os.path.isfile(unpacked / f)]
    assert not missing
    assert os.access(unpacked / "usr/bin/kavrik", os.X_OK)
    assert os.access(unpacked / "usr/bin/kavrik-check", os.X_OK)
    with open(unpacked / "usr/share/doc/kavrik/kavrik.schema.json") as f:
        with open(os.path.join(ROOT, "docs", "kavrik.schema.json")) as src:
            assert f.read() == src.read()
    assert os.access(unpacked / "usr/share/doc/kavrik/examples/make-pki.sh", os.X_OK)
    for shipped, source in [("usr/share/bash-completion/completions/kavrik",
                             "dist/kavrik.bash-completion")] + [
            ("usr/share/doc/kavrik/examples/" + f, "examples/" + f)
            for f in example_files() + SHIPPED_EXTRAS]:
        with open(unpacked / shipped, "rb") as f, open(os.path.join(ROOT, source), "rb") as src:
            assert f.read() == src.read(), shipped
    for page in PAGES:
        section = page[-1]
        with gzip.open(unpacked / f"usr/share/man/man{section}/{page}.gz", "rt") as f:
            with open(os.path.join(ROOT, "man", page)) as src:
                assert f.read() == src.read()


def test_packaged_configuration_runs_no_tunnel(unpacked):
    # The packaged binary reads the packaged configuration and shows an empty tunnel list.
    r = run(str(unpacked / "usr/bin/kavrik"), "--showcfg", "--mono", "--config",
            str(unpacked / "etc/kavrik/config.json"))
    assert r.returncode == 0, r.stderr
    assert '"tunnels": []' in r.stdout
    # It is strict, and its empty tunnel list is the one warning, which strict does not count.
    assert '"strict": true' in r.stdout
    assert r.stderr == "WARNING: No tunnels are configured.\n"


def test_packaged_check_passes_the_packaged_configuration(unpacked):
    r = run(str(unpacked / "usr/bin/kavrik-check"), "--mono", "--config",
            str(unpacked / "etc/kavrik/config.json"), stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "", "WARNING: No tunnels are configured.\nSUCCESS: Configuration is valid.\n")


# The words after the command name, the last one being completed.
@pytest.mark.parametrize("words,want", [
    (["--c"], ["--config"]),
    (["-"], ["--config", "--help", "--mono"]),
    (["--config", "exa"], ["examples"]),
    (["--mono", "--config", "examples/term"], ["examples/terminate.json"]),
    # bash splits "--config=FILE" at "=" by default; without "=" in the word breaks it is one
    # word, and the candidates keep their "--config=".
    (["--config", "=", ""], sorted(f for f in os.listdir(ROOT) if f.endswith(".json") or
                                   os.path.isdir(os.path.join(ROOT, f)))),
    (["--config", "=", "examples/term"], ["examples/terminate.json"]),
    (["--config=examples/term"], ["--config=examples/terminate.json"]),
])
def test_kavrik_check_completion(words, want):
    script = ("source \"$1\"; shift; COMP_WORDS=(kavrik-check \"$@\"); "
              "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kavrik_check; "
              "printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = run("bash", "-c", script, "bash",
            os.path.join(ROOT, "dist", "kavrik-check.bash-completion"), *words, cwd=ROOT)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.split("\n")[:-1]) == want


def wait_for_line(proc, text, timeout=60):
    """Reads proc's standard error until text has come; the text read, and whether it came."""
    got = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
            return got.decode(errors="replace"), False
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            return got.decode(errors="replace"), False
        got += chunk
    return got.decode(errors="replace"), True


def test_packaged_examples_start_with_the_certificates_of_the_packaged_script(unpacked,
                                                                               tmp_path):
    # As the guide says: a copy of the installed examples, made complete by its own script.
    copy = tmp_path / "my examples"
    shutil.copytree(unpacked / "usr/share/doc/kavrik/examples", copy)
    r = run(str(copy / "make-pki.sh"), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (copy / "www" / "index.html").is_file()
    for name in sorted(f for f in os.listdir(copy) if f.endswith(".json")):
        # Every port 0, so that nothing here depends on which ports are free; the metrics
        # endpoint is then off.
        cfg = copy / name
        cfg.write_text(re.sub(r'"port": [0-9]+', '"port": 0', cfg.read_text()))
        proc = subprocess.Popen([str(unpacked / "usr/bin/kavrik"), "--foreground", "--mono",
                                 "--config", str(cfg)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=copy)
        try:
            err, started = wait_for_line(proc, "SUCCESS: Start successfully.")
            assert started, (name, err)
            assert "Failed" not in err, (name, err)
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=60) == 0, name
            proc.stderr.close()


def test_control_data(deb):
    fields = run("dpkg-deb", "-f", str(deb), "Package", "Depends").stdout
    assert "Package: kavrik" in fields
    depends = [d.strip().split()[0] for d in fields.split("Depends:")[1].split(",")]
    assert {"adduser", "libssl3", "libc6"} <= set(depends)
    ctrl = run("dpkg-deb", "-I", str(deb), "conffiles").stdout.split()
    assert sorted(ctrl) == ["/etc/kavrik/config.json", "/etc/logrotate.d/kavrik"]
    postinst = run("dpkg-deb", "-I", str(deb), "postinst").stdout
    assert re.search(r"adduser --system\b.* kavrik$", postinst, re.M)


def test_lintian_has_only_explained_findings(deb):
    need("lintian")
    r = run("lintian", "--pedantic", "--no-tag-display-limit", str(deb))
    tags = set(re.findall(r"^[EWP]: kavrik: ([a-z0-9-]+)", r.stdout, re.M))
    # The package is built for installing, not for an upload to Debian, so its first
    # changelog entry closes no "intent to package" bug.
    assert tags <= {"initial-upload-closes-no-bugs"}, r.stdout


@pytest.mark.parametrize("page", PAGES)
def test_manual_page_renders_without_warnings(page):
    need("groff")
    r = run("groff", "-ww", "-z", "-man", os.path.join(ROOT, "man", page))
    assert (r.returncode, r.stderr) == (0, "")


def test_unit_verifies_and_is_hardened(unpacked, tmp_path):
    need("systemd-analyze")
    # The scratch root gets what the unit needs from a system: its targets and /bin/kill.
    root = tmp_path / "root"
    shutil.copytree(unpacked, root, symlinks=True)
    units = root / unit_dir().lstrip("/")
    for f in os.listdir(unit_dir()):
        src = os.path.join(unit_dir(), f)
        if f.endswith((".target", ".slice")) and os.path.isfile(src) and not (units / f).exists():
            shutil.copy(src, units / f)
    os.makedirs(root / "bin", exist_ok=True)
    shutil.copy(shutil.which("kill", path="/bin:/usr/bin"), root / "bin" / "kill")
    unit = str(units / "kavrik.service")
    r = run("systemd-analyze", "verify", "--man=no", f"--root={root}", unit)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
    with open(unit) as f:
        text = f.read()
    assert "ExecStart=/usr/bin/kavrik --foreground --mono --config /etc/kavrik/config.json" in text
    # A reload checks the file first, and signals only when the check passed.
    assert ("ExecReload=/usr/bin/kavrik-check --mono --config /etc/kavrik/config.json\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n") in text
    r = run("systemd-analyze", "security", "--offline=true", f"--root={root}", unit)
    m = re.search(r"Overall exposure level for kavrik.service: ([0-9.]+)", r.stdout + r.stderr)
    assert m, r.stdout + r.stderr
    # docs/guide.md quotes the score.
    assert float(m.group(1)) <= 1.6


def test_cmake_install_into_a_prefix(tmp_path):
    dest = tmp_path / "dest dir"
    env = dict(os.environ, DESTDIR=str(dest))
    r = run("cmake", "--install", BUILD, "--prefix", "/opt/kavrik", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    for f in ["opt/kavrik/bin/kavrik", "opt/kavrik/bin/kavrik-check",
              "opt/kavrik/share/man/man1/kavrik.1.gz",
              "opt/kavrik/share/man/man1/kavrik-check.1.gz",
              "opt/kavrik/share/bash-completion/completions/kavrik",
              "opt/kavrik/share/bash-completion/completions/kavrik-check",
              "opt/kavrik/share/doc/kavrik/examples/terminate.json",
              "opt/kavrik/share/doc/kavrik/kavrik.schema.json",
              "opt/kavrik/share/doc/kavrik/examples/www/index.html",
              "opt/kavrik/share/doc/kavrik/examples/make-pki.sh",
              "etc/kavrik/config.json", unit_dir().lstrip("/") + "/kavrik.service"]:
        assert os.path.isfile(dest / f), f
    with open(dest / unit_dir().lstrip("/") / "kavrik.service") as f:
        assert "ExecStart=/opt/kavrik/bin/kavrik " in f.read()
    # An administrator's configuration survives a second install.
    with open(dest / "etc/kavrik/config.json", "w") as f:
        f.write("{}\n")
    r = run("cmake", "--install", BUILD, "--prefix", "/opt/kavrik", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(dest / "etc/kavrik/config.json") as f:
        assert f.read() == "{}\n"


def test_logrotate_script_reads_and_reopens_the_log_with_sigusr1(unpacked, tmp_path):
    """logrotate's own dry run reads the packaged script. It names the kavrik user, which a
    test machine lacks: the copy it reads names the user running the test instead, and a log
    directory of the test's own."""
    need("logrotate")
    with open(unpacked / "etc/logrotate.d/kavrik") as f:
        text = f.read()
    assert 'kill -USR1 "$pid"' in text and "-HUP" not in text
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "conn.log").write_text("a line\n")
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    conf = tmp_path / "kavrik.logrotate"
    conf.write_text(text.replace("/var/log/kavrik/*.log", f"\"{logs}/*.log\"")
                    .replace("kavrik kavrik", f"{user} {group}"))
    # Forced, so that the dry run goes as far as the script that signals kavrik.
    r = run("logrotate", "-d", "-f", "-s", str(tmp_path / "state"), str(conf))
    said = r.stdout + r.stderr
    assert r.returncode == 0, said
    assert "error" not in said.lower(), said
    assert f'rotating pattern: "{logs}/*.log"  forced from command line (8 rotations)' in said
    assert f"considering log {logs}/conn.log" in said and "running postrotate script" in said
