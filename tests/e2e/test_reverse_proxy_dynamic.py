"""Upstreams found per request in DNS: SRV and A/AAAA records served by
dnsmasq on a loopback port, with priorities and weights, refresh after the
records change, a lookup failure with and without a grace period, an answer
too big for UDP asked again over TCP, and several sources at once."""
import json
import subprocess
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import curl_status_body, free_port, serve_http, stop_http, voviridod_site, write
from dnsmasq_peer import Dnsmasq


def named_upstream(name):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            body = name.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


@pytest.fixture(scope="module")
def upstreams():
    servers = {name: serve_http(named_upstream(name)) for name in ("one", "two", "backup")}
    yield {name: s.server_address[1] for name, s in servers.items()}
    for s in servers.values():
        stop_http(s)


def hosts(ports):
    """Every upstream's name points at loopback."""
    return ["--local=/test/"] + [f"--host-record={n}.test,127.0.0.1" for n in ports]


def srv(name, target, port, priority=10, weight=10):
    return f"--srv-host={name},{target},{port},{priority},{weight}"


def proxy(dns, source, extra="", policy="first"):
    """A reverse_proxy whose upstreams come from source (a dynamic line with
    its block), whose targets are resolved through dnsmasq too."""
    return (f"\treverse_proxy {{\n\t\tlb_policy {policy}\n\t\tdynamic {source}\n{extra}"
            f"\t\ttransport http {{\n\t\t\tresolvers 127.0.0.1:{dns.port}\n\t\t}}\n\t}}")


def srv_block(name, dns, *lines):
    inner = "".join(f"\t\t\t{line}\n" for line in (f"name {name}", f"resolvers 127.0.0.1:{dns.port}", *lines))
    return "srv {\n" + inner + "\t\t}"


def test_srv_priorities_weights_and_refresh(ferni_run, tmp_path, upstreams):
    records = hosts(upstreams) + [srv("_http._tcp.svc.test", "one.test", upstreams["one"], 10, 50),
                                  srv("_http._tcp.svc.test", "two.test", upstreams["two"], 10, 50),
                                  srv("_http._tcp.svc.test", "backup.test", upstreams["backup"], 20, 100)]
    dns = Dnsmasq(tmp_path, records)
    try:
        # Refreshed on nearly every request: each lookup draws a new order by
        # weight within the first priority; the backup is never first.
        base = voviridod_site(ferni_run, tmp_path, proxy(dns, srv_block("_http._tcp.svc.test", dns, "refresh 1ms")))
        seen = set()
        for _ in range(30):
            status, body = curl_status_body(base + "/")
            assert status == 200, body
            seen.add(body)
        assert seen == {"one", "two"}

        # A longer refresh: the answer is kept while the records change, then
        # the new one is used.
        base = voviridod_site(ferni_run, tmp_path, proxy(dns, srv_block("_http._tcp.svc.test", dns, "refresh 1s")))
        assert curl_status_body(base + "/")[0] == 200
        dns.restart(hosts(upstreams) + [srv("_http._tcp.svc.test", "backup.test", upstreams["backup"])])
        first = curl_status_body(base + "/")
        assert first[0] == 200 and first[1] in ("one", "two"), first
        deadline = time.time() + 10
        while curl_status_body(base + "/")[1] != "backup":
            assert time.time() < deadline, "the changed records were never used"
            time.sleep(0.2)
    finally:
        dns.stop()


