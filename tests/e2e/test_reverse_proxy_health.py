"""Active health checks of the reverse proxy on a running instance: small
Python upstreams that can be told to fail, and nginx requiring the PROXY
protocol on its listener. Covers an upstream going down and coming back
(one event each), the health gauge and the upstreams admin route, traffic
kept away from a down upstream, redirects, and probes that announce
themselves with a LOCAL PROXY header."""
import json
import os
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import Admin, curl_get, free_port, wait_for, serve_http, stop_http, start_nginx

PROBE_INTERVAL = "100ms"


class Upstream:
    """Answers with its name; `status` set to an error status makes every
    answer fail. /health counts probes; /moved redirects to /health."""

    def __init__(self, name):
        self.name = name
        self.status = 200
        self.probes = 0
        self.probe_headers = []
        self.probe_paths = []
        upstream = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/moved"):
                    self.send_response(302)
                    self.send_header("Location", "/health")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path.startswith("/health"):
                    upstream.probes += 1
                    upstream.probe_headers.append(dict(self.headers.items()))
                    upstream.probe_paths.append(self.path)
                body = upstream.name.encode()
                self.send_response(upstream.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve_http(H)
        self.port = self.server.server_address[1]

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def close(self):
        stop_http(self.server)


@pytest.fixture
def upstreams():
    made = []

    def make(name):
        u = Upstream(name)
        made.append(u)
        return u

    yield make
    for u in made:
        u.close()


def proxy_handler(dials, active, **extra):
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": d} for d in dials],
               "health_checks": {"active": {"interval": PROBE_INTERVAL, **active}}}
    handler.update(extra)
    return handler


