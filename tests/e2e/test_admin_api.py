"""The admin endpoint of a running instance, driven with curl: the
configuration API by path and by "@id", conditional changes, the request
checks, unix sockets, /load and /adapt, metrics, and the HTTP config loader."""
import http.client
import http.server
import json
import re
import socket
import threading
import time

import pytest

from conftest import Admin, free_port, wait_for

SUBS = "/config/apps/events/subscriptions"
SUB = SUBS + "/0"
EVENTS = SUB + "/events"


def document(port, **members):
    doc = {"admin": {"listen": f"127.0.0.1:{port}"},
           "apps": {"events": {"subscriptions": [{"@id": "sub", "events": ["started"]}]}}}
    doc.update(members)
    return doc


@pytest.fixture
def instance(ferni_run):
    """A running instance with its document and its admin client."""
    port = free_port()
    doc = document(port)
    proc = ferni_run(doc)
    return proc, doc, Admin(f"127.0.0.1:{port}")


def admin_starts(proc):
    """How often the admin endpoint took a configuration's settings: once per
    applied load (a new server only when the address changed)."""
    return sum(msg in ("admin endpoint started", "admin endpoint updated") for msg in proc.messages())


# ---- configuration API ----


def test_before_any_configuration(ferni_run):
    """Without a configuration the endpoint listens on the default address,
    which FERNI_ADMIN sets, and the document is null."""
    port = free_port()
    ferni_run.env["FERNI_ADMIN"] = f"127.0.0.1:{port}"
    ferni_run(None)
    admin = Admin(f"127.0.0.1:{port}")
    reply = admin.get("/config/")
    assert (reply.status, reply.body) == (200, "null\n")
    reply = admin.get("/config/apps")
    assert (reply.status, reply.error()) == (400, "invalid traversal path at: config/apps")
    reply = admin.request("PUT", "/config/", "{}")
    assert (reply.status, reply.error()) == (409, "[/config/] key already exists: config")

    doc = {"apps": {"events": {}}}
    assert admin.request("POST", "/config/", json.dumps(doc)).status == 200
    assert admin.config() == doc


def test_read_and_edit_by_path(instance):
    proc, doc, admin = instance
    assert admin.config() == doc
    reply = admin.get("/config/apps/missing")
    assert (reply.status, reply.body) == (200, "null\n")

    # Each step: a request, its status, its error text or the events list after it.
    # Failed changes leave the document as it was.
    steps = [
        ("POST", EVENTS, '"stopping"', 200, ["started", "stopping"]),
        ("POST", EVENTS + "/...", '["a", "b"]', 200, ["started", "stopping", "a", "b"]),
        ("POST", EVENTS + "/7", '"c"', 200, ["started", "stopping", "a", "b", "c"]),
        ("PUT", EVENTS + "/0", '"x"', 200, ["x", "started", "stopping", "a", "b", "c"]),
        ("PUT", EVENTS + "/6", '"end"', 200, ["x", "started", "stopping", "a", "b", "c", "end"]),
        ("PATCH", EVENTS + "/0", '"y"', 200, ["y", "started", "stopping", "a", "b", "c", "end"]),
        ("DELETE", EVENTS + "/0", None, 200, ["started", "stopping", "a", "b", "c", "end"]),
        ("PUT", EVENTS + "/7", '"z"', 500, f"[{EVENTS}/7] array index out of bounds: 7"),
        ("PATCH", EVENTS + "/-1", '"z"', 500, f"[{EVENTS}/-1] array index out of bounds: -1"),
        ("PATCH", EVENTS + "/01", '"z"', 500, f"[{EVENTS}/01] invalid array index '01': non-canonical array index"),
        ("PATCH", EVENTS + "/+1", '"z"', 500, f"[{EVENTS}/+1] invalid array index '+1': non-canonical array index"),
        ("POST", EVENTS + "/...", '"z"', 500, "final element is not an array"),
        ("PUT", SUBS, '[]', 409, f"[{SUBS}] key already exists: subscriptions"),
        ("PATCH", "/config/apps/none", '{}', 404, "[/config/apps/none] key does not exist: none"),
        ("DELETE", "/config/apps/none", None, 404, "[/config/apps/none] key does not exist: none"),
        ("POST", "/config/logging/logs/extra", '{}', 500, "invalid traversal path at: config/logging/logs"),
        ("POST", EVENTS, '{"open', 500, "decoding request body: "),
        ("GET", "/config/apps/none/x", None, 400, "invalid traversal path at: config/apps/none/x"),
        ("get", "/config/", None, 405, "method get not allowed"),
    ]
    for method, path, body, status, outcome in steps:
        reply = admin.request(method, path, body)
        assert reply.status == status, (method, path, reply)
        if status == 200:
            assert reply.body == ""
            assert admin.config(EVENTS) == outcome, (method, path)
        else:
            assert reply.headers["content-type"] == "application/json"
            assert reply.error().startswith(outcome), (method, path, reply)
    assert admin.config(EVENTS) == ["started", "stopping", "a", "b", "c", "end"]

    # PUT creates the missing objects on its way, where POST failed above.
    reply = admin.request("PUT", "/config/logging/logs/extra", '{"writer": {"output": "discard"}}')
    assert reply.status == 200, reply
    assert admin.config("/config/logging") == {"logs": {"extra": {"writer": {"output": "discard"}}}}

    reply = admin.request("PUT", "/config/apps/x", "{}", content_type="text/plain")
    assert (reply.status, reply.error()) == (400, "unacceptable content-type: text/plain; 'application/json' required")


