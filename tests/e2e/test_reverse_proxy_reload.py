"""Reloads under load through the reverse proxy: while client threads keep
issuing requests (on keep-alive and on fresh connections, a few of them slow
and with bodies) to a ferni that proxies to Python upstreams, the
configuration is replaced several times through the admin endpoint. No
request may be lost: every request gets a complete and correct answer,
reaches the upstream exactly once, and comes from one configuration
generation throughout."""
import hashlib
import http.client
import json
import random
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import Admin, free_port

RELOADS = 6
SLOW_BODY = 64 * 1024
SLOW_PARTS = 8


def slow_payload(req_id):
    """The body that /slow streams for a request id."""
    return (req_id.encode() + b"|") * 2000


class Upstream:
    """An HTTP/1.1 upstream that counts every request id it receives and
    answers with what it got: /get echoes the id, /post the body's length
    and digest, /slow streams a known body in parts with pauses."""

    def __init__(self, name):
        self.name = name
        self.seen = {}
        self.lock = threading.Lock()
        upstream = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def note(self):
                req_id = self.headers.get("X-Req-Id", "")
                with upstream.lock:
                    upstream.seen[req_id] = upstream.seen.get(req_id, 0) + 1
                return req_id

            def reply(self, body):
                self.send_response(200)
                self.send_header("X-Upstream", upstream.name)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                req_id = self.note()
                if self.path.startswith("/slow"):
                    body = slow_payload(req_id)
                    self.send_response(200)
                    self.send_header("X-Upstream", upstream.name)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    step = len(body) // 5 + 1
                    for i in range(0, len(body), step):
                        self.wfile.write(body[i:i + step])
                        self.wfile.flush()
                        time.sleep(0.15)
                    return
                self.reply(json.dumps({"id": req_id}).encode())

            def do_POST(self):
                req_id = self.note()
                n = int(self.headers.get("Content-Length", "0"))
                digest, got = hashlib.sha256(), 0
                while got < n:
                    data = self.rfile.read(min(n - got, 65536))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                self.reply(json.dumps({"id": req_id, "length": got, "sha256": digest.hexdigest()}).encode())

        class Server(ThreadingHTTPServer):
            request_queue_size = 256

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def count(self, req_id):
        with self.lock:
            return self.seen.get(req_id, 0)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def upstreams():
    ups = [Upstream("a"), Upstream("b")]
    yield ups
    for u in ups:
        u.close()


def proxy_config(admin_port, port, upstream, gen):
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": upstream.addr}],
               "headers": {"response": {"set": {"X-Gen": [str(gen)]}}}}
    return {"admin": {"listen": f"127.0.0.1:{admin_port}"},
            "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"],
                                                "routes": [{"handle": [handler]}]}}}}}


class Stale(Exception):
    """A reused keep-alive connection that the server had closed before it
    sent any byte of an answer: a client may send the request again on a
    fresh connection when the server never took the first one."""


