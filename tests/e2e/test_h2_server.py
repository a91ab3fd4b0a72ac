"""The HTTP/2 server against real clients: curl, nghttp and h2load for the
ordinary paths, and hand-driven python3-h2 connections for the protocol's
edge cases. Drives the e2e server binary built beside the tests, with HTTP/2
in the clear (prior knowledge) and over TLS (ALPN)."""
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack
import pytest
from hyperframe.frame import DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _server_bin():
    ferni = pathlib.Path(os.environ.get("FERNI_BIN", str(ROOT / "build" / "src" / "cmd" / "ferni")))
    return ferni.parents[2] / "src" / "lib" / "http" / "ferni_http_e2e_server"


class Server:
    def __init__(self, tmp):
        path = _server_bin()
        if not os.access(path, os.X_OK):
            pytest.fail(f"e2e server not found at {path}; build first")
        cert, key = tmp / "cert.pem", tmp / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        (tmp / "hello.txt").write_text("hello over h2\n")
        self.proc = subprocess.Popen([str(path), "--addr", "127.0.0.1:0", "--dir", str(tmp),
                                      "--tls-cert", str(cert), "--tls-key", str(key)],
                                     stdout=subprocess.PIPE, text=True)
        plain = re.match(r"listening on (\S+)", self.proc.stdout.readline())
        secure = re.match(r"tls listening on (\S+)", self.proc.stdout.readline())
        assert plain and secure
        self.plain, self.tls = plain.group(1), secure.group(1)

    def addr(self):
        host, port = self.plain.split(":")
        return host, int(port)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("h2"))
    yield s
    assert s.stop() == 0


def run(*args, timeout=30):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


class Client:
    """A python3-h2 client connection with prior knowledge."""

    def __init__(self, addr, settings=None):
        self.sock = socket.create_connection(addr, timeout=5)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.events = []
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", body=None, trailers=None, end=True, extra=()):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", path)]
        self.conn.send_headers(sid, headers + list(extra), end_stream=end and body is None and not trailers)
        if body is not None:
            self.conn.send_data(sid, body.encode(), end_stream=end and not trailers)
        if trailers:
            self.conn.send_headers(sid, trailers, end_stream=True)
        self.flush()
        return sid

    def pump(self, until, timeout=5.0):
        """Reads until until(events) holds; False on timeout or close."""
        deadline = time.time() + timeout
        while not until(self.events):
            data = self.recv(deadline)
            if data is None:
                return False
            if not data:
                self.closed = True
                return until(self.events)
            self.events += self.conn.receive_data(data)
            self.flush()
        return True

    def recv(self, deadline):
        """Bytes from the socket, b"" at its end, None once the deadline passed."""
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                return self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return b""
        return None

    def raw_frames(self, until, timeout=5.0):
        """Frames as (type, flags, stream, payload) read past the h2 state
        machine (which stops at the first GOAWAY), until until(frames)."""
        deadline, buf, frames = time.time() + timeout, b"", []
        while not until(frames):
            data = self.recv(deadline)
            if not data:
                break
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                length = int.from_bytes(buf[:3], "big")
                frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff, buf[9:9 + length]))
                buf = buf[9 + length:]
        return frames

    def of(self, kind, sid=None):
        return [e for e in self.events if isinstance(e, kind) and (sid is None or e.stream_id == sid)]

    def body(self, sid):
        return b"".join(e.data for e in self.of(h2.events.DataReceived, sid))

    def ended(self, sid):
        return lambda ev: any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                              e.stream_id == sid for e in ev)

    def goaway(self):
        return lambda ev: any(isinstance(e, h2.events.ConnectionTerminated) for e in ev)


# ---- real clients ----

def test_curl_prior_knowledge_and_alpn(server):
    r = run("curl", "-sS", "-v", "--http2-prior-knowledge", "--data-binary", "abc", f"http://{server.plain}/echo")
    assert r.returncode == 0, r.stderr
    assert "< HTTP/2 200" in r.stderr
    assert "proto=HTTP/2.0" in r.stdout and "body=abc" in r.stdout
    s = run("curl", "-sSk", "-v", "--http2", f"https://{server.tls}/files/hello.txt")
    assert s.returncode == 0, s.stderr
    assert "ALPN: server accepted h2" in s.stderr
    assert s.stdout == "hello over h2\n"
    # HTTP/1.1 on both ports as before.
    one = run("curl", "-sS", f"http://{server.plain}/echo")
    assert "proto=HTTP/1.1" in one.stdout
    one_tls = run("curl", "-sSk", "--http1.1", f"https://{server.tls}/echo")
    assert "proto=HTTP/1.1" in one_tls.stdout


