"""The address matchers remote_ip and client_ip through the ferni binary:
allow and deny rules over IPv4 and over a dual-stack IPv6 listener, the
client address behind trusted proxies, unix socket peers, a matcher
failure answered with its status, and ranges that stop a configuration
from loading."""
import json
import subprocess

import pytest

from conftest import error_entries, free_port, write


def curl(*args, timeout=20):
    return subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", *args], capture_output=True, text=True,
                          timeout=timeout)


def get(url, *args):
    """(status, body) of a GET."""
    r = curl(*args, url)
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def respond(body, status=200):
    return {"handler": "static_response", "body": body, "status_code": status}


def on_path(path, **matchers):
    """A matcher set on the request path (the variables matcher reads
    placeholders too) and the given matchers."""
    return [{"vars": {"{http.request.uri.path}": [path]}, **matchers}]


def routes(*entries, fallback="fallback {http.request.remote.host}"):
    out = [{"match": on_path(path, **matchers), "handle": [respond(body, status)], "terminal": True}
           for path, matchers, body, status in entries]
    out.append({"handle": [respond(fallback)]})
    return out


REMOTE_ROUTES = routes(
    ("/allow", {"remote_ip": {"ranges": ["127.0.0.0/8", "::1"]}}, "allowed {http.request.remote.host}", 200),
    ("/deny", {"remote_ip": {"ranges": ["127.0.0.1"]}}, "denied", 403),
    ("/deny6", {"remote_ip": {"ranges": ["::1/128"]}}, "denied", 403),
    ("/elsewhere", {"remote_ip": {"ranges": ["192.0.2.0/24", "10.0.0.0/8"]}}, "elsewhere", 200),
)

CLIENT_ROUTES = routes(
    ("/client", {"client_ip": {"ranges": ["203.0.113.0/24"]}}, "client {http.vars.client_ip}", 200),
    ("/client-deny", {"client_ip": {"ranges": ["127.0.0.0/8"]}}, "denied", 403),
    fallback="fallback {http.vars.client_ip}",
)


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    ports = {name: free_port() for name in ("admin", "v4", "dual", "proxied", "direct")}
    sock = tmp_path_factory.mktemp("sock") / "ip.sock"
    servers = {
        "v4": {"listen": [f"127.0.0.1:{ports['v4']}"], "routes": REMOTE_ROUTES},
        # Every IPv6 address and, through the same socket, every IPv4 one.
        "dual": {"listen": [f"[::]:{ports['dual']}"], "routes": REMOTE_ROUTES},
        "proxied": {"listen": [f"127.0.0.1:{ports['proxied']}"], "routes": CLIENT_ROUTES,
                    "trusted_proxies": {"source": "static", "ranges": ["127.0.0.1/8"]}},
        "direct": {"listen": [f"127.0.0.1:{ports['direct']}"], "routes": CLIENT_ROUTES},
        "unix": {"listen": [f"unix/{sock}"], "routes": REMOTE_ROUTES},
    }
    cfg = {"admin": {"listen": f"localhost:{ports['admin']}"}, "apps": {"http": {"servers": servers}}}
    inst = ferni_run_shared(cfg)
    return {"inst": inst, "sock": str(sock), **ports}


@pytest.mark.parametrize("server, host", [("v4", "127.0.0.1"), ("dual", "127.0.0.1"), ("dual", "[::1]")])
def test_remote_ip_allow_and_deny(site, server, host):
    base = f"http://{host}:{site[server]}"
    v6 = host == "[::1]"
    peer = "::1" if v6 else "127.0.0.1"
    # An IPv4 client of the dual-stack listener arrives as ::ffff:127.0.0.1
    # and must meet the IPv4 rules all the same: allowed, and denied.
    assert get(base + "/allow") == (200, f"allowed {peer}")
    assert get(base + "/deny") == ((200, f"fallback {peer}") if v6 else (403, "denied"))
    assert get(base + "/deny6") == ((403, "denied") if v6 else (200, f"fallback {peer}"))
    assert get(base + "/elsewhere") == (200, f"fallback {peer}")


def test_remote_ip_over_a_unix_socket_never_matches(site):
    status, body = get("http://x/allow", "--unix-socket", site["sock"])
    assert status == 200 and body.startswith("fallback"), body
    assert "getting remote IP" in error_entries(site["inst"].stderr())