def test_a_change_that_does_not_load_is_rolled_back(instance):
    proc, doc, admin = instance
    before = admin.config()
    reply = admin.request("PUT", "/config/apps/nope", "{}")
    assert reply.status == 500
    assert reply.error().startswith("loading new config: "), reply
    assert "nope" in reply.error()
    assert admin.config() == before
    assert admin.get("/metrics").body.count("\nferni_config_last_reload_successful 0\n") == 1

    # The running configuration was kept: the next edit builds on it.
    reply = admin.request("POST", EVENTS, '"again"')
    assert reply.status == 200, reply
    assert admin.config(EVENTS) == ["started", "again"]


def test_unchanged_documents_reload_only_when_forced(instance):
    proc, doc, admin = instance
    starts = admin_starts(proc)
    same = json.dumps(doc["apps"]["events"]["subscriptions"][0]["events"])
    assert admin.request("PATCH", EVENTS, same).status == 200
    assert admin.request("PATCH", EVENTS, same, headers=[("Cache-Control", "no-cache")]).status == 200
    assert admin_starts(proc) == starts
    reply = admin.request("PATCH", EVENTS, same, headers=[("Cache-Control", "no-store, Must-Revalidate")])
    assert reply.status == 200
    assert wait_for(lambda: admin_starts(proc) == starts + 1)


def test_objects_by_id(instance):
    proc, doc, admin = instance
    reply = admin.get("/id/sub")
    assert reply.status == 200
    assert reply.json() == doc["apps"]["events"]["subscriptions"][0]
    # The ETag names the path the request was redirected to.
    assert reply.headers["etag"].startswith(f'"{SUB} ')

    assert admin.config("/id/sub/events/0") == "started"
    assert admin.request("PATCH", "/id/sub/events/0", '"renamed"').status == 200
    assert admin.request("POST", "/id/sub/events/", '"more"').status == 200
    assert admin.config(EVENTS) == ["renamed", "more"]

    for path, status, error in [
        ("/id/nope", 404, "unknown object ID 'nope'"),
        ("/id/nope/events", 404, "unknown object ID 'nope'"),
        ("/id/", 400, "request path is missing object ID"),
    ]:
        reply = admin.get(path)
        assert (reply.status, reply.error()) == (status, error), path

    # A document whose IDs clash does not load.
    reply = admin.request("POST", SUBS, '{"@id": "sub"}')
    assert reply.status == 400, reply
    assert "duplicate ID 'sub' found at " in reply.error()
    assert admin.config("/id/sub") == doc["apps"]["events"]["subscriptions"][0] | {"events": ["renamed", "more"]}


