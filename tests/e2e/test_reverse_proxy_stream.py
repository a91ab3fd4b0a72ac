"""Streaming through the reverse proxy with real peers: WebSocket sessions
(python3-websockets upstream, websockets and raw-socket clients), raw
upgraded tunnels with half-close, close frames on a reload, sessions that
outlive a reload by stream_close_delay, stream_timeout, timed flushing of
slowly trickled bodies, and WebSocket over HTTP/2 extended CONNECT."""
import asyncio
import base64
import json
import os
import queue
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import pytest
import websockets

from conftest import Admin, free_port, wait_for

# ---- peers ----


class WSUpstream:
    """A websockets server on its own event loop thread: echoes text
    messages as "echo:<msg>" and notes each session's close code."""

    def __init__(self):
        self.closed = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def start():
            return await websockets.serve(self.handler, "127.0.0.1", 0)

        self.server = asyncio.run_coroutine_threadsafe(start(), self.loop).result(10)
        self.port = self.server.sockets[0].getsockname()[1]

    async def handler(self, ws, path=None):
        try:
            async for msg in ws:
                await ws.send(f"echo:{msg}")
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.put(ws.close_code)

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class ThreadedUpstream:
    """A raw upstream on a loopback port with a thread per connection;
    subclasses answer in session(conn)."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    @staticmethod
    def read_head(conn):
        """The bytes up to and past the end of the request head, or None
        when the client leaves first."""
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(4096)
            if not data:
                return None
            buf += data
        return buf

    def close(self):
        self.sock.close()


class TunnelUpstream(ThreadedUpstream):
    """A raw upstream that switches to the "tunnel" protocol, reads until
    the client stops sending, answers "got:<all>" and closes."""

    def session(self, conn):
        with conn:
            buf = self.read_head(conn)
            if buf is None:
                return
            rest = buf.partition(b"\r\n\r\n")[2]
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n\r\n")
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                rest += data
            conn.sendall(b"got:" + rest)


class TrickleUpstream(ThreadedUpstream):
    """An HTTP/1.1 upstream whose /trickle sends its head, waits, then sends
    its body (of known length) in pieces far apart; /sse does the same as an
    event stream. Each piece's send time is noted."""

    PIECES = [b"one;", b"two;", b"three;"]
    GAP = 1.2

    def __init__(self):
        self.sent = []
        super().__init__()

    def session(self, conn):
        with conn:
            buf = self.read_head(conn)
            if buf is None:
                return
            path = buf.split(b" ")[1]
            ctype = b"text/event-stream; charset=utf-8" if path == b"/sse" else b"text/plain"
            body_len = sum(len(p) for p in self.PIECES)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype + b"\r\nContent-Length: %d\r\n\r\n" % body_len)
            for piece in self.PIECES:
                time.sleep(self.GAP)
                self.sent.append(time.time())
                conn.sendall(piece)


# ---- clients ----


def ws_frame(payload, opcode=1):
    """A masked client frame (payloads below 126 bytes)."""
    key = os.urandom(4)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + body


class RawWS:
    """A WebSocket client over a plain socket, to see the exact bytes."""

    def __init__(self, port, early=b"", path="/chat"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode() + early)
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = self.sock.recv(4096)
            assert data, buf
            buf += data
        self.head, _, self.buf = buf.partition(b"\r\n\r\n")

    def read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(4096)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        """(first byte, payload) of the next server frame."""
        b0, b1 = self.read(2)
        assert not b1 & 0x80, "server frames are not masked"
        return b0, self.read(b1 & 0x7f)

    def send(self, text):
        self.sock.sendall(ws_frame(text.encode()))

    def rest(self):
        """Everything until the server closes the connection."""
        out = self.buf
        self.buf = b""
        while True:
            data = self.sock.recv(4096)
            if not data:
                return out
            out += data


