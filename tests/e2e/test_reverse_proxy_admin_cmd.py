"""The reverse proxy's upstreams admin route and health gauge on a running
instance, and the `ferni reverse-proxy` command in front of a small Python
upstream, reached with curl."""
import json
import signal
import subprocess
import threading
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import Admin, error_entries, free_port, log_entries, wait_for, curl_get as curl, serve_http, stop_http


class Upstream:
    """Answers every GET with what it received, as JSON; /slow waits until
    released, so that requests stay in flight."""

    def __init__(self):
        self.release = threading.Event()
        upstream = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/slow"):
                    upstream.release.wait(20)
                body = json.dumps({"path": self.path, "host": self.headers.get("Host"),
                                   "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("X-From-Upstream", "yes")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve_http(H)
        self.port = self.server.server_address[1]

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        self.release.set()
        stop_http(self.server)


@pytest.fixture
def upstream():
    u = Upstream()
    yield u
    u.close()


def proxy_config(admin_port, port, dials, passive=None):
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": d} for d in dials]}
    if passive:
        handler["health_checks"] = {"passive": passive}
    return {"admin": {"listen": f"127.0.0.1:{admin_port}"},
            "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": [handler]}]}}}}}


def healthy_series(admin):
    reply = admin.get("/metrics")
    assert reply.status == 200, reply
    return {line.split(" ")[0]: line.split(" ")[1] for line in reply.body.splitlines()
            if line.startswith("ferni_reverse_proxy_upstreams_healthy{")}


# ---- the admin route ----

def test_no_proxy_lists_nothing_and_only_get_is_allowed(ferni_run):
    admin_port = free_port()
    ferni_run({"admin": {"listen": f"127.0.0.1:{admin_port}"}})
    admin = Admin(f"127.0.0.1:{admin_port}")
    reply = admin.get("/reverse_proxy/upstreams")
    assert (reply.status, reply.body) == (200, "[]\n")
    assert reply.headers["content-type"] == "application/json"
    for method in ("POST", "PUT", "DELETE", "get"):
        reply = admin.request(method, "/reverse_proxy/upstreams")
        assert reply.status == 405, (method, reply)
        assert reply.error() == "method not allowed"


def test_upstreams_with_requests_in_flight_and_failures(ferni_run, upstream):
    admin_port, live_port, dead_port, dead = free_port(), free_port(), free_port(), f"127.0.0.1:{free_port()}"
    config = proxy_config(admin_port, live_port, [upstream.addr])
    # A second server proxies to nothing: each try there is one failure,
    # remembered for a minute.
    config["apps"]["http"]["servers"]["dead"] = proxy_config(
        admin_port, dead_port, [dead], passive={"fail_duration": "1m", "max_fails": 5})["apps"]["http"]["servers"]["s"]
    ferni_run(config)
    admin = Admin(f"127.0.0.1:{admin_port}")

    def listing():
        reply = admin.get("/reverse_proxy/upstreams")
        assert reply.status == 200, reply
        assert reply.body.endswith("\n")
        return {e["address"]: e for e in reply.json()}

    assert listing() == {upstream.addr: {"address": upstream.addr, "num_requests": 0, "fails": 0},
                         dead: {"address": dead, "num_requests": 0, "fails": 0}}

    assert curl(f"http://127.0.0.1:{dead_port}/")[0] == 502
    assert curl(f"http://127.0.0.1:{dead_port}/")[0] == 502
    assert listing()[dead] == {"address": dead, "num_requests": 0, "fails": 2}

    # Two requests held by the upstream are in flight to it.
    slow = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", f"http://127.0.0.1:{live_port}/slow"])
            for _ in range(2)]
    try:
        assert wait_for(lambda: listing()[upstream.addr]["num_requests"] == 2, timeout=15), listing()
    finally:
        upstream.release.set()
        for p in slow:
            p.wait(timeout=20)
    assert wait_for(lambda: listing()[upstream.addr]["num_requests"] == 0)


# ---- the health gauge ----

def test_health_gauge_follows_the_configuration(ferni_run, upstream):
    admin_port, port = free_port(), free_port()
    ferni_run(proxy_config(admin_port, port, [upstream.addr, upstream.addr]))
    admin = Admin(f"127.0.0.1:{admin_port}")
    series = f'ferni_reverse_proxy_upstreams_healthy{{upstream="{upstream.addr}"}}'
    assert wait_for(lambda: healthy_series(admin).get(series) == "1")
    # Two upstreams of the same address make one series.
    assert list(healthy_series(admin)) == [series]

    # A reload that drops the upstream drops its series.
    other = f"127.0.0.1:{free_port()}"
    reply = admin.request("POST", "/load", json.dumps(proxy_config(admin_port, port, [other])))
    assert reply.status == 200, reply
    new_series = f'ferni_reverse_proxy_upstreams_healthy{{upstream="{other}"}}'
    assert wait_for(lambda: healthy_series(admin) == {new_series: "1"}), healthy_series(admin)