def test_etag_and_if_match(instance):
    proc, doc, admin = instance
    reply = admin.get(EVENTS)
    etag = reply.headers["etag"]
    assert re.fullmatch(f'"{EVENTS} [0-9a-f]{{16}}"', etag), etag
    assert admin.get(EVENTS).headers["etag"] == etag
    admin_tag = admin.get("/config/admin").headers["etag"]
    assert admin_tag != etag

    assert admin.request("POST", EVENTS, '"one"', headers=[("If-Match", etag)]).status == 200
    # The same tag again: the part it protects has changed since.
    reply = admin.request("POST", EVENTS, '"two"', headers=[("If-Match", etag)])
    assert (reply.status, reply.error()) == (412, "If-Match header did not match current config hash")
    assert admin.config(EVENTS) == ["started", "one"]

    # A tag protects only its own path: the change above left /config/admin alone.
    reply = admin.request("PUT", "/config/admin/enforce_origin", "false", headers=[("If-Match", admin_tag)])
    assert reply.status == 200, reply
    fresh = admin.get(EVENTS).headers["etag"]
    assert fresh != etag
    assert admin.request("PUT", EVENTS + "/0", '"zero"', headers=[("If-Match", fresh)]).status == 200

    for value, error in [
        (fresh.strip('"'), "malformed If-Match header; expect quoted string"),
        ('"', "malformed If-Match header; expect quoted string"),
        (f'"{EVENTS}"', 'malformed If-Match header; expect format "<path> <hash>"'),
    ]:
        reply = admin.request("DELETE", EVENTS + "/0", headers=[("If-Match", value)])
        assert (reply.status, reply.error()) == (400, error), value
    assert admin.config(EVENTS) == ["zero", "started", "one"]


# ---- request checks ----


@pytest.fixture(scope="module")
def shared(ferni_run_shared):
    """One instance for the checks, which change nothing."""
    port = free_port()
    ferni_run_shared(document(port))
    return port, Admin(f"127.0.0.1:{port}")


