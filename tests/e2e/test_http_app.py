"""The http app through the ferni binary: servers and listeners, the request
road's own answers, routes and error routes, protocols, trusted proxies, and
reloads under load."""
import json
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import Admin, free_port, self_signed_cert, wait_for


def curl(*args, timeout=20):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, text=True, timeout=timeout)


def respond(body, status=None, **extra):
    h = {"handler": "static_response", "body": body}
    if status is not None:
        h["status_code"] = status
    h.update(extra)
    return h


def path_is(*paths):
    """A matcher set on the request path (the variables matcher reads
    placeholders as well as variables)."""
    return [{"vars": {"{http.request.uri.path}": list(paths)}}]


def config(admin_port, servers, **app):
    return {"admin": {"listen": f"localhost:{admin_port}"}, "apps": {"http": {"servers": servers, **app}}}


def raw_request(port, data, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks).decode(errors="replace")


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    """One instance with two servers: a TCP port range and a unix socket."""
    admin, p1 = free_port(), free_port()
    sock = tmp_path_factory.mktemp("sock") / "site.sock"
    servers = {
        "main": {
            "listen": [f"127.0.0.1:{p1}"],
            "routes": [
                {"match": path_is("/grouped/x"), "group": "g", "handle": [respond("first")]},
                {"match": path_is("/grouped/x", "/other"), "group": "g", "handle": [respond("second")]},
                {"match": path_is("/fail"), "handle": [{"handler": "error", "status_code": 418,
                                                             "error": "teapot"}]},
                {"match": path_is("/fail500"), "handle": [{"handler": "error", "error": "boom"}]},
                {"match": path_is("/invoke"), "handle": [{"handler": "invoke", "name": "named"}]},
                {"match": path_is("/ip"), "handle": [respond("{http.vars.client_ip}")]},
                {"match": path_is("/empty"), "terminal": True},
                {"handle": [respond("fallback")]},
            ],
            "named_routes": {"named": {"handle": [respond("from named route")]}},
            "errors": {"routes": [{"match": path_is("/fail"),
                                   "handle": [respond("error page {http.error.status_code}",
                                                      "{http.error.status_code}")]}]},
            "trusted_proxies": {"source": "static", "ranges": ["127.0.0.0/8"]},
        },
        "unix": {"listen": [f"unix/{sock}"], "routes": [{"handle": [respond("over unix")]}]},
    }
    inst = ferni_run_shared(config(admin, servers))
    return {"inst": inst, "port": p1, "sock": str(sock), "admin": admin}


def test_routes_groups_terminal_and_fallback(site):
    base = f"http://127.0.0.1:{site['port']}"
    cases = [
        ("/grouped/x", 200, "first"),
        ("/other", 200, "second"),     # the group is free when its first route did not match
        ("/nothing", 200, "fallback"),
        ("/invoke", 200, "from named route"),
        ("/empty", 200, ""),           # terminal route without handlers: the chain's end answers
    ]
    for path, status, body in cases:
        r = curl("-i", base + path)
        assert f" {status} " in r.stdout.splitlines()[0], (path, r.stdout)
        assert r.stdout.split("\n\n", 1)[1] == body, (path, r.stdout)
        assert "Server: Ferni" in r.stdout


def test_error_routes_and_bare_statuses(site):
    base = f"http://127.0.0.1:{site['port']}"
    r = curl("-i", base + "/fail")
    assert " 418 " in r.stdout.splitlines()[0] and r.stdout.endswith("error page 418"), r.stdout
    r = curl("-i", base + "/fail500")  # no error route matches: a bare status
    assert " 500 " in r.stdout.splitlines()[0], r.stdout


def test_road_rejects_malformed_requests(site):
    port = site["port"]
    long_method = b"A" * 33 + b" / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    ok_method = b"A" * 32 + b" / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    cases = [
        (long_method, "405"),
        (ok_method, "200"),
        (b"GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", "400"),
        (b"GET / HTTP/1.0\r\n\r\n", "200"),
        (b"GET / HTTP/1.1\r\nHost: ...\r\nConnection: close\r\n\r\n", "400"),
        (b"GET / HTTP/1.1\r\nHost: a\"b\r\nConnection: close\r\n\r\n", "400"),
        (b"GET / HTTP/1.1\r\nHost: [::1]:443\r\nConnection: close\r\n\r\n", "200"),
    ]
    for data, status in cases:
        reply = raw_request(port, data)
        assert reply.split(" ")[1] == status, (data, reply)


def test_unix_socket_and_h2c(site):
    r = curl("--unix-socket", site["sock"], "http://x/")
    assert r.stdout == "over unix", r
    r = curl("--http2-prior-knowledge", "-i", f"http://127.0.0.1:{site['port']}/other")
    assert r.stdout.startswith("HTTP/2 200") and r.stdout.endswith("second"), r.stdout


def test_trusted_proxy_client_ip(site):
    base = f"http://127.0.0.1:{site['port']}/ip"
    assert curl(base).stdout == "127.0.0.1"
    assert curl("-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.2", base).stdout == "203.0.113.9"


