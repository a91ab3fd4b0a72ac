"""Upstreams that misbehave, through the ferni binary: one that closes the
connection without answering, one that stalls before its header, one that
dies in the middle of its body, one that resets the connection. Covers the
statuses they map to (502, 504, 499 in the access log), which failures are
retried and which are not (a body already sent is never sent again), and
passive health checks taking a failing upstream out of the running and
bringing it back once its failures are forgotten."""
import json
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import Admin, free_port, wait_for


class ScriptedUpstream:
    """A raw HTTP/1.1 upstream on loopback whose every connection does what
    `mode` says once the request head has arrived:
      ok       answers 200 with its name
      close    closes without a byte of answer
      reset    resets the connection (RST)
      stall    never answers (until the test ends)
      midbody  announces 100000 bytes, sends 1000, then closes
      early    answers 413 before reading the request body
      halfread reads 1 MiB of the request body, then closes
    It records every request line it got."""

    def __init__(self, name, mode="ok"):
        self.name = name
        self.mode = mode
        self.requests = []
        self.bodies = []
        self.done = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            with conn:
                conn.settimeout(10)
                buf = b""
                while True:
                    while b"\r\n\r\n" not in buf:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buf += data
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    lines = head.decode().split("\r\n")
                    self.requests.append(lines[0])
                    length = 0
                    for line in lines[1:]:
                        k, _, v = line.partition(":")
                        if k.strip().lower() == "content-length":
                            length = int(v)
                    mode = self.mode
                    if mode == "close":
                        return
                    if mode == "reset":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    if mode == "stall":
                        self.done.wait(30)
                        return
                    if mode == "early":
                        # Refuses the upload before reading it.
                        conn.sendall(b"HTTP/1.1 413 Too Big\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig")
                        conn.shutdown(socket.SHUT_WR)
                        time.sleep(0.5)
                        return
                    if mode == "halfread":
                        # Reads part of the upload, then goes away.
                        got = len(buf)
                        while got < min(length, 1 << 20):
                            data = conn.recv(65536)
                            if not data:
                                return
                            got += len(data)
                        return
                    while len(buf) < length:
                        data = conn.recv(65536)
                        if not data:
                            return
                        buf += data
                    body, buf = buf[:length], buf[length:]
                    self.bodies.append(body)
                    if mode == "midbody":
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
                        time.sleep(0.1)
                        return
                    reply = self.name.encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Upstream: %s\r\nContent-Length: %d\r\n\r\n%s"
                                 % (reply, len(reply), reply))
        except OSError:
            pass

    def close(self):
        self.done.set()
        self.sock.close()


@pytest.fixture
def scripted():
    made = []

    def make(name, mode="ok"):
        u = ScriptedUpstream(name, mode)
        made.append(u)
        return u

    yield make
    for u in made:
        u.close()


def run_proxy(ferni_run, handler):
    """One server with access logs in front of the handler; (instance, base URL, admin)."""
    admin_port, port = free_port(), free_port()
    cfg = {"admin": {"listen": f"127.0.0.1:{admin_port}"},
           "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], "logs": {},
                                               "routes": [{"handle": [handler]}]}}}}}
    inst = ferni_run(cfg)
    return inst, f"http://127.0.0.1:{port}", Admin(f"127.0.0.1:{admin_port}")


def proxy(upstreams, **extra):
    h = {"handler": "reverse_proxy", "upstreams": [{"dial": u.addr} for u in upstreams]}
    h.update(extra)
    return h


def curl(url, *args, timeout=20):
    """(exit code, status, body) of one request; status 0 when none came."""
    r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=timeout)
    body, _, code = r.stdout.rpartition(b"\n")
    return r.returncode, int(code or 0), body


def access_statuses(inst):
    return [e["status"] for e in inst.log() if e.get("logger") == "http.log.access" and "status" in e]


@pytest.mark.parametrize("mode", ["close", "reset"])
def test_broken_connection_gives_502_and_get_retries_elsewhere(ferni_run, scripted, mode):
    bad, good = scripted("bad", mode), scripted("good")
    inst, base, _ = run_proxy(ferni_run, proxy([bad], proxy_status_name="edge"))
    code, status, _ = curl(base + "/", "-D", "-")
    assert (code, status) == (0, 502)

    # first tries bad, which fails after the request went out: a GET is
    # retried on good, a POST is not (the upstream may have acted on it).
    lb = {"selection_policy": {"policy": "round_robin"}, "retries": 1}
    inst, base, _ = run_proxy(ferni_run, proxy([good, bad], load_balancing=lb))
    for _ in range(4):
        assert curl(base + "/get")[1:] == (200, b"good")
    statuses = [curl(base + "/post", "--data-binary", "payload")[1] for _ in range(4)]
    assert sorted(statuses) == [200, 200, 502, 502]
    assert sorted(access_statuses(inst)) == [200] * 6 + [502] * 2