@pytest.mark.parametrize(
    "method, path, headers, status, error, allow_origin",
    [
        ("GET", "/config/", [("Host", "LocalHost:{port}")], 200, None, None),
        ("GET", "/config/", [("Host", "[::1]:{port}")], 200, None, None),
        ("GET", "/config/", [("Host", "evil.example")], 403, "host not allowed: evil.example", None),
        ("GET", "/config/", [("Host", "127.0.0.1")], 403, "host not allowed: 127.0.0.1", None),
        ("GET", "/config/", [("Host", "127.0.0.1:1")], 403, "host not allowed: 127.0.0.1:1", None),
        ("GET", "/config/", [("Origin", "http://127.0.0.1:{port}")], 200, None, "http://127.0.0.1:{port}"),
        ("GET", "/config/", [("Origin", "https://localhost:{port}")], 200, None, "https://localhost:{port}"),
        ("GET", "/config/", [("Origin", "http://evil.example")], 403,
         "client is not allowed to access from origin 'http://evil.example'", None),
        ("GET", "/config/", [("Origin", "http://127.0.0.1:1")], 403,
         "client is not allowed to access from origin 'http://127.0.0.1:1'", None),
        ("GET", "/config/", [("Origin", "null")], 400, "Buggy browser is sending null Origin header.", None),
        # Without enforce_origin a Referer alone is not looked at...
        ("GET", "/config/", [("Referer", "http://evil.example/page")], 200, None, None),
        # ...but a fetch mode makes the origin checked, and Referer stands in for it.
        ("GET", "/config/", [("Sec-Fetch-Mode", "cors")], 403, "client is not allowed to access from origin ''", None),
        ("GET", "/config/", [("Sec-Fetch-Mode", "cors"), ("Referer", "http://localhost:{port}/ui?x=1")], 200, None,
         "http://localhost:{port}"),
        ("GET", "/config/", [("Sec-Fetch-Mode", "no-cors")], 400, "Disabling same-origin restrictions is not allowed.",
         None),
        ("GET", "/config/", [("Connection", "Upgrade"), ("Upgrade", "websocket")], 400,
         "WebSocket connections aren't allowed.", None),
        ("OPTIONS", "/config/", [("Origin", "http://[::1]:{port}")], 405, "method OPTIONS not allowed",
         "http://[::1]:{port}"),
        ("GET", "/stop", [], 405, "method not allowed", None),
        ("GET", "/load", [], 405, "method not allowed", None),
        ("GET", "/adapt", [], 405, "method not allowed", None),
        ("GET", "/unknown", [], 404, None, None),
    ],
)
def test_request_checks(shared, method, path, headers, status, error, allow_origin):
    port, admin = shared
    headers = [(name, value.format(port=port)) for name, value in headers]
    reply = admin.request(method, path, headers=headers)
    assert reply.status == status, reply
    if error is not None:
        assert reply.error() == error
    if allow_origin is None:
        assert "access-control-allow-origin" not in reply.headers
    else:
        assert reply.headers["access-control-allow-origin"] == allow_origin.format(port=port)
    preflight = "access-control-allow-methods" in reply.headers
    assert preflight == (method == "OPTIONS" and allow_origin is not None)
    if preflight:
        assert reply.headers["access-control-allow-methods"] == "OPTIONS, GET, POST, PUT, PATCH, DELETE"
        assert reply.headers["access-control-allow-headers"] == "Content-Type, Content-Length, Cache-Control"
        assert reply.headers["access-control-allow-credentials"] == "true"


def test_configured_origins_and_enforcement(instance):
    proc, doc, admin = instance
    port = doc["admin"]["listen"].split(":")[1]
    admin_doc = {"listen": f"127.0.0.1:{port}", "enforce_origin": True,
                 "origins": [f"127.0.0.1:{port}", "https://ops.example:8443"]}
    assert admin.request("POST", "/load", json.dumps(document(port, admin=admin_doc))).status == 200

    for headers, status, error in [
        ([], 403, "client is not allowed to access from origin ''"),
        ([("Origin", "https://ops.example:8443")], 200, None),
        ([("Origin", "https://OPS.example:8443")], 200, None),
        ([("Origin", "http://ops.example:8443")], 403,
         "client is not allowed to access from origin 'http://ops.example:8443'"),
        ([("Origin", "http://127.0.0.1:" + port)], 200, None),
        ([("Referer", "https://ops.example:8443/console")], 200, None),
        ([("Origin", "::not a url")], 403, "required Origin header is missing or invalid"),
        # The defaults for a loopback address no longer apply.
        ([("Origin", f"http://localhost:{port}")], 403,
         f"client is not allowed to access from origin 'http://localhost:{port}'"),
        ([("Host", f"localhost:{port}"), ("Origin", "https://ops.example:8443")], 403,
         f"host not allowed: localhost:{port}"),
        ([("Host", "ops.example:8443"), ("Origin", "https://ops.example:8443")], 200, None),
    ]:
        reply = admin.get("/config/admin/origins", headers=headers)
        assert reply.status == status, (headers, reply)
        if error:
            assert reply.error() == error
        else:
            assert reply.json() == admin_doc["origins"]

    # An empty list allows nothing, not even the Host of the listen address.
    empty = dict(admin_doc, origins=[], enforce_origin=False)
    origin = [("Origin", "https://ops.example:8443")]
    assert admin.request("POST", "/load", json.dumps(document(port, admin=empty)), headers=origin).status == 200
    reply = admin.get("/config/")
    assert (reply.status, reply.error()) == (403, f"host not allowed: 127.0.0.1:{port}")


