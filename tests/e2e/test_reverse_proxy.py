"""The reverse proxy through the ferni binary: sites in front of small Python
upstreams started by the test and of nginx, reached with curl and raw
sockets. Covers load-balancing policies, retries past a dead upstream, the
error status with Proxy-Status when every upstream is down, forwarding
headers, streaming large bodies both ways, and cleartext HTTP/2 upstreams."""
import hashlib
import json
import os
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import free_port, write, serve_http, stop_http, start_nginx

BIG = 24 * 1024 * 1024  # bytes streamed each way


class Upstream:
    """An HTTP/1.1 server on loopback that tells who answered and what it got."""

    def __init__(self, name):
        self.name = name
        self.release = threading.Event()  # lets /stream send its second part
        self.fail_status = 0  # when set, /flaky answers with it
        upstream = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def reply(self, status, body, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.startswith("/upgrade") and self.headers.get("Upgrade", "").lower() == "echo":
                    # A raw protocol switch: whatever comes back is echoed.
                    self.send_response(101)
                    self.send_header("Upgrade", "echo")
                    self.send_header("Connection", "Upgrade")
                    self.end_headers()
                    self.wfile.flush()
                    while True:
                        data = self.rfile.read1(4096)
                        if not data:
                            break
                        self.wfile.write(data.upper())
                        self.wfile.flush()
                    self.close_connection = True
                    return
                if self.path.startswith("/big"):
                    self.send_response(200)
                    self.send_header("Content-Length", str(BIG))
                    self.send_header("Content-Type", "application/octet-stream")
                    self.end_headers()
                    chunk = bytes(range(256)) * 256
                    for _ in range(BIG // len(chunk)):
                        self.wfile.write(chunk)
                    return
                if self.path.startswith("/trailers"):
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.send_header("Trailer", "X-Checksum")
                    self.end_headers()
                    self.wfile.write(b"5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n")
                    return
                if self.path.startswith("/stream"):
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for part in (b"first\n", None, b"second\n"):
                        if part is None:
                            upstream.release.wait(15)
                            continue
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                    return
                if self.path.startswith("/flaky") and upstream.fail_status:
                    self.reply(upstream.fail_status, b"try elsewhere\n", [("X-Upstream", upstream.name)])
                    return
                info = {"name": upstream.name, "path": self.path, "method": self.command,
                        "headers": [[k, v] for k, v in self.headers.items()]}
                self.reply(200, json.dumps(info).encode(), [("Content-Type", "application/json"),
                                                           ("X-Upstream", upstream.name), ("X-Secret", "s")])

            def read_exactly(self, n, digest):
                got = 0
                while got < n:
                    data = self.rfile.read(min(n - got, 1 << 16))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                return got

            def do_POST(self):
                if self.path.startswith("/flaky") and upstream.fail_status:
                    self.read_exactly(int(self.headers.get("Content-Length", "0")), hashlib.sha256())
                    self.reply(upstream.fail_status, b"try elsewhere\n", [("X-Upstream", upstream.name)])
                    return
                digest = hashlib.sha256()
                if "chunked" in self.headers.get("Transfer-Encoding", ""):
                    length = 0
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b""):
                                pass
                            break
                        length += self.read_exactly(size, digest)
                        self.rfile.readline()
                    framing = "chunked"
                else:
                    length = self.read_exactly(int(self.headers.get("Content-Length", "0")), digest)
                    framing = "length"
                body = json.dumps({"name": upstream.name, "length": length, "sha256": digest.hexdigest(),
                                   "framing": framing})
                self.reply(200, body.encode(), [("Content-Type", "application/json")])

        self.server = serve_http(H)
        self.port = self.server.server_address[1]

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        self.release.set()
        stop_http(self.server)


@pytest.fixture(scope="module")
def upstreams():
    ups = [Upstream("a"), Upstream("b")]
    yield ups
    for u in ups:
        u.close()


def dead_addr():
    """An address where nothing listens."""
    return f"127.0.0.1:{free_port()}"


def curl(url, *args):
    """(status, {lower-case name: [values]}, body bytes)."""
    r = subprocess.run(["curl", "-sS", "-i", *args, url], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    raw = r.stdout
    while True:
        head, _, raw = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        if int(lines[0].split()[1]) != 100:
            break
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers, raw


def site(ferni_run, tmp_path, body, options=""):
    """Runs a one-site Voviridod whose block is body; returns its base URL."""
    port = free_port()
    text = "{\n\tadmin 127.0.0.1:%d\n%s}\nhttp://127.0.0.1:%d {\n%s\n}\n" % (free_port(), options, port, body)
    path = write(tmp_path / "Voviridod", text)
    ferni_run(None, "--config", path)
    return f"http://127.0.0.1:{port}"


def names(base, n, *args, path="/who"):
    return [curl(base + path, *args)[1]["x-upstream"][0] for _ in range(n)]


def test_round_robin_alternates(ferni_run, tmp_path, upstreams):
    a, b = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {b.addr} {{\n\t\tlb_policy round_robin\n\t}}")
    got = names(base, 6)
    # A fresh policy starts at the second upstream.
    assert got == ["b", "a", "b", "a", "b", "a"]


def test_first_policy_and_dead_upstream_skipped(ferni_run, tmp_path, upstreams):
    a, b = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {b.addr} {{\n\t\tlb_policy first\n\t}}")
    assert names(base, 3) == ["a", "a", "a"]

    # The dead upstream comes first: one counted failure takes it out of
    # the running, and the retry reaches b.
    body = (f"\treverse_proxy {dead_addr()} {b.addr} {{\n\t\tlb_policy first\n\t\tlb_retries 2\n"
            f"\t\tfail_duration 30s\n\t}}")
    base2 = site(ferni_run, tmp_path, body)
    for _ in range(4):
        status, h, _ = curl(base2 + "/who")
        assert status == 200 and h["x-upstream"] == ["b"]


def test_round_robin_retries_past_dead_upstream(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    body = f"\treverse_proxy {a.addr} {dead_addr()} {{\n\t\tlb_policy round_robin\n\t\tlb_retries 1\n\t}}"
    base = site(ferni_run, tmp_path, body)
    for _ in range(6):
        status, h, _ = curl(base + "/who", "-X", "POST", "--data-binary", "x")
        assert status == 200, h


def test_response_matching_retry_match_is_retried(ferni_run, tmp_path, upstreams):
    a, b = upstreams
    a.fail_status = 503
    match = '\t\tlb_retry_match "{http.reverse_proxy.status_code} == 503"\n'
    try:
        base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {b.addr} {{\n\t\tlb_policy round_robin\n"
                                         f"\t\tlb_retries 1\n\t\trequest_buffers 4KB\n{match}\t}}")
        for _ in range(4):
            assert names(base, 1, path="/flaky") == ["b"]
            # A body held whole goes again, whole, to b.
            status, _, raw = curl(base + "/flaky", "-X", "POST", "--data-binary", "x")
            assert status == 200 and json.loads(raw)["name"] == "b" and json.loads(raw)["length"] == 1
        # Without buffering a body that a's attempt consumed is not sent
        # again: a's answer stands.
        base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {b.addr} {{\n\t\tlb_policy round_robin\n"
                                         f"\t\tlb_retries 1\n{match}\t}}")
        got = [curl(base + "/flaky", "-X", "POST", "--data-binary", "x")[0] for _ in range(2)]
        assert got == [200, 503]
    finally:
        a.fail_status = 0


def test_buffered_responses_reach_the_client_whole(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    a.fail_status = 503
    try:
        base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {{\n\t\tresponse_buffers 1MB\n"
                                         f"\t\t@err status 503\n\t\thandle_response @err {{\n"
                                         f"\t\t\trespond \"handled {{rp.status_code}}\" 299\n\t\t}}\n\t}}")
        status, h, raw = curl(base + "/who")
        assert status == 200 and json.loads(raw)["name"] == "a", h
        status, _, raw = curl(base + "/big")
        assert status == 200 and hashlib.sha256(raw).hexdigest() == hashlib.sha256(
            (bytes(range(256)) * 256) * (BIG // 65536)).hexdigest()
        # A chunked answer keeps its trailer.
        r = subprocess.run(["curl", "-sS", "--raw", "-i", base + "/trailers"], capture_output=True, timeout=30)
        assert b"hello" in r.stdout and b"X-Checksum: abc123" in r.stdout, r.stdout
        # The buffered answer goes through handle_response too.
        status, _, raw = curl(base + "/flaky")
        assert (status, raw) == (299, b"handled 503")
    finally:
        a.fail_status = 0


def test_unix_socket_upstream(ferni_run, tmp_path):
    import socketserver

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def address_string(self):
            return "unix"

        def do_GET(self):
            body = f"unix says hi to {self.headers.get('X-Forwarded-For')}".encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True

    path = str(tmp_path / "up.sock")
    server = Server(path, H)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        base = site(ferni_run, tmp_path, f"\treverse_proxy unix/{path}")
        for _ in range(2):
            status, _, body = curl(base + "/")
            assert status == 200 and body == b"unix says hi to 127.0.0.1"
    finally:
        server.shutdown()
        server.server_close()


def test_all_down_gives_502_with_proxy_status(ferni_run, tmp_path):
    body = (f"\treverse_proxy {dead_addr()} {dead_addr()} {{\n\t\tlb_retries 2\n\t\tproxy_status_name edge\n\t}}")
    base = site(ferni_run, tmp_path, body)
    status, h, _ = curl(base + "/")
    assert status == 502
    assert h["proxy-status"] == ["edge;error=connection_refused"]

    # Without retries configured the first failure is final; without a
    # name there is no Proxy-Status.
    base2 = site(ferni_run, tmp_path, f"\treverse_proxy {dead_addr()}")
    status, h, _ = curl(base2 + "/")
    assert status == 502 and "proxy-status" not in h


def test_no_available_upstream_gives_503(ferni_run, tmp_path):
    # A JSON configuration with passive checks: one remembered failure
    # keeps the only upstream out of the running.
    dead = dead_addr()
    port = free_port()
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": dead}], "proxy_status_name": "edge",
               "health_checks": {"passive": {"fail_duration": 60_000_000_000}},
               "load_balancing": {"retries": 1}}
    servers = {"s": {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": [handler]}]}}
    ferni_run({"admin": {"listen": f"127.0.0.1:{free_port()}"}, "apps": {"http": {"servers": servers}}})
    status, h, _ = curl(f"http://127.0.0.1:{port}/")
    assert status == 502
    # The failure is remembered: now no upstream is available at all.
    status, h, _ = curl(f"http://127.0.0.1:{port}/")
    assert status == 503
    assert h["proxy-status"] == ["edge;error=destination_unavailable"]


def test_forwarded_headers_and_header_ops(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    body = (f"\treverse_proxy {a.addr} {{\n\t\theader_up X-Extra added\n\t\theader_up -X-Drop-Me\n"
            f"\t\theader_up X-Chosen {{http.reverse_proxy.upstream.hostport}}\n"
            f"\t\theader_down -X-Secret\n\t}}")
    base = site(ferni_run, tmp_path, body)
    status, h, raw = curl(base + "/who", "-H", "X-Forwarded-For: 6.6.6.6", "-H", "X-Forwarded-Host: evil",
                          "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-Drop-Me: 1",
                          "-H", "Proxy-Authorization: Basic Zm9vOmJhcg==")
    assert status == 200
    got = {}
    for k, v in json.loads(raw)["headers"]:
        got.setdefault(k.lower(), []).append(v)
    host = base.removeprefix("http://")
    assert got["x-forwarded-for"] == ["127.0.0.1"]  # the untrusted client's own value replaced
    assert got["x-forwarded-proto"] == ["http"]
    assert got["x-forwarded-host"] == [host]
    assert got["via"] == ["1.1 Ferni"]
    assert got["x-extra"] == ["added"]
    assert got["x-chosen"] == [a.addr]  # placeholders of the chosen upstream
    for gone in ("x-hop", "x-drop-me", "proxy-authorization", "connection"):
        assert gone not in got, gone
    # The response: the upstream's Server, a Via, header_down applied.
    assert h["via"] == ["1.1 Ferni"]
    assert h["x-upstream"] == ["a"]
    assert "x-secret" not in h


def test_trusted_proxies_append(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr} {{\n\t\ttrusted_proxies 127.0.0.1\n\t}}")
    _, _, raw = curl(base + "/who", "-H", "X-Forwarded-For: 198.51.100.1", "-H", "X-Forwarded-Proto: https")
    got = {k.lower(): v for k, v in json.loads(raw)["headers"]}
    assert got["x-forwarded-for"] == "198.51.100.1, 127.0.0.1"
    assert got["x-forwarded-proto"] == "https"


def test_forward_proxy_in_between(ferni_run, tmp_path, upstreams):
    a, b = upstreams
    # b stands in for a forward proxy: it sees the absolute-form target.
    body = (f"\treverse_proxy {a.addr} {{\n\t\ttransport http {{\n"
            f"\t\t\tforward_proxy_url http://{b.addr}\n\t\t}}\n\t}}")
    base = site(ferni_run, tmp_path, body)
    status, h, raw = curl(base + "/who")
    got = json.loads(raw)
    assert status == 200 and got["name"] == "b"
    assert got["path"] == f"http://{a.addr}/who"


def test_streaming_large_bodies_both_ways(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr}")
    # Upstream to client.
    r = subprocess.run(["curl", "-sS", "-o", "-", base + "/big"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    chunk = bytes(range(256)) * 256
    assert len(r.stdout) == BIG
    assert hashlib.sha256(r.stdout).hexdigest() == hashlib.sha256(chunk * (BIG // len(chunk))).hexdigest()
    # Client to upstream, with a known length and chunked.
    payload = os.urandom(BIG)
    path = tmp_path / "payload"
    path.write_bytes(payload)
    want = hashlib.sha256(payload).hexdigest()
    for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
        status, _, raw = curl(base + "/up", "-X", "POST", "--data-binary", f"@{path}", *extra)
        assert status == 200
        got = json.loads(raw)
        assert got["length"] == BIG and got["sha256"] == want
        assert got["framing"] == ("chunked" if extra else "length")


def send_in_pieces(base, payload, pieces, pause):
    """POSTs payload to /up over a raw socket in `pieces` parts `pause`
    seconds apart; the response bytes (b"" when the connection just ends)."""
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(payload))
        step = -(-len(payload) // pieces)
        for i in range(0, len(payload), step):
            try:
                s.sendall(payload[i:i + step])
            except OSError:
                break
            time.sleep(pause)
        out = b""
        try:
            while True:
                head, sep, body = out.partition(b"\r\n\r\n")
                if sep:
                    fields = dict(line.split(b":", 1) for line in head.split(b"\r\n")[1:] if b":" in line)
                    length = {k.strip().lower(): v for k, v in fields.items()}.get(b"content-length", b"0")
                    if len(body) >= int(length):
                        break
                data = s.recv(65536)
                if not data:
                    break
                out += data
        except OSError:
            pass
        return out


def test_slow_upload_under_body_idle_timeout(ferni_run, tmp_path, upstreams):
    # A body that arrives in pauses shorter than the idle timeout gets through
    # whole; one that stops for longer is cut off, and the proxy goes on.
    a, _ = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr}",
                options="\tservers {\n\t\ttimeouts {\n\t\t\tread_body_idle 1s\n\t\t}\n\t}\n")
    payload = os.urandom(3 << 20)
    out = send_in_pieces(base, payload, 6, 0.3)
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), out[:200]
    got = json.loads(body)
    assert got["length"] == len(payload) and got["sha256"] == hashlib.sha256(payload).hexdigest()
    out = send_in_pieces(base, payload, 2, 2.5)
    assert not out.startswith(b"HTTP/1.1 200"), out[:200]
    assert curl(base + "/up", "-X", "POST", "--data-binary", "ok")[0] == 200


def test_response_of_unknown_length_is_flushed_as_it_comes(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    a.release.clear()
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr}")
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        # The first part arrives while the upstream still holds the second.
        while b"first" not in got:
            data = s.recv(4096)
            assert data, got
            got += data
        assert b"second" not in got
        a.release.set()
        while b"second" not in got:
            data = s.recv(4096)
            assert data, got
            got += data
    a.release.clear()


def test_protocol_upgrade_is_joined_both_ways(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr}")
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /upgrade HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            data = s.recv(4096)
            assert data, head
            head += data
        status_line = head.split(b"\r\n")[0]
        assert status_line.startswith(b"HTTP/1.1 101"), head
        assert b"upgrade: echo" in head.lower()
        rest = head.split(b"\r\n\r\n", 1)[1]
        for word in (b"ping", b"pong"):
            s.sendall(word)
            got = rest
            while len(got) < len(word):
                data = s.recv(4096)
                assert data, got
                got += data
            assert got == word.upper()
            rest = b""


def test_response_trailers_pass_through(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    base = site(ferni_run, tmp_path, f"\treverse_proxy {a.addr}")
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /trailers HTTP/1.1\r\nHost: 127.0.0.1\r\nTE: trailers\r\n\r\n")
        got = b""
        # Up to the end of the trailer section after the last chunk.
        while not (b"\r\n0\r\n" in got and got.endswith(b"\r\n\r\n")):
            data = s.recv(4096)
            assert data, got
            got += data
    head, _, body = got.partition(b"\r\n\r\n")
    assert b"trailer: x-checksum" in head.lower()
    assert b"hello" in body
    assert b"X-Checksum: abc123" in body.split(b"\r\n0\r\n", 1)[1]


def test_read_timeout_ends_a_stalled_response(ferni_run, tmp_path, upstreams):
    a, _ = upstreams
    a.release.clear()
    body = f"\treverse_proxy {a.addr} {{\n\t\ttransport http {{\n\t\t\tread_timeout 300ms\n\t\t}}\n\t}}"
    base = site(ferni_run, tmp_path, body)
    port = int(base.rsplit(":", 1)[1])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            while True:
                data = s.recv(4096)
                if not data:
                    break
                got += data
        # The first part came, then the connection was cut: no last chunk.
        assert b"first" in got and b"second" not in got
        assert not got.endswith(b"0\r\n\r\n")
    finally:
        a.release.set()


def nginx_upstream(tmp_path, conf_body):
    """Starts nginx in the foreground with one server block; returns (process, port)."""
    port = free_port()
    root = tmp_path / "nginx"
    (root / "logs").mkdir(parents=True)
    (root / "www").mkdir()
    (root / "www" / "hello.txt").write_text("hello from nginx\n")
    (root / "www" / "big.bin").write_bytes(bytes(range(256)) * 4096 * 8)  # 8 MiB
    # Workers of an nginx started as root would run as nobody, who cannot
    # read the test's folder.
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = user + f"""daemon off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {root}/tmp_body;
    proxy_temp_path {root}/tmp_proxy;
    fastcgi_temp_path {root}/tmp_fcgi;
    uwsgi_temp_path {root}/tmp_uwsgi;
    scgi_temp_path {root}/tmp_scgi;
    server {{
        {conf_body.format(port=port)}
        root {root}/www;
        location = /whoami {{ return 200 "$server_protocol $http_x_forwarded_for $http_via\\n"; }}
        location = /pp {{ return 200 "$proxy_protocol_addr:$proxy_protocol_port"; }}
    }}
}}
"""
    path = root / "nginx.conf"
    path.write_text(conf)
    return start_nginx(root, path, port), port


@pytest.fixture
def nginx(tmp_path):
    started = []

    def start(conf_body):
        proc, port = nginx_upstream(tmp_path, conf_body)
        started.append(proc)
        return port

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


needs_nginx = pytest.mark.skipif(not os.access("/usr/sbin/nginx", os.X_OK), reason="nginx not installed")


@needs_nginx
def test_in_front_of_nginx(ferni_run, tmp_path, nginx):
    port = nginx("listen 127.0.0.1:{port};")
    base = site(ferni_run, tmp_path, f"\treverse_proxy 127.0.0.1:{port}")
    status, h, body = curl(base + "/hello.txt")
    assert status == 200 and body == b"hello from nginx\n"
    assert h["server"][0].startswith("nginx")
    status, _, body = curl(base + "/whoami")
    assert body == b"HTTP/1.1 127.0.0.1 1.1 Ferni\n"
    status, h, body = curl(base + "/missing")
    assert status == 404
    r = subprocess.run(["curl", "-sS", "-o", "-", base + "/big.bin"], capture_output=True, timeout=60)
    assert r.stdout == bytes(range(256)) * 4096 * 8


@needs_nginx
def test_h2c_upstream(ferni_run, tmp_path, nginx):
    port = nginx("listen 127.0.0.1:{port} http2;")
    base = site(ferni_run, tmp_path, f"\treverse_proxy h2c://127.0.0.1:{port}")
    status, h, body = curl(base + "/whoami")
    assert status == 200
    assert body.startswith(b"HTTP/2.0 127.0.0.1")
    assert h["via"] == ["2.0 Ferni"]
    status, _, body = curl(base + "/hello.txt")
    assert body == b"hello from nginx\n"


@needs_nginx
def test_tls_upstream(ferni_run, tmp_path, nginx):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=upstream.test",
                        "-addext", "subjectAltName=DNS:upstream.test"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    port = nginx(f"listen 127.0.0.1:{{port}} ssl http2; ssl_certificate {cert}; ssl_certificate_key {key};")
    # Verified against the given root, under the name the certificate has;
    # HTTP/2 is negotiated by ALPN.
    body = (f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
            f"\t\t\ttls_trusted_ca_certs {cert}\n\t\t\ttls_server_name upstream.test\n\t\t}}\n\t}}")
    base = site(ferni_run, tmp_path, body)
    status, h, got = curl(base + "/whoami")
    assert status == 200 and got == b"HTTP/2.0 127.0.0.1 1.1 Ferni\n"
    # Without trust in that root the handshake fails: 502.
    plain = site(ferni_run, tmp_path, f"\treverse_proxy https://127.0.0.1:{port}")
    assert curl(plain + "/whoami")[0] == 502
    skip = site(ferni_run, tmp_path, f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
                                     f"\t\t\ttls_insecure_skip_verify\n\t\t\tversions 1.1\n\t\t}}\n\t}}")
    status, _, got = curl(skip + "/whoami")
    assert status == 200 and got.startswith(b"HTTP/1.1 ")


@needs_nginx
def test_tls_upstream_curves(ferni_run, tmp_path, nginx):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    # RSA: an EC certificate would tie the handshake to its own curve as well.
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "1", "-subj", "/CN=upstream.test"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    port = nginx(f"listen 127.0.0.1:{{port}} ssl; ssl_certificate {cert}; ssl_certificate_key {key}; "
                 "ssl_ecdh_curve secp384r1;")
    # The upstream agrees only on P-384: offering it works, offering X25519 alone fails the handshake.
    for curves, want in (("secp384r1 x25519", 200), ("x25519", 502)):
        base = site(ferni_run, tmp_path, f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
                                         f"\t\t\ttls_insecure_skip_verify\n\t\t\ttls_curves {curves}\n\t\t}}\n\t}}")
        got = curl(base + "/whoami")
        assert got[0] == want, (curves, got)


@needs_nginx
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_proxy_protocol_to_upstream(ferni_run, tmp_path, nginx, version):
    port = nginx("listen 127.0.0.1:{port} proxy_protocol;")
    body = f"\treverse_proxy 127.0.0.1:{port} {{\n\t\ttransport http {{\n\t\t\tproxy_protocol {version}\n\t\t}}\n\t}}"
    base = site(ferni_run, tmp_path, body)
    for _ in range(2):
        r = subprocess.run(["curl", "-sS", "-w", " %{local_port}", base + "/pp"], capture_output=True, timeout=20)
        assert r.returncode == 0, r.stderr
        seen, local_port = r.stdout.decode().split(" ")
        # The upstream learns the client's own address and port.
        assert seen == f"127.0.0.1:{local_port}"


def test_bad_upstream_address_fails_to_load(ferni_bin, tmp_path, home):
    path = write(tmp_path / "Voviridod", "http://127.0.0.1:%d {\n\treverse_proxy wss://backend\n}\n" % free_port())
    r = subprocess.run([ferni_bin, "run", "--config", path], capture_output=True, timeout=30, env=home, cwd=tmp_path)
    assert r.returncode != 0
    assert "the scheme wss:// is only supported in browsers; use https:// instead" in r.stderr.decode()


def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr


def make_ca(folder, name):
    """A root certificate authority; (cert path, key path)."""
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
            "-out", str(cert), "-days", "1", "-subj", f"/CN={name}")
    return cert, key


def issue(folder, ca, name, *ext):
    """A certificate for name signed by ca; (cert path, key path)."""
    cert, key, csr = folder / f"{name}.pem", folder / f"{name}.key", folder / f"{name}.csr"
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
            "-out", str(csr), "-subj", f"/CN={name}")
    extfile = folder / f"{name}.ext"
    extfile.write_text("\n".join(ext) + "\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]), "-CAcreateserial",
            "-out", str(cert), "-days", "1", "-extfile", str(extfile))
    return cert, key


@needs_nginx
def test_client_certificate_checked_by_nginx(ferni_run, tmp_path, nginx):
    ca, other = make_ca(tmp_path, "clients-ca"), make_ca(tmp_path, "other-ca")
    server = issue(tmp_path, ca, "upstream.test", "subjectAltName=DNS:upstream.test")
    client = issue(tmp_path, ca, "ferni-client", "extendedKeyUsage=clientAuth")
    stranger = issue(tmp_path, other, "stranger", "extendedKeyUsage=clientAuth")
    port = nginx(f"listen 127.0.0.1:{{port}} ssl; ssl_certificate {server[0]}; ssl_certificate_key {server[1]}; "
                 f"ssl_client_certificate {ca[0]}; ssl_verify_client on; "
                 'location = /client {{ return 200 "$ssl_client_verify $ssl_client_s_dn"; }}')

    def through(auth):
        body = (f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
                f"\t\t\ttls_trusted_ca_certs {ca[0]}\n\t\t\ttls_server_name upstream.test\n{auth}\t\t}}\n\t}}")
        return curl(site(ferni_run, tmp_path, body) + "/client")

    status, _, got = through(f"\t\t\ttls_client_auth {client[0]} {client[1]}\n")
    assert (status, got) == (200, b"SUCCESS CN=ferni-client")
    # Without a certificate, or with one of another authority, nginx refuses.
    status, _, got = through("")
    assert status == 400 and b"No required SSL certificate was sent" in got
    status, _, got = through(f"\t\t\ttls_client_auth {stranger[0]} {stranger[1]}\n")
    assert status == 400 and b"certificate error" in got


needs_nghttpd = pytest.mark.skipif(not os.access("/usr/sbin/nghttpd", os.X_OK), reason="nghttpd not installed")


@pytest.fixture
def nghttpd(tmp_path):
    """Starts nghttpd on a document root holding hello.txt; returns the port.
    tls: whether it speaks TLS (h2 by ALPN) or cleartext HTTP/2."""
    started = []
    docroot = tmp_path / "h2root"
    docroot.mkdir()
    (docroot / "hello.txt").write_text("hello from nghttpd\n")

    def start(tls):
        port = free_port()
        args = ["nghttpd", "-a", "127.0.0.1", "-d", str(docroot), "--echo-upload", str(port)]
        if tls:
            cert, key = tmp_path / "h2.pem", tmp_path / "h2.key"
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=h2.test")
            args += [str(key), str(cert)]
        else:
            args.insert(1, "--no-tls")
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(proc)
        with socket.socket() as s:
            for _ in range(200):
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
                threading.Event().wait(0.02)
        return port

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


@needs_nghttpd
@pytest.mark.parametrize("tls", [True, False], ids=["h2", "h2c"])
def test_nghttpd_upstream(ferni_run, tmp_path, nghttpd, tls):
    port = nghttpd(tls)
    if tls:
        body = (f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
                f"\t\t\ttls_insecure_skip_verify\n\t\t}}\n\t}}")
    else:
        body = f"\treverse_proxy h2c://127.0.0.1:{port}"
    base = site(ferni_run, tmp_path, body)
    status, h, got = curl(base + "/hello.txt")
    assert (status, got) == (200, b"hello from nghttpd\n")
    assert h["server"][0].startswith("nghttpd") and h["via"] == ["2.0 Ferni"]
    assert curl(base + "/missing")[0] == 404
    # Uploads echoed back, several at once.
    payload = tmp_path / "upload.bin"
    payload.write_bytes(os.urandom(3 * 1024 * 1024 + 7))
    want = hashlib.sha256(payload.read_bytes()).hexdigest()

    def upload(out):
        r = subprocess.run(["curl", "-sS", "-o", "-", "--data-binary", f"@{payload}", base + "/echo"],
                           capture_output=True, timeout=60)
        out.append(hashlib.sha256(r.stdout).hexdigest() if r.returncode == 0 else r.stderr)

    results = []
    threads = [threading.Thread(target=upload, args=(results,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4


class ConnectProxy:
    """A forward proxy that only tunnels: CONNECT, then bytes both ways.
    refuse: answer 403 instead."""

    def __init__(self, refuse=False):
        self.targets = []
        self.refuse = refuse
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            method, target, _ = head.split(b"\r\n", 1)[0].decode().split(" ", 2)
            self.targets.append(f"{method} {target}")
            if self.refuse or method != "CONNECT":
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(":", 1)
            with socket.create_connection((host, int(port))) as up:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

                def pump(src, dst):
                    try:
                        while data := src.recv(65536):
                            dst.sendall(data)
                    except OSError:
                        pass
                    finally:
                        try:
                            dst.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass

                t = threading.Thread(target=pump, args=(up, conn), daemon=True)
                t.start()
                pump(conn, up)
                t.join(10)

    def close(self):
        self.sock.close()


@needs_nghttpd
def test_https_upstream_through_a_connect_proxy(ferni_run, tmp_path, nghttpd):
    port = nghttpd(True)
    tunnel, refusing = ConnectProxy(), ConnectProxy(refuse=True)
    try:
        def through(proxy_port):
            body = (f"\treverse_proxy https://127.0.0.1:{port} {{\n\t\ttransport http {{\n"
                    f"\t\t\ttls_insecure_skip_verify\n\t\t\tnetwork_proxy url http://127.0.0.1:{proxy_port}\n"
                    "\t\t}\n\t}")
            return site(ferni_run, tmp_path, body)

        base = through(tunnel.port)
        for _ in range(3):
            status, h, got = curl(base + "/hello.txt")
            assert (status, got) == (200, b"hello from nghttpd\n") and h["via"] == ["2.0 Ferni"]
        # Tunnels to the upstream (pools are per event loop, so maybe more than one).
        assert set(tunnel.targets) == {f"CONNECT 127.0.0.1:{port}"}
        assert curl(through(refusing.port) + "/hello.txt")[0] == 502
        assert refusing.targets == [f"CONNECT 127.0.0.1:{port}"]
    finally:
        tunnel.close()
        refusing.close()