def test_nghttp_trailers_and_push(server):
    r = run("nghttp", "-v", f"http://{server.plain}/stream")
    assert r.returncode == 0, r.stderr
    assert all(f"part {i}\n" in r.stdout for i in range(3))
    assert "x-checksum: abc123" in r.stdout
    p = run("nghttp", "-nv", f"https://{server.tls}/push")
    assert p.returncode == 0, p.stderr
    assert "recv PUSH_PROMISE frame" in p.stdout
    assert ":path: /echo?pushed=1" in p.stdout


def test_h2load_many_streams(server):
    for url in (f"http://{server.plain}/echo", f"https://{server.tls}/echo"):
        r = run("h2load", "-n", "4000", "-c", "8", "-m", "16", url)
        assert r.returncode == 0, r.stderr
        assert "4000 succeeded, 0 failed, 0 errored" in r.stdout, r.stdout
        assert "status codes: 4000 2xx" in r.stdout


# ---- protocol edge cases ----

def test_bad_preface_over_tls_gets_goaway(server):
    host, port = server.tls.split(":")
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert s.selected_alpn_protocol() == "h2"
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"\0" * 32)
            data = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (ConnectionResetError, ssl.SSLError):
                pass
    # SETTINGS, then GOAWAY (type 7) with PROTOCOL_ERROR, then the end.
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        frames.append((data[3], data[9:9 + length]))
        data = data[9 + length:]
    goaways = [p for t, p in frames if t == 7]
    assert goaways and int.from_bytes(goaways[0][4:8], "big") == h2.errors.ErrorCodes.PROTOCOL_ERROR


def test_request_trailers_reach_the_handler(server):
    c = Client(server.addr())
    sid = c.request("/echo", "POST", body="payload", trailers=[("x-t", "tail")])
    assert c.pump(c.ended(sid))
    body = c.body(sid).decode()
    assert "body=payload" in body and "trailer X-T=tail" in body
    assert "length=-1" in body


def test_rapid_reset_flood_gets_enhance_your_calm(server):
    c = Client(server.addr())
    for _ in range(1500):
        sid = c.request("/slow")
        c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    try:
        c.flush()
    except (BrokenPipeError, ConnectionResetError):
        pass
    GOAWAY = 7
    frames = c.raw_frames(lambda f: any(t == GOAWAY for t, _, _, _ in f), timeout=10)
    goaways = [p for t, _, _, p in frames if t == GOAWAY]
    assert goaways and int.from_bytes(goaways[0][4:8], "big") == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
    # Others are served as before.
    ok = Client(server.addr())
    sid = ok.request("/echo")
    assert ok.pump(ok.ended(sid))