def test_unix_socket_endpoint(ferni_run, tmp_path):
    sock = tmp_path / "admin.sock"
    doc = {"admin": {"listen": f"unix/{sock}"}, "apps": {"events": {}}}
    proc = ferni_run(doc)
    admin = Admin(unix_socket=sock)
    # No Host check on a socket, and no origin is derived from it.
    for host in ("localhost", "anything.example:1"):
        reply = admin.get("/config/", headers=[("Host", host)])
        assert (reply.status, reply.json()) == (200, doc)
    reply = admin.get("/config/", headers=[("Origin", "http://127.0.0.1")])
    assert (reply.status, reply.error()) == (403, "client is not allowed to access from origin 'http://127.0.0.1'")
    assert any(e["msg"] == "admin endpoint on open interface; host checking disabled" for e in proc.log())

    changed = dict(doc, apps={})
    assert admin.request("POST", "/load", json.dumps(changed)).status == 200
    assert admin.config() == changed


# ---- /load and /adapt ----


def test_load_replaces_the_configuration(instance):
    proc, doc, admin = instance
    port = int(doc["admin"]["listen"].split(":")[1])
    starts = admin_starts(proc)

    # Each step: the body, its Content-Type (None: none), the status, and the
    # error prefix or whether the document was reloaded.
    new = document(port, apps={"events": {}})
    newer = document(port, apps={})
    failing = document(port, apps={"nope": {}})
    reordered = json.dumps({"apps": new["apps"], "admin": new["admin"]}, indent=2)
    steps = [
        (new, None, [], 200, True),
        (new, None, [], 200, False),
        (reordered, None, [], 200, False),
        (new, "application/json", [("Cache-Control", "no-cache")], 200, False),
        (new, "application/json; charset=utf-8", [("Cache-Control", "no-cache, must-revalidate")], 200, True),
        (newer, "text/json", [], 200, True),
        (new, "TEXT/JSON", [], 200, True),
        (newer, "text/yaml", [], 400, "unrecognized config adapter 'yaml'"),
        (newer, "text/", [], 400, "invalid Content-Type: "),
        (newer, "json", [], 400, "malformed Content-Type"),
        (failing, "application/json", [], 400, "loading config: loading new config: "),
        ("{", None, [], 400, "loading config: "),
    ]
    running = doc
    for body, content_type, headers, status, outcome in steps:
        text = body if isinstance(body, str) else json.dumps(body)
        reply = admin.request("POST", "/load", text, content_type=content_type, headers=headers)
        assert reply.status == status, (content_type, reply)
        if status == 200:
            assert reply.body == ""
            running = json.loads(text)
            assert admin_starts(proc) == starts + outcome, (content_type, headers)
        else:
            assert reply.error().startswith(outcome), (content_type, reply)
            assert admin_starts(proc) == starts, (content_type, reply)
        assert admin.config() == running, content_type
        starts = admin_starts(proc)
    assert "load complete" in proc.messages()

    # A load that moves the endpoint: the request that did it is answered,
    # then the endpoint lives at its new address only.
    other = free_port()
    reply = admin.request("POST", "/load", json.dumps(document(other)))
    assert reply.status == 200, reply
    moved = Admin(f"127.0.0.1:{other}")
    assert moved.config() == document(other)
    assert proc.wait_logged("stopped previous server")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port)).close()


def test_a_rejected_load_leaves_the_endpoint_as_it_was(instance):
    proc, doc, admin = instance
    port = int(doc["admin"]["listen"].split(":")[1])
    other = free_port()
    for settings in [
        {"listen": f"127.0.0.1:{port}", "origins": ["evil.example"]},
        {"listen": f"127.0.0.1:{other}"},
        {"disabled": True},
    ]:
        rejected = document(port, admin=settings, apps={"nope": {}})
        reply = admin.request("POST", "/load", json.dumps(rejected))
        assert reply.status == 400, reply
        assert admin.config() == doc, settings
        reply = admin.get("/config/", headers=[("Host", "evil.example"), ("Origin", "http://evil.example")])
        assert (reply.status, reply.error()) == (403, "host not allowed: evil.example"), settings
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", other)).close()