def test_srv_failure_grace_period_and_fallback(ferni_run, tmp_path, upstreams):
    # Two names: sources of one name would share its cache entry.
    grace, strict = "_http._tcp.grace.flaky.test", "_http._tcp.strict.flaky.test"
    dns = Dnsmasq(tmp_path, hosts(upstreams) + [srv(grace, "one.test", upstreams["one"]),
                                                srv(strict, "one.test", upstreams["one"])])
    try:
        body = (proxy(dns, srv_block(grace, dns, "refresh 200ms", "grace_period 1m")).replace(
                    "\treverse_proxy {", "\treverse_proxy /grace {", 1) + "\n" +
                proxy(dns, srv_block(strict, dns, "refresh 200ms")).replace(
                    "\treverse_proxy {", "\treverse_proxy /strict {", 1))
        base = voviridod_site(ferni_run, tmp_path, body)
        assert curl_status_body(base + "/grace") == (200, "one")
        assert curl_status_body(base + "/strict") == (200, "one")
        # The name now fails: dnsmasq forwards it to a server that is not there
        # and answers SERVFAIL.
        dns.restart(hosts(upstreams) + [f"--server=/flaky.test/127.0.0.1#{free_port()}"])
        time.sleep(0.3)
        # With a grace period the earlier answer stays in use; without one the
        # handler falls back to its static upstreams, of which it has none.
        assert curl_status_body(base + "/grace") == (200, "one")
        status, _ = curl_status_body(base + "/strict")
        assert status == 503
        errors = [e for e in ferni_run.started[-1].log() if e.get("level") == "error"]
        assert any(e["msg"] == "SRV lookup failed; using previously cached" for e in errors), errors
        assert any(e["msg"] == "failed getting dynamic upstreams; falling back to static upstreams" for e in errors)
    finally:
        dns.stop()


def test_srv_answer_too_big_for_udp_is_read_over_tcp(ferni_run, tmp_path, upstreams):
    name = "_http._tcp.many.test"
    # One reachable target first by priority, behind 60 records of long names.
    filler = [srv(name, f"target-{i:02d}-with-a-rather-long-label-to-fill-the-answer.test", 9, 50)
              for i in range(60)]
    dns = Dnsmasq(tmp_path, hosts(upstreams) + [srv(name, "one.test", upstreams["one"], 1)] + filler)
    try:
        base = voviridod_site(ferni_run, tmp_path, proxy(dns, srv_block(name, dns)))
        before = dns.queries().count(("SRV", name))
        assert curl_status_body(base + "/") == (200, "one")
        # Asked once over UDP, truncated, and asked again over TCP.
        assert dns.queries().count(("SRV", name)) - before == 2
    finally:
        dns.stop()


def test_a_records_with_families_and_multi(ferni_run, tmp_path, upstreams):
    dns = Dnsmasq(tmp_path, hosts(upstreams) + ["--host-record=dual.test,127.0.0.1,::1",
                                                srv("_http._tcp.svc.test", "two.test", upstreams["two"])])
    try:
        a = (f"a dual.test {upstreams['one']} {{\n\t\t\tresolvers 127.0.0.1:{dns.port}\n"
             f"\t\t\tversions ipv4\n\t\t}}")
        base = voviridod_site(ferni_run, tmp_path, proxy(dns, a, policy="round_robin"))
        for _ in range(4):
            assert curl_status_body(base + "/") == (200, "one")
        assert ("A", "dual.test") in dns.queries()
        assert ("AAAA", "dual.test") not in dns.queries()

        # Both families: the IPv6 address comes too (as [::1]:port), and the
        # admin endpoint lists both as dynamic hosts once they were chosen.
        multi = (f"multi {{\n\t\t\tsrv {{\n\t\t\t\tname _http._tcp.svc.test\n\t\t\t\tresolvers 127.0.0.1:{dns.port}\n"
                 f"\t\t\t}}\n\t\t\ta dual.test {upstreams['one']} {{\n\t\t\t\tresolvers 127.0.0.1:{dns.port}\n"
                 "\t\t\t}\n\t\t}")
        admin = free_port()
        port = free_port()
        text = ("{\n\tadmin 127.0.0.1:%d\n}\nhttp://127.0.0.1:%d {\n%s\n}\n"
                % (admin, port, proxy(dns, multi, "\t\tlb_retries 2\n", policy="round_robin")))
        ferni_run(None, "--config", write(tmp_path / "Voviridod", text))
        bodies = {curl_status_body(f"http://127.0.0.1:{port}/")[1] for _ in range(9)}
        assert bodies == {"one", "two"}, bodies
        listed = json.loads(subprocess.run(["curl", "-sS", f"http://127.0.0.1:{admin}/reverse_proxy/upstreams"],
                                           capture_output=True, timeout=10).stdout)
        addresses = {u["address"] for u in listed}
        assert {f"two.test.:{upstreams['two']}", f"127.0.0.1:{upstreams['one']}",
                f"[::1]:{upstreams['one']}"} <= addresses, addresses
    finally:
        dns.stop()