def test_flow_control_stall_and_resume(server):
    # A client that grants 16 KiB per stream and acknowledges nothing gets
    # exactly that much, until it opens its window.
    c = Client(server.addr(), {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
    assert c.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
    sid = c.request("/bytes?n=100000")
    c.pump(lambda ev: False, timeout=0.5)
    assert len(c.body(sid)) == 16384
    assert not c.ended(sid)(c.events)
    c.conn.increment_flow_control_window(200000, stream_id=sid)
    c.conn.increment_flow_control_window(200000)
    c.flush()
    assert c.pump(c.ended(sid))
    assert len(c.body(sid)) == 100000


def test_graceful_stop_sends_goaway_and_finishes_streams(tmp_path):
    s = Server(tmp_path)
    c = Client(s.addr())
    sid = c.request("/delay")
    time.sleep(0.1)
    s.proc.send_signal(signal.SIGTERM)
    frames = c.raw_frames(lambda f: False, timeout=5)
    DATA, GOAWAY, END_STREAM = 0, 7, 1
    goaways = [(int.from_bytes(p[:4], "big"), int.from_bytes(p[4:8], "big")) for t, _, _, p in frames if t == GOAWAY]
    # First a notice that no new streams are taken, then the final word
    # naming the last stream served; the stream in flight is answered.
    assert goaways == [(2 ** 31 - 1, 0), (sid, 0)]
    data = [(f, p) for t, f, st, p in frames if t == DATA and st == sid]
    assert b"".join(p for _, p in data) == b"delayed\n" and data[-1][0] & END_STREAM
    assert s.proc.wait(timeout=10) == 0


# ---- frames on closed streams, priorities, stream order (RFC 9113 5.1, 5.3) ----

class Raw:
    """A connection driven frame by frame, for what h2's state machine
    refuses to send."""
    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, server, tls):
        host, port = (server.tls if tls else server.plain).split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=5)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.enc, self.buf, self.frames = hpack.Encoder(), b"", []
        self.sock.sendall(self.PREFACE + SettingsFrame(0).serialize())

    def send(self, frame, stream_id=None):
        data = frame.serialize()
        if stream_id is not None:  # one hyperframe will not build
            data = data[:5] + stream_id.to_bytes(4, "big") + data[9:]
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def headers(self, sid, path="/echo", end=True, extra=(), depends_on=None):
        f = HeadersFrame(sid, self.enc.encode([(":method", "GET"), (":scheme", "http"),
                                               (":authority", "localhost"), (":path", path)] + list(extra)))
        f.flags.add("END_HEADERS")
        if end:
            f.flags.add("END_STREAM")
        if depends_on is not None:
            f.flags.add("PRIORITY")
            f.depends_on, f.stream_weight = depends_on, 15
        self.send(f)

    def data(self, sid, end=False):
        f = DataFrame(sid, b"x")
        if end:
            f.flags.add("END_STREAM")
        self.send(f)

    def wait(self, pred, timeout=5.0):
        """Reads frames (type, flags, stream, payload) until one matches;
        it, or None at the end of the connection or on timeout."""
        deadline = time.time() + timeout
        seen = len(self.frames)
        while True:
            for f in self.frames[seen:]:
                if pred(*f):
                    return f
            seen = len(self.frames)
            if time.time() >= deadline:
                return None
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                return None
            self.buf += data
            while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
                n = int.from_bytes(self.buf[:3], "big")
                self.frames.append((self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff,
                                    self.buf[9:9 + n]))
                self.buf = self.buf[9 + n:]

    def response_end(self, sid):
        return self.wait(lambda t, fl, st, p: st == sid and t in (0, 1) and fl & 1) is not None

    def reset_of(self, sid):
        f = self.wait(lambda t, fl, st, p: st == sid and t == 3)
        return f and int.from_bytes(f[3][:4], "big")

    def goaway(self, timeout=5.0):
        f = self.wait(lambda t, fl, st, p: t == 7, timeout)
        return f and int.from_bytes(f[3][4:8], "big")


E = h2.errors.ErrorCodes


def _data_after_client_reset(c):
    c.headers(1, "/echo", end=False)
    c.send(RstStreamFrame(1, E.CANCEL))
    c.data(1)
    assert c.goaway() == E.STREAM_CLOSED


def _headers_after_both_closed(c):
    c.headers(1)
    assert c.response_end(1)
    c.headers(1)
    assert c.goaway() == E.STREAM_CLOSED


def _data_after_our_reset(c):
    # A field HTTP/2 forbids: the server resets the stream while the client
    # may still be sending on it.
    c.headers(1, end=False, extra=[("connection", "close")])
    assert c.reset_of(1) == E.PROTOCOL_ERROR
    c.data(1)
    c.headers(1, extra=[("x-trailer", "late")])
    c.headers(3)
    assert c.response_end(3)
    assert c.goaway(timeout=0.3) is None


def _priority_on_stream_zero(c):
    c.send(PriorityFrame(1, depends_on=3, stream_weight=15), stream_id=0)
    assert c.goaway() == E.PROTOCOL_ERROR


def _priority_on_itself(c):
    c.send(PriorityFrame(1, depends_on=1, stream_weight=15))
    assert c.reset_of(1) == E.PROTOCOL_ERROR
    c.headers(3, depends_on=3)
    assert c.reset_of(3) == E.PROTOCOL_ERROR
    c.headers(5)
    assert c.response_end(5)
    assert c.goaway(timeout=0.3) is None