def test_deleting_the_whole_document_loads_the_empty_configuration(ferni_run):
    """However the root is named, deleting it leaves the empty configuration,
    whose endpoint is on the default address (here the same one)."""
    port = free_port()
    ferni_run.env["FERNI_ADMIN"] = f"127.0.0.1:{port}"
    doc = dict(document(port), **{"@id": "top"})
    proc = ferni_run(doc)
    admin = Admin(f"127.0.0.1:{port}")
    # "/id/top" alone is redirected to "/config/" (the path of the root object
    # is "/config"); "/id/top/..." reaches the root directly.
    for path in ("/config/", "/config/...", "/id/top/..."):
        reply = admin.request("DELETE", path)
        assert (reply.status, reply.body) == (200, ""), (path, reply)
        assert admin.get("/config/").body == "null\n", path
        assert admin.request("POST", "/config/", json.dumps(doc)).status == 200, path
        assert admin.config() == doc
    assert proc.proc.poll() is None


def test_keep_alive_clients_get_every_reply(instance):
    """Clients that reuse their connection read the document, then all change
    it at once: every change reloads, and every request gets its answer."""
    proc, doc, admin = instance
    host, port = doc["admin"]["listen"].split(":")
    clients = 20

    def client(name, barrier, results):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        try:
            conn.request("GET", "/config/")
            conn.getresponse().read()
            barrier.wait()
            conn.request("POST", EVENTS, json.dumps(name), {"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            results[name] = reply.status
        except Exception as e:  # noqa: BLE001 - every failure is reported below
            results[name] = repr(e)
        finally:
            conn.close()

    added = []
    for round_ in range(2):
        names = [f"r{round_}-c{i}" for i in range(clients)]
        barrier, results = threading.Barrier(clients), {}
        threads = [threading.Thread(target=client, args=(name, barrier, results)) for name in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {name: 200 for name in names}
        added += names
        assert sorted(admin.config(EVENTS)) == sorted(["started", *added])


def test_adapt(shared):
    port, admin = shared
    doc = {"apps": {"events": {}}, "note": "<&>"}
    reply = admin.request("POST", "/adapt", json.dumps(doc))
    assert reply.status == 200, reply
    assert reply.headers["content-type"] == "application/json"
    assert reply.body == '{"result":{"apps":{"events":{}},"note":"\\u003c\\u0026\\u003e"}}\n'

    for body, content_type, status, error in [
        ("{broken", None, 500, None),
        ("x", "text/yaml", 400, "unrecognized config adapter 'yaml'"),
        ("x", "yaml", 400, "malformed Content-Type"),
        ("x", "text/", 400, "invalid Content-Type: "),
    ]:
        reply = admin.request("POST", "/adapt", body, content_type=content_type)
        assert reply.status == status, (body, reply)
        if error:
            assert reply.error().startswith(error)


# ---- metrics ----


def counter(text, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()))
    for line in text.splitlines():
        if line.startswith(f"{name}{{{want}}} "):
            return float(line.rsplit(" ", 1)[1])
    return 0.0


def test_metrics(instance):
    proc, doc, admin = instance
    before = admin.get("/metrics")
    assert before.status == 200
    assert before.headers["content-type"].startswith("text/plain; version=0.0.4")
    assert "\nferni_config_last_reload_successful 1\n" in before.body

    config_get = dict(code="200", handler="admin", method="GET", path="/config/")
    id_get = dict(handler="admin", method="GET", path="/id/")
    for _ in range(3):
        admin.get("/config/")
    admin.get("/id/sub")
    admin.request("POST", "/config/apps/none/x", "1")

    after = admin.get("/metrics", headers=[("Accept", "application/openmetrics-text; version=1.0.0")])
    assert after.headers["content-type"].startswith("text/plain; version=0.0.4")
    text = after.body
    assert "# TYPE ferni_admin_http_requests_total counter" in text
    name = "ferni_admin_http_requests_total"
    assert counter(text, name, **config_get) - counter(before.body, name, **config_get) == 4  # one through /id/
    assert counter(text, name, **dict(id_get, code="200")) == 1
    assert counter(text, name, code="500", handler="admin", method="POST", path="/config/") == 1
    errors = "ferni_admin_http_request_errors_total"
    assert counter(text, errors, **id_get) == 1  # the internal redirect
    assert counter(text, errors, handler="admin", method="POST", path="/config/") == 1
    assert counter(text, name, code="200", handler="admin", method="GET", path="/metrics") >= 1


def test_metric_labels_from_clients_are_bounded(instance):
    proc, doc, admin = instance
    made_up = "X" * 8192
    for method in (made_up, made_up + "Y", "Get"):
        assert admin.request(method, "/config/").status == 405
    text = admin.get("/metrics").body
    assert "XXXX" not in text
    for name in ("ferni_admin_http_request_errors_total", "ferni_admin_http_requests_total"):
        labels = dict(handler="admin", method="OTHER", path="/config/")
        if name == "ferni_admin_http_requests_total":
            labels["code"] = "405"
        assert counter(text, name, **labels) == 3, name


# ---- HTTP config loader ----


class ConfigServer:
    """A loopback HTTP server that answers from a list of (status, body,
    content type) and remembers when each request came and its headers."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append((time.monotonic(), self.path, self.headers))
                status, body, content_type = server.answers[min(len(server.requests), len(server.answers)) - 1]
                data = body.encode()
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def config_server():
    servers = []

    def make(*answers):
        servers.append(ConfigServer(answers))
        return servers[-1]

    yield make
    for server in servers:
        server.close()


@pytest.mark.parametrize("load_delay", [None, "50ms"])
def test_loader_retries_until_the_server_answers(ferni_run, config_server, load_delay):
    port = free_port()
    pulled = {"admin": {"listen": f"127.0.0.1:{port}"}, "apps": {"events": {}}}
    server = config_server((503, "busy", "text/plain"), (200, json.dumps(pulled), "application/json"))
    loader = {"module": "http", "url": server.url + "/{env.E2E_LOADER_PATH}",
              "header": {"X-Token": ["{env.E2E_LOADER_PATH}", "{unknown.placeholder}"]}}
    settings = {"load": loader}
    if load_delay:
        settings["load_delay"] = load_delay
    ferni_run.env["E2E_LOADER_PATH"] = "ferni.json"
    proc = ferni_run({"admin": {"listen": f"127.0.0.1:{port}", "config": settings}})

    admin = Admin(f"127.0.0.1:{port}")
    assert wait_for(lambda: admin.get("/config/").body == json.dumps(pulled, separators=(",", ":")) + "\n"), \
        proc.stderr()
    assert proc.wait_logged("successfully applied dynamically-loaded config")
    assert len(server.requests) == 2
    (first, path, headers), (second, _, _) = server.requests
    assert path == "/ferni.json"
    assert headers.get_all("X-Token") == ["ferni.json", "{unknown.placeholder}"]
    assert second - first >= 0.45


def test_loader_gives_up_at_once_on_a_client_error(ferni_run, config_server):
    server = config_server((404, "no such config", "text/plain"))
    port = free_port()
    settings = {"load": {"module": "http", "url": server.url}}
    proc = ferni_run({"admin": {"listen": f"127.0.0.1:{port}", "config": settings}}, ready=False)
    assert proc.wait() == 1
    assert len(server.requests) == 1
    errors = [e["msg"] for e in proc.log() if e["level"] == "error"]
    assert "server responded with HTTP 404" in errors[-1], errors
    assert errors[-1].startswith("loading initial config: ")