def test_stalled_header_gives_504(ferni_run, scripted):
    stall = scripted("stall", "stall")
    transport = {"protocol": "http", "response_header_timeout": "300ms"}
    inst, base, _ = run_proxy(ferni_run, proxy([stall], transport=transport, proxy_status_name="edge"))
    r = subprocess.run(["curl", "-sS", "-i", base + "/"], capture_output=True, timeout=20)
    head = r.stdout.decode()
    assert head.startswith("HTTP/1.1 504"), head
    assert "Proxy-Status: edge;error=http_response_timeout" in head
    assert access_statuses(inst) == [504]


def test_client_gone_while_upstream_stalls_gives_499(ferni_run, scripted):
    stall = scripted("stall", "stall")
    inst, base, admin = run_proxy(ferni_run, proxy([stall]))
    code, status, _ = curl(base + "/", "--max-time", "0.5")
    assert code == 28 and status == 0  # curl's own timeout
    assert wait_for(lambda: access_statuses(inst) == [499])
    # The client going away counts no failure and leaves nothing in flight.
    assert wait_for(lambda: all(e["num_requests"] == 0 and e["fails"] == 0
                                for e in admin.get("/reverse_proxy/upstreams").json()))


def test_upstream_dying_mid_body_cuts_the_client_response(ferni_run, scripted):
    dying, good = scripted("dying", "midbody"), scripted("good")
    lb = {"selection_policy": {"policy": "first"}, "retries": 3}
    inst, base, _ = run_proxy(ferni_run, proxy([dying, good], load_balancing=lb))
    code, status, body = curl(base + "/")
    # The header went out, so the status stands; the body is cut short and
    # nothing is retried (the client already has part of an answer).
    assert code == 18 and status == 200  # curl: partial file
    assert body.startswith(b"x" * 1000) and len(body) < 100000
    assert len(dying.requests) == 1 and good.requests == []
    assert any(e.get("msg") == "aborting with incomplete response" for e in inst.log())


def test_passive_failures_take_an_upstream_out_until_forgotten(ferni_run, scripted):
    flaky, steady = scripted("flaky", "close"), scripted("steady")
    health = {"passive": {"fail_duration": "1500ms", "max_fails": 2}}
    lb = {"selection_policy": {"policy": "first"}, "retries": 2}
    inst, base, admin = run_proxy(ferni_run, proxy([flaky, steady], health_checks=health, load_balancing=lb))

    def fails():
        return {e["address"]: e["fails"] for e in admin.get("/reverse_proxy/upstreams").json()}

    # flaky stays first until its second failure; the third attempt goes
    # to steady.
    assert curl(base + "/")[1:] == (200, b"steady")
    assert len(flaky.requests) == 2 and fails()[flaky.addr] == 2
    # Two remembered failures: flaky is skipped altogether now.
    seen = len(flaky.requests)
    for _ in range(3):
        assert curl(base + "/")[1:] == (200, b"steady")
    assert len(flaky.requests) == seen
    # Forgotten after the fail duration, and chosen first again.
    flaky.mode = "ok"
    assert wait_for(lambda: fails()[flaky.addr] == 0, timeout=5)
    assert curl(base + "/")[1:] == (200, b"flaky")


def test_unhealthy_status_counts_once_per_matching_entry(ferni_run, scripted):
    # A listener answering 503 to everything: two entries both match.
    port = free_port()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    stop = threading.Event()

    def answer():
        while not stop.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                return
            with c:
                c.recv(65536)
                c.sendall(b"HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy")

    threading.Thread(target=answer, daemon=True).start()
    try:
        health = {"passive": {"fail_duration": "30s", "max_fails": 10, "unhealthy_status": [5, 503]}}
        addr = f"127.0.0.1:{port}"
        _, base, admin = run_proxy(ferni_run, {"handler": "reverse_proxy", "upstreams": [{"dial": addr}],
                                               "health_checks": health})
        assert curl(base + "/")[1:] == (503, b"busy")
        listing = {e["address"]: e for e in admin.get("/reverse_proxy/upstreams").json()}
        assert listing[addr]["fails"] == 2
    finally:
        stop.set()
        srv.close()


@pytest.mark.parametrize("mode,want", [("early", 413), ("halfread", 502)])
def test_upload_cut_short_by_the_upstream(ferni_run, scripted, tmp_path, mode, want):
    up = scripted(mode, mode)
    lb = {"selection_policy": {"policy": "first"}, "retries": 2}
    inst, base, admin = run_proxy(ferni_run, proxy([up], load_balancing=lb))
    payload = tmp_path / "upload.bin"
    payload.write_bytes(b"u" * (8 << 20))
    code, status, body = curl(base + "/upload", "--data-binary", f"@{payload}", "-H", "Expect:")
    assert status == want, (code, status, body)
    if want == 413:
        assert body == b"big"
    # The body was under way: it is never sent a second time.
    assert len(up.requests) == 1
    # Nothing stays in flight, and the proxy still serves.
    assert wait_for(lambda: all(e["num_requests"] == 0 for e in admin.get("/reverse_proxy/upstreams").json()))
    up.mode = "ok"
    assert curl(base + "/")[1:] == (200, mode.encode())