def _lower_new_stream_id(c):
    c.headers(5)
    assert c.response_end(5)
    c.headers(3)
    assert c.goaway() == E.PROTOCOL_ERROR


@pytest.mark.parametrize("tls", [False, True], ids=["h2c", "tls"])
@pytest.mark.parametrize("case", [_data_after_client_reset, _headers_after_both_closed, _data_after_our_reset,
                                  _priority_on_stream_zero, _priority_on_itself, _lower_new_stream_id],
                         ids=lambda f: f.__name__.strip("_"))
def test_stream_state_errors(server, case, tls):
    c = Raw(server, tls)
    try:
        case(c)
    finally:
        c.sock.close()


def test_forgotten_closed_streams(server):
    # Long after the server stopped remembering single streams, a frame on
    # one it reset is still let be (the client may not have seen the reset),
    # whereas one on a stream both ends closed still ends the connection.
    c = Raw(server, False)
    c.headers(1, end=False, extra=[("connection", "close")])
    assert c.reset_of(1) == E.PROTOCOL_ERROR
    for sid in range(3, 2 * 300, 2):
        c.headers(sid)
        assert c.response_end(sid)
    c.data(1)
    c.headers(601)
    assert c.response_end(601)
    c.data(3)
    assert c.goaway() == E.STREAM_CLOSED


# ---- what the framing layer refuses (RFC 9113 4-6, RFC 7541) ----