def test_port_range_and_repeated_address(ferni_run, run_ferni, tmp_path):
    admin = free_port()
    start = free_port()
    # A range of two ports; the second may be taken by chance, so try a few.
    for _ in range(5):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", start + 1))
            break
        except OSError:
            start = free_port()
    inst = ferni_run(config(admin, {"r": {"listen": [f"127.0.0.1:{start}-{start + 1}"],
                                          "routes": [{"handle": [respond("{http.request.local.port}")]}]}}))
    for p in (start, start + 1):
        assert curl(f"http://127.0.0.1:{p}/").stdout == str(p)
    inst.stop()
    bad = config(admin, {"a": {"listen": [f":{start}"]}, "b": {"listen": [f":{start - 1}-{start}"]}})
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(bad))
    r = run_ferni("validate", "--config", str(path))
    assert r.returncode != 0
    assert f"listener address repeated: tcp/:{start}" in r.stderr
    # Nor may a server take the admin endpoint's address: the two would
    # share one socket and split its connections.
    path.write_text(json.dumps(config(admin, {"a": {"listen": [f"localhost:{admin}"]}})))
    r = run_ferni("validate", "--config", str(path))
    assert r.returncode != 0
    assert f"listener address tcp/localhost:{admin} is the admin endpoint's" in r.stderr
    remote = config(admin, {"a": {"listen": [f"127.0.0.1:{start}"]}})
    remote["admin"]["remote"] = {"listen": f"127.0.0.1:{start}"}
    path.write_text(json.dumps(remote))
    r = run_ferni("validate", "--config", str(path))
    assert r.returncode != 0
    assert f"listener address tcp/127.0.0.1:{start} is the remote admin endpoint's" in r.stderr


def _wrk(url, seconds):
    return subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", url], capture_output=True, text=True,
                          timeout=seconds + 30)


