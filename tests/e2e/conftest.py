"""Shared helpers of the end-to-end tests: the built binary, free ports,
polling, log entries, running instances and an admin client that speaks
through curl."""
import json
import os
import pathlib
import random
import socket
import subprocess
import threading
import time
from http.server import ThreadingHTTPServer

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def ferni_bin():
    path = os.environ.get("FERNI_BIN", str(ROOT / "build" / "src" / "cmd" / "ferni"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"ferni binary not found at {path}; build first")
    return path


_STEERING_VARIABLES = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "FERNI_ADMIN")


@pytest.fixture
def run_ferni(ferni_bin):
    def run(*args, timeout=30, **kw):
        # The caller's directory and admin settings must not steer a test.
        kw.setdefault("env", {k: v for k, v in os.environ.items() if k not in _STEERING_VARIABLES})
        return subprocess.run([ferni_bin, *args], capture_output=True, text=True, timeout=timeout, **kw)

    return run


_handed_out = set()


def _ephemeral_low():
    """The first port the kernel hands to outgoing connections."""
    try:
        return int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port nothing listens on, never one handed out before. It is taken
    below the kernel's ephemeral range when there is room there: a port from
    that range can become the local end of some outgoing connection before
    the test listens on it."""
    low = _ephemeral_low()
    for _ in range(200):
        port = random.randrange(10000, low) if low > 11000 else 0
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port found")


def wait_for(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class _QuietHTTPServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def serve_http(handler_class):
    """Serves handler_class (a BaseHTTPRequestHandler) on a free loopback
    port from a background thread; returns the server (stop it with
    stop_http)."""
    server = _QuietHTTPServer(("127.0.0.1", 0), handler_class)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_http(server):
    server.shutdown()
    server.server_close()


def start_nginx(prefix, conf_path, port):
    """Starts nginx with prefix and conf_path and waits for it on port."""
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", str(prefix), "-c", str(conf_path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    assert wait_for(lambda: port_open(port)), (proc.stderr.read1().decode() if proc.poll() is not None
                                                 else "nginx did not start")
    return proc


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of this test still "exists"; its state tells.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def write(path, text):
    path.write_text(text)
    return str(path)


def self_signed_cert(folder, name, ips=()):
    """A P-256 certificate for the DNS name (and IP addresses), valid for a
    day; (cert, key) paths."""
    key, crt = folder / f"{name}.key", folder / f"{name}.crt"
    san = ",".join([f"DNS:{name}"] + [f"IP:{ip}" for ip in ips])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-days", "1", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName={san}"], check=True, capture_output=True)
    key.chmod(0o600)
    return str(crt), str(key)


def parse_http(raw):
    """(status, {lower-case name: [values]}, body) of a raw response text."""
    head, _, body = raw.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers, body


def curl_get(url, *args):
    """parse_http() of a request made with curl (GET unless args say)."""
    r = subprocess.run(["curl", "-sS", "-i", *args, url], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return parse_http(r.stdout.decode())


def curl_fetch(url, *args):
    """Like curl_get, with the body as the raw bytes received."""
    r = subprocess.run(["curl", "-sS", "-i", *args, url], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status, headers, _ = parse_http(head.decode())
    return status, headers, body


def curl_status_body(url):
    """(status, body text) of a GET made with curl."""
    r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", url], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.decode().rpartition("\n")
    return int(status), body


def voviridod_site(ferni_run, tmp_path, body):
    """Runs one http:// site with the given directives; returns its base URL."""
    port = free_port()
    text = "{\n\tadmin 127.0.0.1:%d\n}\nhttp://127.0.0.1:%d {\n%s\n}\n" % (free_port(), port, body)
    ferni_run(None, "--config", write(tmp_path / "Voviridod", text))
    return f"http://127.0.0.1:{port}"


def static_response(body="", status=None, headers=None):
    """A static_response handler's JSON."""
    h = {"handler": "static_response", "body": body}
    if status:
        h["status_code"] = status
    if headers:
        h["headers"] = headers
    return h