def config(admin_port, servers):
    """servers: {port: handler}. Debug logging shows every event emitted."""
    return {"admin": {"listen": f"127.0.0.1:{admin_port}"},
            "logging": {"logs": {"default": {"level": "DEBUG"}}},
            "apps": {"http": {"servers": {
                f"s{port}": {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": [handler]}]}
                for port, handler in servers.items()}}}}


def events(instance, name, host=None):
    """The entries the events app wrote for emitted events of this name."""
    out = []
    for e in instance.log():
        if e.get("logger") == "events" and e.get("msg") == "event" and e.get("name") == name:
            if host is None or (e.get("data") or {}).get("host") == host:
                out.append(e)
    return out


def health_gauge(admin):
    reply = admin.get("/metrics")
    assert reply.status == 200, reply
    series = {}
    for line in reply.body.splitlines():
        if line.startswith("ferni_reverse_proxy_upstreams_healthy{"):
            labels, value = line.rsplit(" ", 1)
            series[labels.split('upstream="', 1)[1].split('"', 1)[0]] = float(value)
    return series


def served_by(port, n):
    names = []
    for _ in range(n):
        status, _, body = curl_get(f"http://127.0.0.1:{port}/")
        names.append((status, body))
    return names


def test_upstream_goes_down_and_comes_back(ferni_run, upstreams):
    a, b = upstreams("a"), upstreams("b")
    admin_port, port = free_port(), free_port()
    handler = proxy_handler([a.addr, b.addr], {"uri": "/health?from=probe", "fails": 2, "passes": 2},
                            load_balancing={"selection_policy": {"policy": "round_robin"}})
    inst = ferni_run(config(admin_port, {port: handler}))
    admin = Admin(f"127.0.0.1:{admin_port}")

    assert wait_for(lambda: a.probes >= 2 and b.probes >= 2)
    assert sorted(served_by(port, 4)) == [(200, "a"), (200, "a"), (200, "b"), (200, "b")]
    assert wait_for(lambda: health_gauge(admin) == {a.addr: 1.0, b.addr: 1.0})
    assert events(inst, "unhealthy") == [] and events(inst, "healthy") == []

    # a fails: after two failed probes it is down, announced once.
    a.status = 503
    assert wait_for(lambda: events(inst, "unhealthy", a.addr))
    [down] = events(inst, "unhealthy")
    assert down["origin"] == "http.handlers.reverse_proxy"
    assert down["data"] == {"host": a.addr}
    assert health_gauge(admin)[a.addr] == 0.0
    assert health_gauge(admin)[b.addr] == 1.0
    listing = admin.get("/reverse_proxy/upstreams")
    assert listing.status == 200
    assert {e["address"] for e in listing.json()} >= {a.addr, b.addr}

    # Traffic stays away from it.
    assert served_by(port, 4) == [(200, "b")] * 4
    probes = a.probes
    assert wait_for(lambda: a.probes >= probes + 5)
    assert len(events(inst, "unhealthy")) == 1, "failed probes after the change announce nothing"

    # a recovers: two passed probes bring it back, announced once.
    a.status = 200
    assert wait_for(lambda: events(inst, "healthy", a.addr))
    assert health_gauge(admin)[a.addr] == 1.0
    probes = a.probes
    assert wait_for(lambda: a.probes >= probes + 5)
    assert len(events(inst, "healthy")) == 1
    assert len(events(inst, "unhealthy")) == 1
    assert inst.messages().count("host is up") == 1
    assert sorted(served_by(port, 4)) == [(200, "a"), (200, "a"), (200, "b"), (200, "b")]

    # The probes carried the configured path and query, for the upstream's host.
    assert set(a.probe_paths) == {"/health?from=probe"}
    assert {h.get("Host") for h in a.probe_headers} == {a.addr}


def test_status_body_headers_and_redirects(ferni_run, upstreams):
    plain, follow, picky, teapot = (upstreams("plain"), upstreams("follow"), upstreams("picky"),
                                    upstreams("teapot"))
    teapot.status = 418
    admin_port = free_port()
    ports = [free_port() for _ in range(4)]
    servers = {
        # A redirect is judged as it is unless followed.
        ports[0]: proxy_handler([plain.addr], {"uri": "/moved"}),
        ports[1]: proxy_handler([follow.addr], {"uri": "/moved", "follow_redirects": True}),
        # The body must match the expression.
        ports[2]: proxy_handler([picky.addr], {"uri": "/health", "expect_body": "^fine$",
                                               "headers": {"X-Probe": ["{http.reverse_proxy.active.target_upstream}"],
                                                           "Host": ["health.example"]}}),
        # An exact expected status.
        ports[3]: proxy_handler([teapot.addr], {"uri": "/health", "expect_status": 418}),
    }
    inst = ferni_run(config(admin_port, servers))

    assert wait_for(lambda: events(inst, "unhealthy", plain.addr) and events(inst, "unhealthy", picky.addr))
    assert wait_for(lambda: follow.probes >= 3 and teapot.probes >= 3)
    assert not events(inst, "unhealthy", follow.addr)
    assert not events(inst, "unhealthy", teapot.addr)
    assert plain.probes == 0, "the redirect was not followed"
    assert any(e.get("msg") == "status code out of tolerances" and e.get("status_code") == 302 for e in inst.log())
    assert any(e.get("msg") == "response body failed expectations" and e.get("host") == picky.addr
               for e in inst.log())
    assert picky.probe_headers[0]["X-Probe"] == picky.addr
    assert picky.probe_headers[0]["Host"] == "health.example"

    # A down upstream with no other to take over: 503.
    status, _, _ = curl_get(f"http://127.0.0.1:{ports[0]}/")
    assert status == 503


def test_probe_port_override(ferni_run, upstreams):
    """Probes go to the health port, while traffic goes to the dial port."""
    traffic, health = upstreams("traffic"), upstreams("health")
    health.status = 500
    admin_port, port = free_port(), free_port()
    inst = ferni_run(config(admin_port, {port: proxy_handler([traffic.addr], {"uri": "/health",
                                                                              "port": health.port})}))
    assert wait_for(lambda: events(inst, "unhealthy"))
    # The probed address is the one the events name.
    assert events(inst, "unhealthy")[0]["data"] == {"host": health.addr}
    assert traffic.probes == 0 and health.probes >= 1


def test_reload_stops_the_old_checker(ferni_run, upstreams):
    a = upstreams("a")
    admin_port, port = free_port(), free_port()
    first = config(admin_port, {port: proxy_handler([a.addr], {"uri": "/health"})})
    inst = ferni_run(first)
    admin = Admin(f"127.0.0.1:{admin_port}")
    assert wait_for(lambda: a.probes >= 2)

    # The same site without health checks: the old checker stops with its
    # configuration, and a going down afterwards is nobody's concern.
    second = config(admin_port, {port: {"handler": "reverse_proxy", "upstreams": [{"dial": a.addr}]}})
    reply = admin.request("POST", "/load", body=json.dumps(second))
    assert reply.status == 200, reply
    a.status = 503
    probes = a.probes
    status, _, body = curl_get(f"http://127.0.0.1:{port}/")
    assert (status, body) == (503, "a")
    assert not wait_for(lambda: a.probes > probes + 1, timeout=1)
    assert events(inst, "unhealthy") == []


# ---- PROXY protocol upstreams ----

def start_proxy_protocol_nginx(tmp_path):
    """nginx that requires a PROXY header on every connection; /health is
    logged with the address the header named; /pp tells it."""
    port = free_port()
    root = tmp_path / "nginx"
    (root / "logs").mkdir(parents=True)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = user + f"""daemon off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log off;
    log_format probe '$request_uri [$proxy_protocol_addr]';
    client_body_temp_path {root}/tmp_body;
    proxy_temp_path {root}/tmp_proxy;
    fastcgi_temp_path {root}/tmp_fcgi;
    uwsgi_temp_path {root}/tmp_uwsgi;
    scgi_temp_path {root}/tmp_scgi;
    server {{
        listen 127.0.0.1:{port} proxy_protocol;
        location = /health {{ access_log {root}/logs/probes.log probe; return 200 "ok"; }}
        location = /pp {{ return 200 "$proxy_protocol_addr"; }}
    }}
}}
"""
    (root / "nginx.conf").write_text(conf)
    return start_nginx(root, root / "nginx.conf", port), port, root / "logs"


@pytest.mark.skipif(not os.access("/usr/sbin/nginx", os.X_OK), reason="nginx not installed")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_probes_say_local_to_proxy_protocol_upstreams(ferni_run, tmp_path, version):
    proc, nginx_port, logs = start_proxy_protocol_nginx(tmp_path)
    try:
        admin_port, port = free_port(), free_port()
        upstream = f"127.0.0.1:{nginx_port}"
        handler = proxy_handler([upstream], {"uri": "/health"},
                                transport={"protocol": "http", "proxy_protocol": version})
        inst = ferni_run(config(admin_port, {port: handler}))
        probes = logs / "probes.log"
        assert wait_for(lambda: probes.exists() and len(probes.read_text().splitlines()) >= 3)
        # Each probe announced itself as the proxy's own connection: no client address.
        assert set(probes.read_text().splitlines()) == {"/health [-]"}
        assert events(inst, "unhealthy") == []
        assert health_gauge(Admin(f"127.0.0.1:{admin_port}")) == {upstream: 1.0}
        # Proxied requests still name their client.
        status, _, body = curl_get(f"http://127.0.0.1:{port}/pp")
        assert (status, body) == (200, "127.0.0.1")
        assert "broken header" not in (logs / "error.log").read_text()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