def assert_goodbye(rest):
    """What a client read until the end: our close frame, then at most the
    upstream's answering close frame relayed."""
    assert rest[:4] == b"\x88\x02\x03\xe9", rest
    assert rest[4:] in (b"", b"\x88\x02\x03\xe9"), rest


def proxy_config(admin_port, port, upstream, gen=0, debug=False, **extra):
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": upstream}],
               "headers": {"response": {"set": {"X-Gen": [str(gen)]}}}, **extra}
    cfg = {"admin": {"listen": f"127.0.0.1:{admin_port}"},
           "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], "protocols": ["h1", "h2c"],
                                               "routes": [{"handle": [handler]}]}}}}}
    if debug:
        cfg["logging"] = {"logs": {"default": {"level": "DEBUG"}}}
    return cfg


@pytest.fixture
def ws_upstream():
    u = WSUpstream()
    yield u
    u.close()


def reload(admin_port, cfg):
    reply = Admin(f"127.0.0.1:{admin_port}").request("POST", "/load", json.dumps(cfg))
    assert reply.status == 200, reply


# ---- WebSocket over HTTP/1.1 ----


def test_websocket_both_directions(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    ferni_run(proxy_config(admin_port, port, ws_upstream.addr))

    async def session():
        async with websockets.connect(f"ws://127.0.0.1:{port}/chat") as ws:
            # The handshake's answer went through (the accept key checked out).
            for msg in ["hello", "x" * 70000, "third"]:
                await ws.send(msg)
                assert await ws.recv() == f"echo:{msg}"
            await ws.close()

    asyncio.run(asyncio.wait_for(session(), 20))
    assert ws_upstream.closed.get(timeout=10) == 1000


def test_bytes_right_behind_the_upgrade_arrive_first(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    ferni_run(proxy_config(admin_port, port, ws_upstream.addr))
    c = RawWS(port, early=ws_frame(b"early") + ws_frame(b"second"))
    assert c.head.startswith(b"HTTP/1.1 101"), c.head
    assert b"Sec-WebSocket-Accept:" in c.head  # the spelling WebSocket peers expect
    assert c.frame() == (0x81, b"echo:early")
    assert c.frame() == (0x81, b"echo:second")
    c.sock.close()


def test_tunnel_half_close(ferni_run):
    up = TunnelUpstream()
    try:
        admin_port, port = free_port(), free_port()
        ferni_run(proxy_config(admin_port, port, up.addr))
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n\r\nping")
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(4096)
        head, _, rest = buf.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head
        s.sendall(b"-pong")
        # Our sending side ends; the upstream still answers after that.
        s.shutdown(socket.SHUT_WR)
        while True:
            data = s.recv(4096)
            if not data:
                break
            rest += data
        assert rest == b"got:ping-pong"
        s.close()
    finally:
        up.close()


def test_reload_closes_websockets_with_close_frames(ferni_run, ws_upstream):
    tunnel = TunnelUpstream()
    try:
        admin_port, port, tport = free_port(), free_port(), free_port()
        cfg = proxy_config(admin_port, port, ws_upstream.addr)
        cfg["apps"]["http"]["servers"]["t"] = {"listen": [f"127.0.0.1:{tport}"], "routes": [
            {"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": tunnel.addr}]}]}]}
        ferni_run(cfg)
        c = RawWS(port)
        c.send("before")
        assert c.frame() == (0x81, b"echo:before")
        t = socket.create_connection(("127.0.0.1", tport), timeout=10)
        t.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n\r\n")
        assert t.recv(4096).startswith(b"HTTP/1.1 101")

        cfg["apps"]["http"]["servers"]["s"]["routes"][0]["handle"][0]["headers"]["response"]["set"]["X-Gen"] = ["1"]
        reload(admin_port, cfg)
        # The client gets the unmasked close frame (1001, going away) first,
        # then the end of the connection (the upstream's answering close
        # frame may come through in between).
        assert_goodbye(c.rest())
        # The upstream got a masked close frame it could read: 1001.
        assert ws_upstream.closed.get(timeout=10) == 1001
        # A tunnel that is no WebSocket is just closed.
        t.settimeout(10)
        assert t.recv(4096) == b""
        t.close()
    finally:
        tunnel.close()