def _raw(c, ftype, flags, sid, payload):
    try:
        c.sock.sendall(len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") + payload)
    except (BrokenPipeError, ConnectionResetError):
        pass


def _head_block(c, extra=()):
    return c.enc.encode([(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", "/echo")]
                        + list(extra))


def _served(c, sid):
    c.headers(sid)
    return c.response_end(sid)


# (name, what the client does, the GOAWAY code expected, or None when the
# connection goes on and the RST_STREAM code of stream 1 expected)
PROTOCOL_CASES = [
    ("oversized frame", lambda c: _raw(c, 0x0, 0, 1, b"x" * 16385), E.FRAME_SIZE_ERROR, None),
    ("ping of 7 bytes", lambda c: _raw(c, 0x6, 0, 0, b"x" * 7), E.FRAME_SIZE_ERROR, None),
    ("ping on a stream", lambda c: _raw(c, 0x6, 0, 1, b"x" * 8), E.PROTOCOL_ERROR, None),
    ("settings of 5 bytes", lambda c: _raw(c, 0x4, 0, 0, b"\0" * 5), E.FRAME_SIZE_ERROR, None),
    ("settings ack with a payload", lambda c: _raw(c, 0x4, 1, 0, b"\0" * 6), E.FRAME_SIZE_ERROR, None),
    ("enable_push of 2", lambda c: _raw(c, 0x4, 0, 0, b"\0\x02\0\0\0\x02"), E.PROTOCOL_ERROR, None),
    ("initial window above 2^31-1", lambda c: _raw(c, 0x4, 0, 0, b"\0\x04\x80\0\0\0"), E.FLOW_CONTROL_ERROR, None),
    ("max frame size too small", lambda c: _raw(c, 0x4, 0, 0, b"\0\x05\0\0\x10\0"), E.PROTOCOL_ERROR, None),
    ("window update of 0 on the connection", lambda c: _raw(c, 0x8, 0, 0, b"\0\0\0\0"), E.PROTOCOL_ERROR, None),
    ("connection window overflow", lambda c: _raw(c, 0x8, 0, 0, b"\x7f\xff\xff\xff"), E.FLOW_CONTROL_ERROR, None),
    ("DATA on an idle stream", lambda c: _raw(c, 0x0, 0, 7, b"x"), E.PROTOCOL_ERROR, None),
    ("DATA on stream 0", lambda c: _raw(c, 0x0, 0, 0, b"x"), E.PROTOCOL_ERROR, None),
    ("RST_STREAM on an idle stream", lambda c: _raw(c, 0x3, 0, 9, b"\0\0\0\x08"), E.PROTOCOL_ERROR, None),
    ("HEADERS on an even stream", lambda c: _raw(c, 0x1, 0x5, 2, _head_block(c)), E.PROTOCOL_ERROR, None),
    ("PUSH_PROMISE from a client", lambda c: _raw(c, 0x5, 0x4, 1, b"\0\0\0\x02"), E.PROTOCOL_ERROR, None),
    ("CONTINUATION without HEADERS", lambda c: _raw(c, 0x9, 0x4, 1, b""), E.PROTOCOL_ERROR, None),
    ("header block interrupted", lambda c: (_raw(c, 0x1, 0x1, 1, _head_block(c)), _raw(c, 0x6, 0, 0, b"x" * 8)),
     E.PROTOCOL_ERROR, None),
    ("header block that does not decode", lambda c: _raw(c, 0x1, 0x5, 1, b"\x80"), E.COMPRESSION_ERROR, None),
    ("HEADERS padding past the frame", lambda c: _raw(c, 0x1, 0xd, 1, b"\xff" + _head_block(c)), E.PROTOCOL_ERROR,
     None),
    ("a block split over CONTINUATION", lambda c: (lambda b: (_raw(c, 0x1, 0x1, 1, b[:3]), _raw(c, 0x9, 0, 1, b[3:6]),
                                                              _raw(c, 0x9, 0x4, 1, b[6:])))(_head_block(c)),
     None, None),
    ("padded HEADERS", lambda c: _raw(c, 0x1, 0xd, 1, b"\x03" + _head_block(c) + b"\0\0\0"), None, None),
    ("unknown frame type", lambda c: (_raw(c, 0xfa, 0, 0, b"hello"), c.headers(1)), None, None),
    ("malformed request head", lambda c: _raw(c, 0x1, 0x5, 1, _head_block(c, [("Bad-Case", "x")])), None,
     E.PROTOCOL_ERROR),
    ("window update of 0 on a stream", lambda c: (c.headers(1, end=False), _raw(c, 0x8, 0, 1, b"\0\0\0\0")), None,
     E.PROTOCOL_ERROR),
    ("stream window overflow",
     lambda c: (c.headers(1, end=False), _raw(c, 0x8, 0, 1, b"\x7f\xff\xff\xff")), None, E.FLOW_CONTROL_ERROR),
    ("body longer than its content-length",
     lambda c: (_raw(c, 0x1, 0x4, 1, _head_block(c, [("content-length", "1")])), _raw(c, 0x0, 0x1, 1, b"xy")),
     None, E.PROTOCOL_ERROR),
    ("body shorter than its content-length",
     lambda c: (_raw(c, 0x1, 0x4, 1, _head_block(c, [("content-length", "3")])), _raw(c, 0x0, 0x1, 1, b"xy")),
     None, E.PROTOCOL_ERROR),
    ("PRIORITY of 4 bytes", lambda c: _raw(c, 0x2, 0, 1, b"\0\0\0\x03"), None, E.FRAME_SIZE_ERROR),
]


@pytest.mark.parametrize("name,act,goaway,reset", PROTOCOL_CASES, ids=[c[0] for c in PROTOCOL_CASES])
def test_protocol_errors(server, name, act, goaway, reset):
    c = Raw(server, False)
    try:
        act(c)
        if goaway is not None:
            assert c.goaway() == goaway
            return
        if reset is not None:
            assert c.reset_of(1) == reset
        else:
            assert c.response_end(1)
        # The connection goes on.
        assert _served(c, 3)
        assert c.goaway(timeout=0.2) is None
    finally:
        c.sock.close()


def test_flow_control_holds_both_ways(server):
    c = Raw(server, False)
    try:
        # PING is answered with its payload.
        _raw(c, 0x6, 0, 0, b"12345678")
        f = c.wait(lambda t, fl, st, p: t == 6)
        assert f[1] & 1 and f[3] == b"12345678"
        # A client window of 100 bytes holds a larger response back until
        # it grows.
        _raw(c, 0x4, 0, 0, b"\0\x04\0\0\0\x64")
        c.headers(1, path="/bytes?n=1000")
        got = c.wait(lambda t, fl, st, p: t == 0 and st == 1)
        assert got is not None and len(got[3]) == 100
        assert c.wait(lambda t, fl, st, p: t == 0 and st == 1, timeout=0.3) is None
        _raw(c, 0x4, 0, 0, b"\0\x04\0\x10\0\0")  # 1 MiB: the stream's window grows by the difference
        assert c.response_end(1)
    finally:
        c.sock.close()