@pytest.mark.parametrize("forwarded, client, deny_status", [
    (None, "fallback 127.0.0.1", 403),  # the proxy itself is the client
    ("203.0.113.9", "client 203.0.113.9", 200),
    ("203.0.113.9, 10.0.0.2", "client 203.0.113.9", 200),
    ("::ffff:203.0.113.9", "client 203.0.113.9", 200),  # mapped: the IPv4 rules apply
    ("198.51.100.1", "fallback 198.51.100.1", 200),
    ("[2001:db8::1]:4711", "fallback 2001:db8::1", 200),
])
def test_client_ip_behind_a_trusted_proxy(site, forwarded, client, deny_status):
    base = f"http://127.0.0.1:{site['proxied']}"
    headers = ["-H", f"X-Forwarded-For: {forwarded}"] if forwarded else []
    assert get(base + "/client", *headers) == (200, client)
    assert get(base + "/client-deny", *headers)[0] == deny_status


def test_client_ip_ignores_forwarding_headers_of_untrusted_peers(site):
    spoofed = ["-H", "X-Forwarded-For: 203.0.113.9"]
    assert get(f"http://127.0.0.1:{site['direct']}/client", *spoofed) == (200, "fallback 127.0.0.1")
    assert get(f"http://127.0.0.1:{site['direct']}/client-deny", *spoofed) == (403, "denied")


def test_matcher_failure_becomes_its_status(ferni_run, tmp_path):
    """A body past the read-ahead limit fails the variables matcher beside
    remote_ip with 413, which the error routes see."""
    port = free_port()
    body_matcher = {"remote_ip": {"ranges": ["127.0.0.1"]}, "vars": {"{http.request.body}": ["hello"]}}
    server = {"listen": [f"127.0.0.1:{port}"],
              "routes": [{"match": [body_matcher], "handle": [respond("matched {http.request.body}")],
                          "terminal": True},
                         {"handle": [respond("fallback")]}],
              "errors": {"routes": [{"handle": [respond("error {http.error.status_code}",
                                                        "{http.error.status_code}")]}]}}
    ferni_run({"admin": {"listen": f"localhost:{free_port()}"}, "apps": {"http": {"servers": {"s": server}}}})
    url = f"http://127.0.0.1:{port}/"
    assert get(url, "--data-binary", "hello") == (200, "matched hello")
    assert get(url, "--data-binary", "other") == (200, "fallback")
    big = write(tmp_path / "big", "a" * (2 << 20))
    assert get(url, "--data-binary", f"@{big}") == (413, "error 413")


@pytest.mark.parametrize("matcher, ranges, error", [
    ("remote_ip", ["10.0.0.0/8", "bogus"], "invalid IP address: 'bogus'"),
    ("client_ip", ["10.0.0.0/33"], "parsing CIDR expression '10.0.0.0/33'"),
    ("remote_ip", ["{env.FERNI_TEST_UNSET_RANGE}"], "invalid IP address: ''"),
])
def test_bad_ranges_stop_the_configuration(run_ferni, tmp_path, matcher, ranges, error):
    server = {"listen": [f"127.0.0.1:{free_port()}"],
              "routes": [{"match": [{matcher: {"ranges": ranges}}], "handle": [respond("x")]}]}
    path = write(tmp_path / "bad.json", json.dumps({"apps": {"http": {"servers": {"s": server}}}}))
    r = run_ferni("validate", "--config", path)
    assert r.returncode == 1
    assert error in " ".join(error_entries(r.stderr)), r.stderr


def test_range_from_an_environment_variable(ferni_run, home):
    port = free_port()
    home["FERNI_TEST_RANGE"] = "127.0.0.0/8"
    server = {"listen": [f"127.0.0.1:{port}"],
              "routes": routes(("/env", {"remote_ip": {"ranges": ["{env.FERNI_TEST_RANGE}"]}}, "from env", 200))}
    ferni_run({"admin": {"listen": f"localhost:{free_port()}"}, "apps": {"http": {"servers": {"s": server}}}})
    assert get(f"http://127.0.0.1:{port}/env") == (200, "from env")
