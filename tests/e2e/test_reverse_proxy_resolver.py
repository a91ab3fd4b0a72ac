"""Upstream host names resolved through the HTTP transport's own DNS servers:
dnsmasq on a loopback port answers for names the system cannot resolve,
ferni proxies to them over UDP and TCP DNS, and the `resolvers`
subdirective and the `resolver` JSON setting are checked through `ferni
adapt` and `ferni validate`."""
import json
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import curl_status_body, free_port, serve_http, stop_http, voviridod_site, write, log_entries
from dnsmasq_peer import Dnsmasq


class _Hello(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        body = json.dumps({"path": self.path, "host": self.headers.get("Host")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def upstream():
    server = serve_http(_Hello)
    yield server.server_address[1]
    stop_http(server)


@pytest.fixture(scope="module")
def dnsmasq(tmp_path_factory):
    d = Dnsmasq(tmp_path_factory.mktemp("dns"), ["--local=/test/", "--address=/up.test/127.0.0.1",
                                                 "--host-record=target.test,127.0.0.1",
                                                 "--cname=alias.test,target.test"])
    yield d
    d.stop()


def proxy_block(target, resolvers, extra=""):
    return (f"\treverse_proxy {target} {{\n\t\ttransport http {{\n\t\t\tresolvers {resolvers}\n{extra}"
            f"\t\t}}\n\t}}")


@pytest.mark.parametrize("network", ["", "udp/", "tcp/"])
def test_upstream_names_resolved_through_the_resolver(ferni_run, tmp_path, upstream, dnsmasq, network):
    before = len(dnsmasq.queries())
    # A second, dead server: whichever is asked first, the retry reaches
    # the other one.
    dead = f"127.0.0.1:{free_port()}"
    resolvers = f"{network}127.0.0.1:{dnsmasq.port} {network}{dead}"
    base = voviridod_site(ferni_run, tmp_path, proxy_block(f"up.test:{upstream}", resolvers))
    for _ in range(3):
        status, body = curl_status_body(base + "/hello")
        assert status == 200, body
        assert json.loads(body) == {"path": "/hello", "host": base.removeprefix("http://")}
    asked = dnsmasq.queries()[before:]
    assert ("A", "up.test") in asked


def test_cname_followed_and_unknown_names_fail(ferni_run, tmp_path, upstream, dnsmasq):
    base = voviridod_site(ferni_run, tmp_path, proxy_block(f"alias.test:{upstream}", f"127.0.0.1:{dnsmasq.port}"))
    status, body = curl_status_body(base + "/via-alias")
    assert status == 200, body
    assert json.loads(body)["path"] == "/via-alias"

    # A name the server does not know fails the dial: 502, with the
    # lookup's error logged.
    base = voviridod_site(ferni_run, tmp_path, proxy_block(f"nothere.test:{upstream}", f"127.0.0.1:{dnsmasq.port}"))
    status, _ = curl_status_body(base + "/")
    assert status == 502
    instance = ferni_run.started[-1]
    errors = [e["msg"] for e in instance.log() if e.get("level") == "error"]
    assert f"dial tcp: lookup nothere.test on 127.0.0.1:{dnsmasq.port}: no such host" in errors, errors


def test_resolvers_subdirective_adapts_and_validates(run_ferni, tmp_path):
    text = ("http://127.0.0.1:8080 {\n\treverse_proxy up.test:80 {\n\t\ttransport http {\n"
            "\t\t\tresolvers 127.0.0.2 tcp/127.0.0.3:5353\n\t\t\tresolvers 127.0.0.1:5353 udp/[::1]:53\n"
            "\t\t}\n\t}\n}\n")
    write(tmp_path / "Voviridod", text)
    r = run_ferni("adapt", "--config", "Voviridod", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    route = json.loads(r.stdout)["apps"]["http"]["servers"]["srv0"]["routes"][0]
    handler = route["handle"][0]["routes"][0]["handle"][0]
    # A later line replaces the earlier one.
    assert handler["transport"] == {"protocol": "http", "resolver": {"addresses": ["127.0.0.1:5353", "udp/[::1]:53"]}}
    r = run_ferni("validate", "--config", "Voviridod", cwd=tmp_path)
    assert r.returncode == 0, r.stderr

    write(tmp_path / "Voviridod", text.replace("resolvers 127.0.0.1:5353 udp/[::1]:53", "resolvers"))
    r = run_ferni("adapt", "--config", "Voviridod", cwd=tmp_path)
    assert r.returncode == 1
    assert "must specify at least one resolver address" in r.stderr


@pytest.mark.parametrize("addresses, message", [
    (["udp/127.0.0.1:53-54"], "resolver address must have exactly one address; cannot call udp/127.0.0.1:53-54"),
    ([], "resolver must have at least one address"),
    (["unix//run/dns.sock"], "network unix is not usable for DNS"),
])
def test_bad_resolver_settings_are_refused(run_ferni, tmp_path, addresses, message):
    handler = {"handler": "reverse_proxy", "upstreams": [{"dial": "up.test:80"}],
               "transport": {"protocol": "http", "resolver": {"addresses": addresses}}}
    config = {"apps": {"http": {"servers": {"s": {"listen": ["127.0.0.1:8080"], "routes": [{"handle": [handler]}]}}}}}
    r = run_ferni("validate", "--config", write(tmp_path / "c.json", json.dumps(config)))
    assert r.returncode == 1
    errors = [e["msg"] for e in log_entries(r.stderr) if e.get("level") == "error"]
    assert len(errors) == 1 and message in errors[0], r.stderr