def test_sessions_survive_reload_until_close_delay(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    cfg = proxy_config(admin_port, port, ws_upstream.addr, debug=True, stream_close_delay="2s")
    inst = ferni_run(cfg)
    c = RawWS(port)
    c.send("a")
    assert c.frame() == (0x81, b"echo:a")
    ended = RawWS(port)

    reload(admin_port, proxy_config(admin_port, port, ws_upstream.addr, gen=1, debug=True,
                                    stream_close_delay="2s"))
    # Still working after the reload.
    c.send("b")
    assert c.frame() == (0x81, b"echo:b")
    ended.sock.close()
    # Once the delay is over the remaining session gets its close frame.
    c.sock.settimeout(15)
    assert_goodbye(c.rest())
    assert inst.wait_logged("closing streaming connections after delay")


def test_close_timer_stopped_when_sessions_end_first(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    inst = ferni_run(proxy_config(admin_port, port, ws_upstream.addr, debug=True, stream_close_delay="3s"))
    c = RawWS(port)
    c.send("a")
    assert c.frame() == (0x81, b"echo:a")
    reload(admin_port, proxy_config(admin_port, port, ws_upstream.addr, gen=1, debug=True,
                                    stream_close_delay="3s"))
    c.sock.close()
    assert inst.wait_logged("stopped streaming connections close timer - all connections are already closed")
    time.sleep(3.5)
    assert "closing streaming connections after delay" not in inst.messages()


def test_stream_timeout(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    inst = ferni_run(proxy_config(admin_port, port, ws_upstream.addr, debug=True, stream_timeout="1s"))
    c = RawWS(port)
    c.send("a")
    assert c.frame() == (0x81, b"echo:a")
    c.sock.settimeout(15)
    # Closed without a goodbye: the timeout is no unload.
    assert c.rest() == b""
    assert inst.wait_logged("stream timed out")


# ---- flushing ----


def read_timed(port, path, n_pieces):
    """(time the head arrived, [time each body piece arrived], body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    buf, head_at, body, arrivals = b"", None, b"", []
    while True:
        data = s.recv(65536)
        if not data:
            break
        now = time.time()
        if head_at is None:
            buf += data
            if b"\r\n\r\n" not in buf:
                continue
            head_at = now
            data = buf.partition(b"\r\n\r\n")[2]
        if data:
            body += data
            arrivals.append((now, len(body)))
    s.close()
    return head_at, arrivals, body


@pytest.mark.parametrize("path,flush_interval", [("/trickle", "200ms"), ("/sse", None)])
def test_trickled_body_reaches_client_in_time(ferni_run, path, flush_interval):
    up = TrickleUpstream()
    try:
        admin_port, port = free_port(), free_port()
        # With verbose logs the timed flushes show in the debug log.
        extra = {"flush_interval": flush_interval, "verbose_logs": True} if flush_interval else {}
        inst = ferni_run(proxy_config(admin_port, port, up.addr, debug=True, **extra))
        start = time.time()
        head_at, arrivals, body = read_timed(port, path, len(up.PIECES))
        assert body == b"".join(up.PIECES)
        # The head came well before the first piece was sent (a timed flush
        # or, for an event stream, the flush after writing it).
        assert head_at - start < up.GAP * 0.75, (head_at - start)
        # Each piece reached the client long before the next one was sent:
        # nothing waited for later data to be flushed.
        ends = [sum(len(p) for p in up.PIECES[:i + 1]) for i in range(len(up.PIECES))]
        for i, sent in enumerate(up.sent[:-1]):
            got = next(t for t, n in arrivals if n >= ends[i])
            assert got < up.sent[i + 1] - up.GAP / 2, (i, got - sent)
        messages = inst.messages()
        if flush_interval:
            assert "timer set for delayed flush" in messages and "delayed flush" in messages
        else:
            assert "delayed flush" not in messages  # nothing logs without verbose_logs
    finally:
        up.close()


# ---- WebSocket over HTTP/2 ----


class H2WS:
    """An extended CONNECT WebSocket stream over a cleartext HTTP/2
    connection (python3-h2)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                         validate_outbound_headers=False,
                                                                         normalize_outbound_headers=False))
        self.conn.initiate_connection()
        self.flush()
        self.data = b""
        self.raw = b""
        self.sid = None
        self.h2_usable = True
        self.ended = False
        self.settings = {}
        self.response = None
        self.pump(lambda: h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL in self.settings)
        self.sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                          (":path", "/chat"), (":authority", f"127.0.0.1:{port}"),
                                          ("sec-websocket-version", "13")], end_stream=False)
        self.flush()
        self.pump(lambda: self.response is not None)

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self, until, timeout=10):
        """Reads until until() holds. Frames are also parsed here, past the
        h2 state machine, which stops at a GOAWAY (an unload sends one while
        the stream still carries its goodbye)."""
        deadline = time.time() + timeout
        while not until():
            assert time.time() < deadline, "timed out"
            self.sock.settimeout(max(0.05, deadline - time.time()))
            data = self.sock.recv(65536)
            if not data:
                self.ended = True
                return
            self.raw += data
            while len(self.raw) >= 9 and len(self.raw) >= 9 + int.from_bytes(self.raw[:3], "big"):
                length = int.from_bytes(self.raw[:3], "big")
                kind, flags = self.raw[3], self.raw[4]
                sid = int.from_bytes(self.raw[5:9], "big") & 0x7fffffff
                payload, self.raw = self.raw[9:9 + length], self.raw[9 + length:]
                if sid == self.sid and kind == 0:  # DATA
                    self.data += payload
                    self.ended = self.ended or bool(flags & 1)
                elif sid == self.sid and kind == 3:  # RST_STREAM
                    self.ended = True
            if self.h2_usable:
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.h2_usable = False
                    continue
                for ev in events:
                    if isinstance(ev, h2.events.RemoteSettingsChanged):
                        self.settings.update({k: v.new_value for k, v in ev.changed_settings.items()})
                    elif isinstance(ev, h2.events.ResponseReceived):
                        self.response = dict(ev.headers)
                    elif isinstance(ev, h2.events.DataReceived):
                        self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                self.flush()

    def send(self, text):
        self.conn.send_data(self.sid, ws_frame(text.encode()))
        self.flush()

    def frame(self):
        self.pump(lambda: len(self.data) >= 2 and len(self.data) >= 2 + (self.data[1] & 0x7f))
        n = 2 + (self.data[1] & 0x7f)
        out, self.data = self.data[:n], self.data[n:]
        return out[0], out[2:]


def test_websocket_over_h2(ferni_run, ws_upstream):
    admin_port, port = free_port(), free_port()
    cfg = proxy_config(admin_port, port, ws_upstream.addr)
    ferni_run(cfg)
    c = H2WS(port)
    assert c.settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL] == 1
    assert c.response[":status"] == "200", c.response
    # The upgrade's own fields stay between the proxy and the upstream.
    assert "sec-websocket-accept" not in c.response and "upgrade" not in c.response
    for msg in ["over h2", "again"]:
        c.send(msg)
        assert c.frame() == (0x81, f"echo:{msg}".encode())
    # An unload says goodbye on the stream and to the upstream.
    cfg["apps"]["http"]["servers"]["s"]["routes"][0]["handle"][0]["headers"]["response"]["set"]["X-Gen"] = ["1"]
    reload(admin_port, cfg)
    assert c.frame() == (0x88, b"\x03\xe9")
    assert ws_upstream.closed.get(timeout=10) == 1001
    c.pump(lambda: c.ended)
    assert c.ended
