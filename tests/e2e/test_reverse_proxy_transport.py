"""The HTTP transport's dialer and connection settings against real
sockets: an upstream name that dnsmasq resolves to a stalled IPv4 listener
and a working IPv6 upstream is reached by falling back to IPv6 (unless the
fallback is turned off), small read and write buffers still carry large
heads and bodies intact, and the renegotiation levels load."""
import json
import socket
import subprocess
from http.server import BaseHTTPRequestHandler

import threading

import pytest

from conftest import _QuietHTTPServer, free_port, port_open, stop_http, wait_for


class _Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _answer(self, body):
        self.send_response(200)
        # A long header field: the head spans many small reads.
        self.send_header("X-Long", "h" * 6000)
        self.send_header("X-Family", "ipv6" if ":" in self.connection.getsockname()[0] else "ipv4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer(b"hello")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self._answer(self.rfile.read(n))


class _V6Server(_QuietHTTPServer):
    address_family = socket.AF_INET6


def _stalled_v4_listener(port):
    """A listener on 127.0.0.1:port whose accept queue is full, so that
    further connection attempts hang."""
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", port))
    lst.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    return [lst, *fillers]


@pytest.fixture(scope="module")
def dual_upstream(tmp_path_factory):
    """(port, dnsmasq port): dual.test resolves to 127.0.0.1 and ::1; the
    port stalls on the first and serves on the second."""
    try:
        server = _V6Server(("::1", 0), _Echo)
    except OSError:
        pytest.skip("no IPv6 loopback")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        stalled = _stalled_v4_listener(port)
    except OSError:
        stop_http(server)
        pytest.skip("the IPv4 side of the port is taken")
    dns_port = free_port()
    pid_file = tmp_path_factory.mktemp("dns") / "dnsmasq.pid"
    dns = subprocess.Popen(["dnsmasq", "--no-daemon", f"--port={dns_port}", "--listen-address=127.0.0.1",
                            "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                            "--user=root", f"--pid-file={pid_file}", "--local=/test/",
                            "--host-record=dual.test,127.0.0.1,::1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: dns.poll() is not None or port_open(dns_port)), "dnsmasq did not start"
    assert dns.poll() is None
    yield port, dns_port
    dns.terminate()
    dns.wait(10)
    for s in stalled:
        s.close()
    stop_http(server)


def _config(listen, upstream_port, dns_port, transport):
    transport = {"protocol": "http", "resolver": {"addresses": [f"127.0.0.1:{dns_port}"]}, **transport}
    return {
        "admin": {"listen": f"127.0.0.1:{free_port()}"},
        "apps": {"http": {"servers": {"srv0": {
            "listen": [f"127.0.0.1:{listen}"],
            "routes": [{"handle": [{"handler": "reverse_proxy", "transport": transport,
                                    "upstreams": [{"dial": f"dual.test:{upstream_port}"}]}]}],
        }}}},
    }


def _curl(url, payload=None):
    """(status, {lower-case name: value}, body) of a GET, or of a POST of payload."""
    args = ["curl", "-sS", "-D", "-", "-o", "-", url]
    if payload is not None:
        args += ["--data-binary", "@-", "-H", "Content-Type: application/octet-stream"]
    r = subprocess.run(args, input=payload, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def test_dial_falls_back_to_the_other_family(ferni_run, dual_upstream):
    port, dns_port = dual_upstream
    listen = free_port()
    ferni_run(_config(listen, port, dns_port, {"dial_timeout": "5s", "dial_fallback_delay": "50ms"}))
    status, headers, body = _curl(f"http://127.0.0.1:{listen}/")
    assert (status, body) == (200, b"hello")
    assert headers["x-family"] == "ipv6"

    # Without the fallback the stalled IPv4 attempt takes the whole dial,
    # which ends as a gateway timeout.
    listen = free_port()
    ferni_run(_config(listen, port, dns_port, {"dial_timeout": "1s", "dial_fallback_delay": "-1s"}))
    status, _, _ = _curl(f"http://127.0.0.1:{listen}/")
    assert status == 504
    errors = [e["msg"] for e in ferni_run.started[-1].log() if e.get("level") == "error"]
    assert any(f"dial tcp 127.0.0.1:{port}: i/o timeout" in m for m in errors), errors


def test_small_buffers_carry_large_messages(ferni_run, dual_upstream):
    port, dns_port = dual_upstream
    listen = free_port()
    ferni_run(_config(listen, port, dns_port, {"read_buffer_size": 512, "write_buffer_size": 700}))
    payload = bytes(range(256)) * 1000
    status, headers, body = _curl(f"http://127.0.0.1:{listen}/up", payload)
    assert status == 200
    assert headers["x-long"] == "h" * 6000
    assert body == payload


@pytest.mark.parametrize("level", ["never", "once", "freely"])
def test_renegotiation_levels_load(run_ferni, tmp_path, level):
    config = {"apps": {"http": {"servers": {"srv0": {
        "listen": ["127.0.0.1:8080"],
        "routes": [{"handle": [{"handler": "reverse_proxy",
                                "transport": {"protocol": "http", "tls": {"renegotiation": level}},
                                "upstreams": [{"dial": "127.0.0.1:8443"}]}]}],
    }}}}}
    path = tmp_path / "ferni.json"
    path.write_text(json.dumps(config))
    r = run_ferni("validate", "--config", str(path))
    assert r.returncode == 0, r.stderr
    path.write_text(json.dumps(config).replace(f'"renegotiation": "{level}"', '"renegotiation": "Freely"'))
    r = run_ferni("validate", "--config", str(path))
    assert r.returncode != 0
    assert "invalid TLS renegotiation level: Freely" in r.stderr
