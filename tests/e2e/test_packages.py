"""upgrade, add-package and remove-package against a stand-in for the
build-download service: a loopback HTTPS server with a certificate from a
test CA. The executable that gets replaced is a copy of the built one."""
import filecmp
import hashlib
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import threading
import urllib.parse

import pytest


def log(stderr):
    return [json.loads(line) for line in stderr.splitlines() if line.startswith("{")]


def errors(stderr):
    return [e["msg"] for e in log(stderr) if e["level"] == "error"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA, and a certificate from it for 127.0.0.1; and a second CA that
    the service's certificate does not come from."""
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-days", "2", "-subj",
                f"/CN=Test {ca}", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign", cwd=d)
    openssl("req", *ec, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "srv.crt", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    return d


class Service:
    """The stand-in service: serves `build` at /api/download and its SHA-256
    at /api/download/sha256, and records the queries it was asked."""

    def __init__(self, pki):
        self.build = b""
        self.mode = "ok"
        self.queries = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path == "/api/download":
                    service.queries.append(query)
                    if service.mode == "error":
                        body = json.dumps({"status_code": 400,
                                           "error": {"message": "no such package", "id": "req-17"}}).encode()
                        return self.reply(400, body)
                    if service.mode == "cut":
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(service.build)))
                        self.end_headers()
                        self.wfile.write(service.build[: len(service.build) // 2])
                        self.close_connection = True
                        return
                    return self.reply(200, service.build)
                if url.path == "/api/download/sha256":
                    published = service.build + (b"tampered" if service.mode == "mismatch" else b"")
                    return self.reply(200, hashlib.sha256(published).hexdigest().encode() + b"\n")
                self.reply(404, b"")

            def reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki / "srv.crt", pki / "srv.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service(pki):
    s = Service(pki)
    yield s
    s.close()


@pytest.fixture
def exe(ferni_bin, tmp_path):
    """A copy of the built executable, the one the commands replace."""
    path = tmp_path / "bin" / "ferni"
    path.parent.mkdir()
    shutil.copy2(ferni_bin, path)
    path.chmod(0o755)
    yield path
    # Each copy (and what replaced it) is as big as the build: keep none.
    shutil.rmtree(path.parent, ignore_errors=True)


@pytest.fixture
def run(exe, service, pki, tmp_path):
    def run(*args, trust="ca.crt", origin=None):
        env = dict(os.environ, HOME=str(tmp_path / "home"), SSL_CERT_FILE=str(pki / trust),
                   FERNI_BUILD_SERVICE=origin or service.origin)
        env.pop("https_proxy", None)
        env.pop("HTTPS_PROXY", None)
        return subprocess.run([str(exe), *args], capture_output=True, text=True, env=env, timeout=120)

    return run


@pytest.fixture(scope="module")
def delegate(ferni_bin, tmp_path_factory):
    """A copy of the built executable for small builds to run, so that
    nothing a build does can reach the build output."""
    path = tmp_path_factory.mktemp("delegate") / "ferni"
    shutil.copy2(ferni_bin, path)
    return path


def script_build(delegate, body=None):
    """A small build: a script that runs the delegate (or the given shell
    body)."""
    return ("#!/bin/sh\n" + (body or f'exec "{delegate}" "$@"') + "\n").encode()


def assert_untouched(exe, ferni_bin):
    assert filecmp.cmp(exe, ferni_bin, shallow=False)
    assert not os.path.exists(f"{exe}.tmp")


def test_upgrade_replaces_the_executable(run, service, exe, ferni_bin, delegate):
    # a whole executable, told apart from the original by a trailer
    service.build = delegate.read_bytes() + b"\0upgraded"
    r = run("upgrade")
    assert r.returncode == 0, r.stderr
    assert exe.read_bytes() == service.build
    assert stat.S_IMODE(exe.stat().st_mode) == 0o755
    assert not os.path.exists(f"{exe}.tmp")
    assert service.queries == [{"arch": ["amd64"], "os": ["linux"]}]

    version = subprocess.run([ferni_bin, "version"], capture_output=True, text=True).stdout
    assert r.stdout.startswith("\nModule versions:\n\n")
    assert r.stdout.endswith("\nVersion:\n" + version + "\n")
    messages = [e["msg"] for e in log(r.stderr)]
    assert messages[-1] == "upgrade successful; please restart any running Ferni instances"
    for m in ("this executable will be replaced", "requesting build", "build acquired; backing up current executable",
              "downloading binary", "download successful; displaying new binary details"):
        assert m in messages


def test_add_package_asks_for_the_packages_and_keeps_the_backup(run, service, exe, ferni_bin, delegate):
    service.build = script_build(delegate)
    r = run("add-package", "--keep-backup", "example.com/plug@v1.2.0", "example.org/other")
    assert r.returncode == 0, r.stderr
    assert sorted(service.queries[0]["p"]) == ["example.com/plug@v1.2.0", "example.org/other"]
    assert exe.read_bytes() == service.build
    assert filecmp.cmp(f"{exe}.tmp", ferni_bin, shallow=False)
    kept = [e for e in log(r.stderr) if e["msg"] == "skipped cleaning up the backup file"]
    assert kept and kept[0]["backup_path"] == f"{exe}.tmp"


@pytest.mark.parametrize(
    "mode, build, message",
    [
        ("mismatch", None, "verifying build: its SHA-256 digest"),
        ("cut", None, "receiving build: "),
        ("ok", "exit 3", "download succeeded, but unable to execute 'ferni list-modules': exit status 3"),
        ("error", None, "download failed: download failed: HTTP 400: no such package (id=req-17)"),
    ],
)
def test_failures_leave_the_original_executable(run, service, exe, ferni_bin, delegate, mode, build, message):
    service.mode = mode
    service.build = script_build(delegate, build) + b"#" * 100000
    r = run("upgrade")
    assert r.returncode == 1
    errs = errors(r.stderr)
    assert len(errs) == 1 and errs[0].startswith(message), errs
    assert len(service.queries) == 1
    assert_untouched(exe, ferni_bin)


@pytest.mark.parametrize(
    "args, message",
    [
        (["add-package"], "at least one package name must be specified"),
        (["remove-package"], "at least one package name must be specified"),
        (["add-package", "a@b@c"], "invalid module name: module path must not contain '@'"),
        (["add-package", "x.org/p@"], "invalid module name: version is required after '@'"),
        (["add-package", "@v1"], "invalid module name: module name is required"),
        (["add-package", "x.org/p@v1", "x.org/p@v1"], "package is already added"),
        (["add-package", "x.org/p", "x.org/p"], "package is already added"),
        (["remove-package", "x.org/p@v1"], "package is not added"),
    ],
)
def test_nothing_is_requested_for_bad_arguments(run, service, exe, ferni_bin, args, message):
    r = run(*args)
    assert r.returncode == 1
    assert errors(r.stderr) == [message]
    assert service.queries == []
    assert_untouched(exe, ferni_bin)


def test_service_must_be_trusted_https(run, service, exe, ferni_bin):
    r = run("upgrade", trust="other-ca.crt")
    assert r.returncode == 1
    assert errors(r.stderr)[0].startswith("download failed: secure request failed: ")
    assert service.queries == []

    r = run("upgrade", origin=service.origin.replace("https:", "http:"))
    assert r.returncode == 1
    assert "FERNI_BUILD_SERVICE must be an https origin" in errors(r.stderr)[0]
    assert_untouched(exe, ferni_bin)