def log_entries(text):
    """The entries that the default logger wrote (JSON lines)."""
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def error_entries(stderr):
    return [entry["msg"] for entry in log_entries(stderr) if entry.get("level") == "error"]


def _home_env(base):
    env = dict(os.environ)
    env.update(HOME=str(base / "home"), XDG_CONFIG_HOME=str(base / "cfg"), XDG_DATA_HOME=str(base / "data"))
    env.pop("FERNI_ADMIN", None)
    return env


@pytest.fixture
def home(tmp_path):
    """An environment whose directories lie in the test's folder."""
    return _home_env(tmp_path)


class Instance:
    """A `ferni run` process; its output goes to a file, which a pipe nobody
    reads could not take for long."""

    def __init__(self, proc, err_path):
        self.proc = proc
        self.err_path = err_path

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        return self.err_path.read_text()

    def log(self):
        return log_entries(self.stderr())

    def messages(self):
        return [entry["msg"] for entry in self.log()]

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def wait_logged(self, msg, timeout=10):
        return wait_for(lambda: msg in self.messages(), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class _Runner:
    def __init__(self, ferni_bin, folder, env):
        self.ferni_bin = ferni_bin
        self.folder = folder
        self.env = env
        self.started = []

    def __call__(self, config, *args, ready=True):
        """Runs a configuration (a JSON text, a value to encode, or None for
        none) in the test's folder and, when ready is set, waits until it
        serves."""
        n = len(self.started)
        if config is not None:
            text = config if isinstance(config, str) else json.dumps(config)
            args = ("--config", write(self.folder / f"ferni{n}.json", text), *args)
        err_path = self.folder / f"run{n}.err"
        with open(err_path, "w") as err:
            proc = subprocess.Popen([self.ferni_bin, "run", *args], stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                    env=self.env, cwd=self.folder)
        instance = Instance(proc, err_path)
        self.started.append(instance)
        if ready:
            served = wait_for(lambda: proc.poll() is not None or "serving initial configuration" in instance.messages())
            assert served and proc.poll() is None, instance.stderr()
        return instance

    def stop_all(self):
        for instance in self.started:
            instance.stop()


@pytest.fixture
def ferni_run(ferni_bin, tmp_path, home):
    runner = _Runner(ferni_bin, tmp_path, home)
    yield runner
    runner.stop_all()


@pytest.fixture(scope="module")
def ferni_run_shared(ferni_bin, tmp_path_factory):
    """ferni_run for instances that a whole module shares."""
    folder = tmp_path_factory.mktemp("shared")
    runner = _Runner(ferni_bin, folder, _home_env(folder))
    yield runner
    runner.stop_all()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def error(self):
        return self.json()["error"]

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body!r})"


class Admin:
    """The admin endpoint at a TCP address (host:port) or a unix socket path,
    reached with curl."""

    def __init__(self, address=None, unix_socket=None):
        self.unix_socket = unix_socket
        self.base = f"http://{address}" if address else "http://localhost"

    def request(self, method, path, body=None, content_type="application/json", headers=()):
        """One request; content_type None sends none. Each of headers
        replaces curl's own of that name: a value of None removes it, an
        empty text sends it empty."""
        args = ["curl", "-sS", "-i", "-X", method]
        if self.unix_socket:
            args += ["--unix-socket", str(self.unix_socket)]
        if body is not None:
            args += ["--data-binary", "@-", "-H", f"Content-Type: {content_type}" if content_type else "Content-Type:"]
        for name, value in headers:
            args += ["-H", f"{name}:" if value is None else f"{name};" if value == "" else f"{name}: {value}"]
        args.append(self.base + path)
        r = subprocess.run(args, input=(body or "").encode(), capture_output=True, timeout=20)
        assert r.returncode == 0, r.stderr.decode()
        return _parse_reply(r.stdout)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def config(self, path="/config/"):
        reply = self.get(path)
        assert reply.status == 200, reply
        return reply.json()


def _parse_reply(raw):
    while True:
        head, _, raw = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        if status != 100:
            break
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Reply(status, headers, raw.decode())