class Load:
    """Client threads that keep issuing requests and check every answer."""

    def __init__(self, port, gen_upstream, deadline):
        self.port = port
        self.gen_upstream = gen_upstream  # generation -> the upstream name it proxies to
        self.deadline = deadline
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.failures = []
        self.answered = []     # (request id, upstream name)
        self.abandoned = []    # ids of requests whose connection was stale
        self.gens = set()
        self.last_gen = {}     # client thread -> generation of its last answer
        self.slow_done = 0
        self.seq = 0

    def new_id(self, kind):
        with self.lock:
            self.seq += 1
            return f"{kind}-{self.seq}"

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def running(self):
        return not self.stop.is_set() and time.time() < self.deadline

    def check(self, req_id, resp, body, want):
        """Checks one answer; want is the exact body or a callable that
        checks the decoded JSON."""
        gen = resp.getheader("X-Gen")
        name = resp.getheader("X-Upstream")
        if resp.status != 200 or gen is None or not gen.isdigit() or int(gen) not in self.gen_upstream:
            raise AssertionError(f"status {resp.status}, X-Gen {gen!r}, body {body[:200]!r}")
        if self.gen_upstream[int(gen)] != name:
            raise AssertionError(f"generation {gen} proxies to {self.gen_upstream[int(gen)]}, answered by {name}")
        if callable(want):
            want(json.loads(body))
        elif body != want:
            raise AssertionError(f"body of {len(body)} bytes differs from the {len(want)} expected")
        with self.lock:
            self.answered.append((req_id, name))
            self.gens.add(int(gen))
            self.last_gen[threading.current_thread().name] = int(gen)

    def exchange(self, conn, method, path, body=None, slow=False):
        """One request on conn: (id, response, body). Raises Stale when conn
        was reused and closed by the server before any answer byte."""
        reused = conn.sock is not None
        req_id = self.new_id(path.strip("/"))
        headers = {"X-Req-Id": req_id}
        try:
            if slow:
                conn.putrequest(method, path)
                conn.putheader("X-Req-Id", req_id)
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders()
                part = len(body) // SLOW_PARTS
                for i in range(0, len(body), part):
                    conn.send(body[i:i + part])
                    time.sleep(0.12)
            else:
                conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
            conn.close()
            if reused:
                with self.lock:
                    self.abandoned.append(req_id)
                raise Stale() from e
            raise
        return req_id, resp, resp.read()

    def get_check(self, req_id):
        def want(got):
            assert got == {"id": req_id}, got
        return want

    def post_check(self, req_id, data):
        digest = hashlib.sha256(data).hexdigest()

        def want(got):
            assert got == {"id": req_id, "length": len(data), "sha256": digest}, got
        return want

    def one(self, conn, rnd, slow=False):
        """One checked request of a random kind on conn."""
        for _ in range(3):
            try:
                if slow and rnd.random() < 0.5:
                    data = rnd.randbytes(SLOW_BODY)
                    req_id, resp, body = self.exchange(conn, "POST", "/post", data, slow=True)
                    self.check(req_id, resp, body, self.post_check(req_id, data))
                elif slow:
                    req_id, resp, body = self.exchange(conn, "GET", "/slow")
                    self.check(req_id, resp, body, slow_payload(req_id))
                elif rnd.random() < 0.4:
                    data = rnd.randbytes(rnd.randrange(1, 16384))
                    req_id, resp, body = self.exchange(conn, "POST", "/post", data)
                    self.check(req_id, resp, body, self.post_check(req_id, data))
                else:
                    req_id, resp, body = self.exchange(conn, "GET", "/get")
                    self.check(req_id, resp, body, self.get_check(req_id))
                return
            except Stale:
                continue  # once more, on a fresh connection
        raise AssertionError("three stale connections in a row")

    def keep_alive_worker(self, seed):
        rnd = random.Random(seed)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            while self.running():
                self.one(conn, rnd)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            self.fail(f"keep-alive: {type(e).__name__}: {e}")
        finally:
            conn.close()

    def fresh_worker(self, seed, slow=False):
        rnd = random.Random(seed)
        try:
            while self.running():
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
                try:
                    self.one(conn, rnd, slow=slow)
                finally:
                    conn.close()
                if slow:
                    with self.lock:
                        self.slow_done += 1
        except Exception as e:  # noqa: BLE001
            self.fail(f"{'slow' if slow else 'fresh'}: {type(e).__name__}: {e}")

    def start(self):
        self.threads = [threading.Thread(target=self.keep_alive_worker, args=(i,), name=f"keep-alive-{i}")
                        for i in range(4)]
        self.threads += [threading.Thread(target=self.fresh_worker, args=(10 + i,)) for i in range(2)]
        self.threads += [threading.Thread(target=self.fresh_worker, args=(20 + i, True)) for i in range(2)]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in self.threads), "a client thread hung"


@pytest.mark.parametrize("alternate", [False, True], ids=["same-upstream", "alternating-upstreams"])
def test_reloads_under_load_lose_no_request(ferni_run, upstreams, alternate):
    admin_port, port = free_port(), free_port()
    ups = {u.name: u for u in upstreams}
    gen_upstream = {g: ("b" if alternate and g % 2 else "a") for g in range(RELOADS + 1)}
    ferni_run(proxy_config(admin_port, port, ups[gen_upstream[0]], 0))
    admin = Admin(f"127.0.0.1:{admin_port}")

    load = Load(port, gen_upstream, deadline=time.time() + 60)
    load.start()
    try:
        time.sleep(0.5)
        for gen in range(1, RELOADS + 1):
            reply = admin.request("POST", "/load", json.dumps(proxy_config(admin_port, port, ups[gen_upstream[gen]],
                                                                            gen)))
            assert reply.status == 200, reply
            time.sleep(0.4)
        time.sleep(0.6)
    finally:
        load.finish()

    assert not load.failures, load.failures[:5]
    # The load really ran across the reloads.
    assert len(load.answered) > 200, len(load.answered)
    assert load.slow_done >= 4, load.slow_done
    assert len(load.gens) >= 4, sorted(load.gens)

    # Old generations drain: no keep-alive client stays on one.
    assert all(load.last_gen[f"keep-alive-{i}"] == RELOADS for i in range(4)), load.last_gen

    # Each answered request reached its upstream exactly once; a request
    # given up on a stale connection never reached one.
    time.sleep(0.5)
    twice = [(i, n) for i, n in load.answered if ups[n].count(i) != 1]
    assert not twice, twice[:5]
    reached = [i for i in load.abandoned if any(u.count(i) for u in upstreams)]
    assert not reached, reached

    # Once the reloads are over, the last configuration answers alone.
    last = RELOADS
    for _ in range(5):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/get", headers={"X-Req-Id": "final"})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        assert (resp.status, resp.getheader("X-Gen"), resp.getheader("X-Upstream")) == \
            (200, str(last), gen_upstream[last])