def test_reload_under_load_loses_no_request(ferni_run):
    admin, port = free_port(), free_port()
    def cfg(body):
        return config(admin, {"s": {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": [respond(body)]}]}},
                      grace_period="5s")
    ferni_run(cfg("v0"))
    result = {}
    t = threading.Thread(target=lambda: result.update(r=_wrk(f"http://127.0.0.1:{port}/", 4)))
    t.start()
    a = Admin(f"localhost:{admin}")
    seen = set()
    for i in range(1, 9):
        reply = a.request("POST", "/load", json.dumps(cfg(f"v{i}")))
        assert reply.status == 200, reply
        seen.add(curl(f"http://127.0.0.1:{port}/").stdout)
    t.join()
    out = result["r"].stdout
    assert "Socket errors" not in out and "Non-2xx" not in out, out
    assert int(re.search(r"(\d+) requests in", out).group(1)) > 100, out
    assert "v8" in seen


def test_tls_server_h2_by_alpn_and_plain_http_port(ferni_run, tmp_path):
    admin, tls_port, http_port = free_port(), free_port(), free_port()
    crt, key = self_signed_cert(tmp_path, "site.test")
    cfg = config(admin, {"s": {"listen": [f"127.0.0.1:{tls_port}", f"127.0.0.1:{http_port}"],
                               "routes": [{"handle": [respond("{http.request.scheme} {http.request.proto} "
                                                              "{http.request.tls.server_name}")]}],
                               "tls_connection_policies": [{"match": {"sni": ["site.test"]}}]}},
                 http_port=http_port)
    cfg["apps"]["tls"] = {"certificates": {"load_files": [{"certificate": crt, "key": key}]}}
    ferni_run(cfg)
    resolve = ["--resolve", f"site.test:{tls_port}:127.0.0.1", "--cacert", crt]
    r = curl(*resolve, f"https://site.test:{tls_port}/")
    assert r.stdout == "https HTTP/2.0 site.test", r
    r = curl(*resolve, "--http1.1", f"https://site.test:{tls_port}/")
    assert r.stdout == "https HTTP/1.1 site.test", r
    # The app's plain-HTTP port serves without TLS.
    assert curl(f"http://127.0.0.1:{http_port}/").stdout == "http HTTP/1.1 ", r


def test_strict_sni_host(ferni_run, tmp_path):
    admin, port = free_port(), free_port()
    crt, key = self_signed_cert(tmp_path, "a.test")
    cfg = config(admin, {"s": {"listen": [f"127.0.0.1:{port}"], "strict_sni_host": True,
                               "routes": [{"handle": [respond("ok")]}],
                               "tls_connection_policies": [{}]}})
    cfg["apps"]["tls"] = {"certificates": {"load_files": [{"certificate": crt, "key": key}]}}
    ferni_run(cfg)
    base = ["--resolve", f"a.test:{port}:127.0.0.1", "--cacert", crt, "--http1.1", "-i"]
    assert curl(*base, f"https://a.test:{port}/").stdout.endswith("ok")
    r = curl(*base, "-H", "Host: other.test", f"https://a.test:{port}/")
    assert " 421 " in r.stdout.splitlines()[0], r.stdout
    assert "Connection: close" in r.stdout, r.stdout


def test_body_placeholder_is_bounded(ferni_run):
    admin, port = free_port(), free_port()
    ferni_run(config(admin, {"s": {"listen": [f"127.0.0.1:{port}"],
                                   "routes": [{"handle": [respond("got {http.request.body}")]}]}}))
    r = curl("--data-binary", "hello", f"http://127.0.0.1:{port}/")
    assert r.stdout == "got hello", r
    big = "x" * (2 << 20)
    r = subprocess.run(["curl", "-sS", "--data-binary", "@-", f"http://127.0.0.1:{port}/"], input=big,
                       capture_output=True, text=True, timeout=20)
    assert r.stdout.startswith("got request body:"), r.stdout[:200]


def test_listener_protocols_and_redirect_on_tls_port(ferni_run, tmp_path):
    admin, h2c_port, tls_port = free_port(), free_port(), free_port()
    crt, key = self_signed_cert(tmp_path, "r.test")
    cfg = config(admin, {
        "only_h2c": {"listen": [f"127.0.0.1:{h2c_port}"], "protocols": ["h2c"],
                     "routes": [{"handle": [respond("h2c only")]}]},
        "tls": {"listen": [f"127.0.0.1:{tls_port}"],
                "listener_wrappers": [{"wrapper": "http_redirect"}, {"wrapper": "tls"}],
                "tls_connection_policies": [{}],
                "routes": [{"handle": [respond("secure")]}]},
    })
    cfg["apps"]["tls"] = {"certificates": {"load_files": [{"certificate": crt, "key": key}]}}
    ferni_run(cfg)
    assert curl("--http2-prior-knowledge", f"http://127.0.0.1:{h2c_port}/").stdout == "h2c only"
    r = curl(f"http://127.0.0.1:{h2c_port}/")
    assert r.returncode != 0 and r.stdout == "", r   # an HTTP/1.1 client is closed
    # Plain HTTP on the TLS port is redirected; TLS passes untouched.
    reply = raw_request(tls_port, b"GET /x?y=1 HTTP/1.1\r\nHost: r.test:" + str(tls_port).encode() + b"\r\n\r\n")
    assert reply.startswith("HTTP/1.0 308"), reply
    assert f"Location: https://r.test:{tls_port}/x?y=1" in reply, reply
    r = curl("--resolve", f"r.test:{tls_port}:127.0.0.1", "--cacert", crt, f"https://r.test:{tls_port}/")
    assert r.stdout == "secure", r


def test_server_limits_and_timeouts(ferni_run):
    admin, port = free_port(), free_port()
    ferni_run(config(admin, {"s": {"listen": [f"127.0.0.1:{port}"], "max_header_bytes": 1024,
                                   "read_header_timeout": "1s",
                                   "routes": [{"handle": [respond("ok")]}]}}))
    assert curl(f"http://127.0.0.1:{port}/").stdout == "ok"
    r = curl("-i", "-H", "X-Big: " + "a" * 2048, f"http://127.0.0.1:{port}/")
    assert " 431 " in r.stdout.splitlines()[0], r.stdout
    # A client that sends half a head is cut off by the header timeout.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        s.settimeout(5)
        start = time.time()
        data = s.recv(4096)
        assert time.time() - start < 4.5
        assert data == b"" or b" 408 " in data.split(b"\r\n")[0], data


def test_access_log_and_metrics(ferni_run, tmp_path):
    admin, port = free_port(), free_port()
    log_file = tmp_path / "access.log"
    cfg = config(admin, {"s": {"listen": [f"127.0.0.1:{port}"], "logs": {},
                               "routes": [{"match": path_is("/nop"), "terminal": True},
                                          {"handle": [respond("ok", 201)]}]}},
                 metrics={})
    cfg["logging"] = {"logs": {"default": {"exclude": ["http.log.access"]},
                               "access": {"writer": {"output": "file", "filename": str(log_file)},
                                          "include": ["http.log.access"]}}}
    ferni_run(cfg)
    assert curl("-H", "Authorization: Bearer secret-token", "-H", "Cookie: a=b",
                f"http://127.0.0.1:{port}/x?q=1").stdout == "ok"
    curl(f"http://127.0.0.1:{port}/nop")
    assert wait_for(lambda: log_file.exists() and len(log_file.read_text().splitlines()) >= 2)
    entries = [json.loads(line) for line in log_file.read_text().splitlines()]
    first = entries[0]
    assert first["logger"] == "http.log.access" and first["msg"] == "handled request"
    assert first["status"] == 201 and first["size"] == 2
    assert first["request"]["uri"] == "/x?q=1" and first["request"]["client_ip"] == "127.0.0.1"
    assert first["request"]["headers"]["Authorization"] == ["REDACTED"]
    assert first["request"]["headers"]["Cookie"] == ["REDACTED"]
    assert "secret-token" not in log_file.read_text()
    assert entries[1]["msg"] == "NOP"
    metrics = curl(f"http://localhost:{admin}/metrics").stdout
    assert re.search(r'ferni_http_requests_total\{handler="static_response",server="s"\} 1', metrics), metrics[-2000:]
    assert 'code="201"' in metrics
