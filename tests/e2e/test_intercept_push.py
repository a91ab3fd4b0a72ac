"""The intercept and push handlers through the ferni binary: intercept in a
site file, checked with curl; push over cleartext HTTP/2 with a python3-h2
client (push promises and the pushed responses), and over HTTP/1.1 with curl."""
import socket
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import free_port, write, curl_get as get


SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{port} {{
\theader X-Up up
\tintercept /tea {{
\t\treplace_status 418
\t}}
\tintercept /bad {{
\t\treplace_status {{http.request.method}}
\t}}
\tintercept /swap/* {{
\t\t@nf status 404
\t\thandle_response @nf {{
\t\t\trespond "replaced {{http.intercept.status_code}} {{http.intercept.header.X-Up}}"
\t\t}}
\t}}
\tintercept /kept {{
\t\thandle_response {{
\t\t\theader X-Seen {{http.intercept.status_code}}
\t\t}}
\t}}
\tintercept /statusonly {{
\t\t@err status 5
\t\thandle_response @err {{
\t\t\trespond 299
\t\t}}
\t}}
\tintercept /empty {{
\t\treplace_status 418
\t}}
\trespond /tea "tea" 200
\trespond /bad "body" 200
\trespond /swap/missing "orig" 404
\trespond /swap/ok "fine"
\trespond /kept "kept" 503
\trespond /statusonly "broken" 500
\trespond /big "{{http.request.uri.query.x}}"
}}
"""


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    port = free_port()
    path = write(tmp_path_factory.mktemp("vov") / "Voviridod", SITE.format(port=port, admin=free_port()))
    ferni_run_shared(None, "--config", str(path))
    return f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("path,status,body,extra", [
    ("/tea", 418, "tea", {}),
    # A status that is no number after replacement: 500, the held body kept.
    ("/bad", 500, "body", {}),
    ("/swap/missing", 200, "replaced 404 up", {}),
    # Not matched: streamed as written.
    ("/swap/ok", 200, "fine", {}),
    # Routes that write nothing: the held status and body go out.
    ("/kept", 503, "kept", {"x-seen": ["503"]}),
    # Routes that write a status only: that status, then the held body.
    ("/statusonly", 299, "broken", {}),
])
def test_intercept(site, path, status, body, extra):
    got_status, h, got_body = get(site + path)
    assert (got_status, got_body) == (status, body)
    assert h["x-up"] == ["up"]
    for k, v in extra.items():
        assert h[k] == v


def test_intercept_next_writes_nothing(site):
    # Nothing matched the path: neither the chain nor intercept wrote anything.
    status, _, body = get(site + "/empty")
    assert (status, body) == (200, "")


class H2:
    """A cleartext HTTP/2 client with prior knowledge that takes pushes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def get(self, path, extra=()):
        """({stream: headers}, {stream: (status, body)}, promises [(stream, path, method, headers)])."""
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"),
                                     (":path", path), *extra], end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        open_streams, promises, responses, bodies = {sid}, [], {}, {}
        deadline = time.time() + 10
        while open_streams and time.time() < deadline:
            data = self.sock.recv(65536)
            assert data, "connection closed"
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.PushedStreamReceived):
                    h = dict(ev.headers)
                    promises.append((ev.pushed_stream_id, h[":path"], h[":method"], h))
                    open_streams.add(ev.pushed_stream_id)
                elif isinstance(ev, h2.events.ResponseReceived):
                    responses[ev.stream_id] = dict(ev.headers)
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    open_streams.discard(ev.stream_id)
            self.sock.sendall(self.conn.data_to_send())
        assert not open_streams, "streams left open"
        out = {s: (int(h[":status"]), bodies.get(s, b"").decode()) for s, h in responses.items()}
        return sid, out, promises

    def close(self):
        self.sock.close()


LINK = "</linked.js>; rel=preload, </skip.js>; rel=preload; nopush, <https://cdn.example/x.js>; rel=preload, " \
       ">/broken<, </also.js>"
ECHO = ("fp={http.request.header.Ferni-Push} ua={http.request.header.User-Agent} x={http.request.header.X-Pushed} "
        "c={http.request.header.Cookie} a={http.request.header.Accept}")


@pytest.fixture(scope="module")
def push_site(ferni_run_shared):
    port = free_port()
    routes = [
        {"match": [{"path": ["/page"]}], "handle": [
            {"handler": "push", "resources": [{"target": "/style.css"}, {"method": "HEAD", "target": "/i/{nope}.png"}],
             "headers": {"delete": ["User-Agent"], "set": {"X-Pushed": ["{http.request.uri.path}"]}}},
            {"handler": "static_response", "headers": {"Link": [LINK]}, "body": "page"}]},
        {"match": [{"path": ["/self"]}], "handle": [
            {"handler": "push", "resources": [{"target": "/self"}]},
            {"handler": "static_response", "body": "self"}]},
        {"handle": [{"handler": "static_response", "body": ECHO}]},
    ]
    servers = {"s": {"listen": [f"127.0.0.1:{port}"], "protocols": ["h1", "h2c"], "routes": routes}}
    ferni_run_shared({"admin": {"listen": f"127.0.0.1:{free_port()}"}, "apps": {"http": {"servers": servers}}})
    return port


def test_push_configured_and_linked_resources(push_site):
    c = H2(push_site)
    try:
        sid, responses, promises = c.get("/page", [("user-agent", "agent/1"), ("cookie", "s=1"),
                                                   ("accept", "text/html")])
    finally:
        c.close()
    assert responses[sid] == (200, "page")
    assert [(p[1], p[2]) for p in promises] == [
        ("/style.css", "GET"), ("/i/..png", "HEAD"), ("/linked.js", "GET"), ("/also.js", "GET")]
    pushed = {p[1]: p[0] for p in promises}
    # The pushed request carries the marker, the copied fields and the
    # configured edits; the cookie and the deleted User-Agent stay behind.
    assert responses[pushed["/style.css"]] == (200, "fp=1 ua= x=/page c= a=text/html")
    assert responses[pushed["/linked.js"]] == (200, "fp=1 ua= x=/page c= a=text/html")
    assert responses[pushed["/i/..png"]][0] == 200


def test_pushed_request_pushes_nothing(push_site):
    c = H2(push_site)
    try:
        sid, responses, promises = c.get("/self")
    finally:
        c.close()
    assert responses[sid] == (200, "self")
    assert [p[1] for p in promises] == ["/self"]
    assert responses[promises[0][0]] == (200, "self")


def test_http1_unaffected(push_site):
    status, h, body = get(f"http://127.0.0.1:{push_site}/page", "-H", "User-Agent: agent/1")
    assert (status, body) == (200, "page")
    assert h["link"] == [LINK]