# ---- the reverse-proxy command ----

class ProxyCommand:
    def __init__(self, proc, err_path):
        self.proc = proc
        self.err_path = err_path

    def log(self):
        return log_entries(self.err_path.read_text())

    def messages(self):
        return [e["msg"] for e in self.log()]


@pytest.fixture
def reverse_proxy(ferni_bin, tmp_path, home):
    started = []

    def start(*args):
        err_path = tmp_path / f"proxy{len(started)}.err"
        with open(err_path, "w") as err:
            proc = subprocess.Popen([ferni_bin, "reverse-proxy", *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, env=home, cwd=tmp_path)
        started.append(proc)
        p = ProxyCommand(proc, err_path)
        assert wait_for(lambda: proc.poll() is not None or "ferni proxying" in p.messages(), timeout=15)
        assert proc.poll() is None, err_path.read_text()
        return p

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_command_proxies_with_header_flags(reverse_proxy, upstream):
    port = free_port()
    p = reverse_proxy("--from", f":{port}", "--to", upstream.addr, "-H", "X-Up: 1", "--header-up", "x-up: 2",
                      "-d", "X-Down: yes, really", "--access-log")
    status, headers, body = curl(f"http://127.0.0.1:{port}/some/path?q=1")
    assert status == 200
    got = json.loads(body)
    assert got["path"] == "/some/path?q=1"
    assert got["headers"]["x-up"] == "2"
    assert got["host"] == f"127.0.0.1:{port}"
    assert headers["x-down"] == ["yes, really"]
    assert headers["x-from-upstream"] == ["yes"]

    proxying = [e for e in p.log() if e["msg"] == "ferni proxying"]
    assert proxying[0]["from"] == f"http://:{port}" and proxying[0]["to"] == [upstream.addr]
    assert wait_for(lambda: any(e.get("logger", "").startswith("http.log.access") for e in p.log()))

    p.proc.send_signal(signal.SIGINT)
    assert p.proc.wait(timeout=15) == 0


def test_command_change_host_header_and_several_upstreams(reverse_proxy, upstream):
    port = free_port()
    second = Upstream()
    try:
        p = reverse_proxy("-f", f"http://127.0.0.1:{port}", "-t", f"{upstream.addr},{second.addr}", "-c",
                          "-H", "Host: ignored", "--debug")
        for _ in range(6):
            status, _, body = curl(f"http://127.0.0.1:{port}/")
            assert status == 200
            assert json.loads(body)["host"] in (upstream.addr, second.addr)
        assert "using default load balancing policy" in p.messages()
        assert any(e["level"] == "debug" and e["msg"] == "selected upstream" for e in p.log())
        # The route matches the from host only.
        _, headers, body = curl(f"http://127.0.0.1:{port}/", "-H", "Host: elsewhere.example")
        assert "x-from-upstream" not in headers and body == ""
    finally:
        second.close()


@pytest.mark.parametrize("args,message", [
    ([], "--to is required"),
    (["--from", "localhost/app", "--to", "127.0.0.1:9"], "paths are not allowed: /app"),
    (["--from", ":1", "--to", "http://127.0.0.1:9/x"],
     "invalid upstream address http://127.0.0.1:9/x: for now, URLs for proxy upstreams only support scheme, host, "
     "and port components"),
    (["--from", ":1", "--to", "127.0.0.1:9", "-H", "NoColon"],
     'header-up 0: invalid format "NoColon" (expecting "Field: value")'),
    (["--from", ":1", "--to", "127.0.0.1:9", "-d", "X:"],
     'header-down 0: invalid format "X:" (expecting "Field: value")'),
])
def test_command_failures(run_ferni, home, args, message):
    r = run_ferni("reverse-proxy", *args, env=home, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    assert error_entries(r.stderr) == [message]


@pytest.mark.parametrize("args,part", [
    (["--to", "127.0.0.1:9"], "over HTTPS needs certificates"),
    (["--from", "http://localhost:1", "--to", "127.0.0.1:9", "--internal-certs"], "--internal-certs"),
])
def test_command_refuses_what_needs_certificate_automation(run_ferni, home, args, part):
    r = run_ferni("reverse-proxy", *args, env=home, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    errors = error_entries(r.stderr)
    assert len(errors) == 1 and part in errors[0] and "not available in this build" in errors[0], errors
