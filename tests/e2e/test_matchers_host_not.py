"""Host, method, protocol, tls and not matchers in routes of the ferni binary,
configured in JSON and reached with curl over plain HTTP and TLS."""
import subprocess

import pytest

from conftest import free_port, self_signed_cert, wait_for


def curl(*args, timeout=20):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, text=True, timeout=timeout)


def respond(body):
    return {"handler": "static_response", "body": body}


def route(path, body, **matchers):
    """A route for one request path (the variables matcher reads the path
    placeholder) and the given matchers."""
    return {"match": [{"vars": {"{http.request.uri.path}": [path]}, **matchers}], "handle": [respond(body)]}


LARGE = [f"n{i:03d}.large.test" for i in range(150)] + ["*.wild.large.test"]


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    """One server listening with TLS on one port and without on another."""
    folder = tmp_path_factory.mktemp("certs")
    crt, key = self_signed_cert(folder, "site.test")
    admin, tls_port, http_port = free_port(), free_port(), free_port()
    routes = [
        route("/host", "host", host=["Example.COM", "*.wild.test", "b\u00fccher.test", "::1"]),
        route("/large", "large", host=LARGE),
        route("/method", "method", method=["post", "PUT"]),
        route("/proto", "grpc", protocol="grpc"),
        route("/proto", "h2", protocol="http/2"),
        route("/proto", "https", protocol="https"),
        route("/proto", "http", protocol="http"),
        route("/v11", "1.1+", protocol="http/1.1+"),
        route("/tls", "early", tls={"handshake_complete": False}),
        route("/tls", "tls", tls={}),
        route("/not", "not", **{"not": [{"method": ["GET"], "host": ["a.test"]}]}),
        route("/not2", "not2", **{"not": [{"method": ["GET"]}, {"host": ["a.test"]}]}),
        route("/notnot", "notnot", **{"not": [{"not": [{"method": ["GET"]}]}]}),
        route("/notall", "notall", **{"not": []}),
        {"handle": [respond("fallback")]},
    ]
    cfg = {"admin": {"listen": f"localhost:{admin}"},
           "apps": {"http": {"http_port": http_port,
                             "servers": {"s": {"listen": [f"127.0.0.1:{tls_port}", f"127.0.0.1:{http_port}"],
                                               "routes": routes, "tls_connection_policies": [{}]}}},
                    "tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}}}}
    ferni_run_shared(cfg)
    return {"http": f"http://127.0.0.1:{http_port}",
            "https": ["--resolve", f"site.test:{tls_port}:127.0.0.1", "--cacert", crt, f"https://site.test:{tls_port}"]}


def get(site, path, *args, tls=False):
    if tls:
        *opts, base = site["https"]
        r = curl(*opts, *args, base + path)
    else:
        r = curl(*args, site["http"] + path)
    assert r.returncode == 0, r
    return r.stdout


def test_host(site):
    cases = [
        ("example.com", "host"),
        ("EXAMPLE.com:9999", "host"),
        ("example.org", "fallback"),
        ("shop.Wild.test", "host"),
        ("wild.test", "fallback"),
        ("a.b.wild.test", "fallback"),
        ("xn--bcher-kva.test", "host"),
        ("[::1]", "host"),
        ("[::1]:8080", "host"),
    ]
    for host, want in cases:
        assert get(site, "/host", "-H", f"Host: {host}") == want, host
    # The TLS request's own host (site.test) is not listed.
    assert get(site, "/host", tls=True) == "fallback"


def test_large_host_list(site):
    for host in ("n000.large.test", "N149.large.test:80", "n075.large.test", "x.wild.large.test"):
        assert get(site, "/large", "-H", f"Host: {host}") == "large", host
    for host in ("n150.large.test", "wild.large.test"):
        assert get(site, "/large", "-H", f"Host: {host}") == "fallback", host


def test_method(site):
    for method, want in (("POST", "method"), ("PUT", "method"), ("GET", "fallback"), ("post", "fallback")):
        assert get(site, "/method", "-X", method) == want, method


def test_protocol(site):
    assert get(site, "/proto") == "http"
    assert get(site, "/proto", "--http1.1", tls=True) == "https"
    assert get(site, "/proto", "--http2", tls=True) == "h2"
    assert get(site, "/proto", "--http2", "-H", "Content-Type: application/grpc+proto", tls=True) == "grpc"
    assert get(site, "/v11") == "1.1+"
    assert get(site, "/v11", "--http2", tls=True) == "1.1+"
    assert get(site, "/v11", "--http1.0") == "fallback"


def test_tls(site):
    assert get(site, "/tls") == "fallback"
    for version in ("--http1.1", "--http2"):
        assert get(site, "/tls", version, tls=True) == "tls"


def test_not(site):
    cases = [
        ("/not", "GET", "a.test", "fallback"),
        ("/not", "POST", "a.test", "not"),
        ("/not", "GET", "b.test", "not"),
        ("/not2", "GET", "b.test", "fallback"),
        ("/not2", "POST", "a.test", "fallback"),
        ("/not2", "POST", "b.test", "not2"),
        ("/notnot", "GET", "b.test", "notnot"),
        ("/notnot", "POST", "b.test", "fallback"),
        ("/notall", "DELETE", "b.test", "notall"),
    ]
    for path, method, host, want in cases:
        assert get(site, path, "-X", method, "-H", f"Host: {host}") == want, (path, method, host)


@pytest.mark.parametrize("matchers,message", [
    ({"host": ["A.test", "a.TEST"]}, "host at index 0 is repeated at index 1: a.TEST"),
    ({"not": {"method": ["GET"]}}, "http.matchers.not: json: cannot unmarshal object"),
    ({"not": [{"bogus": []}]}, "loading matcher sets: module name 'bogus'"),
], ids=["repeated-host", "not-object", "not-unknown"])
def test_bad_matchers_stop_the_load(ferni_run, matchers, message):
    admin, port = free_port(), free_port()
    cfg = {"admin": {"listen": f"localhost:{admin}"},
           "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"],
                                               "routes": [{"match": [matchers], "handle": [respond("x")]}]}}}}}
    inst = ferni_run(cfg, ready=False)
    assert wait_for(lambda: inst.proc.poll() is not None, timeout=15), inst.stderr()
    assert inst.proc.returncode != 0
    assert message in inst.stderr(), inst.stderr()
