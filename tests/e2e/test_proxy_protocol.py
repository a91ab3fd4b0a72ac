"""The proxy_protocol listener wrapper through the ferni binary: PROXY
headers of versions 1 and 2 from curl, from raw sockets and from haproxy in
front of the server, with the policies that decide per peer whether a header
is used, ignored, refused or required."""
import json
import socket
import struct
import subprocess

import pytest

from conftest import error_entries, free_port, wait_for, write

BODY = "remote={http.request.remote.host} port={http.request.remote.port} local={http.request.local}"


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True, timeout=20)


def v1(src, src_port, dst_port, proto="TCP4", dst="127.0.0.1"):
    return f"PROXY {proto} {src} {dst} {src_port} {dst_port}\r\n".encode()


def v2(src, dst, src_port, dst_port, command=0x21, tlvs=b""):
    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
    block = (socket.inet_pton(fam, src) + socket.inet_pton(fam, dst) + struct.pack("!HH", src_port, dst_port))
    fam_byte = 0x21 if fam == socket.AF_INET6 else 0x11
    payload = block + tlvs
    return b"\r\n\r\n\x00\r\nQUIT\n" + bytes([command, fam_byte]) + struct.pack("!H", len(payload)) + payload


def exchange(port, data, timeout=5):
    """Everything the server sends back after data, until it closes; None
    when it resets the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            return None
        return out


def request(path="/"):
    return f"GET {path} HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n".encode()


def body_of(reply):
    assert reply and reply.startswith(b"HTTP/1.1 200"), reply
    return reply.partition(b"\r\n\r\n")[2].decode()


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    ports = {name: free_port() for name in ("use", "default", "reject", "require", "both")}
    folder = tmp_path_factory.mktemp("logs")
    log_file = folder / "access.log"
    sock = folder / "srv.sock"
    routes = [{"match": [{"client_ip": {"ranges": ["203.0.113.0/24"]}}], "handle": [{
        "handler": "static_response", "body": "client_ip matched " + BODY}]},
        {"handle": [{"handler": "static_response", "body": BODY}]}]

    def server(name, listen=None, **wrapper):
        return {"listen": [listen or f"127.0.0.1:{ports[name]}"], "routes": routes, "logs": {},
                "listener_wrappers": [{"wrapper": "proxy_protocol", **wrapper}]}

    servers = {
        # The load balancer's prefix is trusted; nobody else may send a header.
        "use": server("use", allow=["127.0.0.1/32"], fallback_policy="reject"),
        "default": server("default"),
        "reject": server("reject", deny=["127.0.0.0/8"], fallback_policy="USE"),
        "require": server("require", fallback_policy="require", timeout="500ms"),
        "both": server("both", allow=["127.0.0.0/8"], deny=["127.0.0.1/32"]),
        # A unix socket's peers always have their headers used.
        "unix": server("unix", listen=f"unix/{sock}", deny=["0.0.0.0/0", "::/0"], fallback_policy="REJECT"),
    }
    cfg = {"admin": {"listen": f"127.0.0.1:{free_port()}"},
           "logging": {"logs": {"default": {"exclude": ["http.log.access"]},
                                "access": {"writer": {"output": "file", "filename": str(log_file)},
                                           "include": ["http.log.access"]}}},
           "apps": {"http": {"servers": servers}}}
    instance = ferni_run_shared(cfg)
    return {"ports": ports, "log": log_file, "instance": instance, "sock": str(sock)}


def access_entries(site):
    path = site["log"]
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_curl_v1_header_is_used_from_an_allowed_peer(site):
    port = site["ports"]["use"]
    r = curl("--haproxy-protocol", f"http://127.0.0.1:{port}/")
    assert r.returncode == 0 and r.stdout.startswith("remote=127.0.0.1 port="), r
    # Without a header the same peer is served with its own address.
    r = curl(f"http://127.0.0.1:{port}/")
    assert r.returncode == 0 and r.stdout.startswith("remote=127.0.0.1"), r


def test_raw_v1_and_v2_headers_set_the_remote_address(site):
    port = site["ports"]["use"]
    # The header's destination becomes the local address.
    assert body_of(exchange(port, v1("203.0.113.7", 40000, 8443, dst="198.51.100.1") + request())) == (
        "client_ip matched remote=203.0.113.7 port=40000 local=198.51.100.1:8443")
    assert body_of(exchange(port, v1("2001:db8::7", 41000, 443, "TCP6", "2001:db8::1") + request())) == (
        "remote=2001:db8::7 port=41000 local=[2001:db8::1]:443")
    tlvs = b"\x01\x00\x02h2" + b"\x04\x00\x05hello"
    assert body_of(exchange(port, v2("203.0.113.9", "127.0.0.1", 42000, port, tlvs=tlvs) + request())) == (
        f"client_ip matched remote=203.0.113.9 port=42000 local=127.0.0.1:{port}")
    # LOCAL (a health check of the balancer itself) keeps the real address.
    local = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"
    assert body_of(exchange(port, local + request())).startswith("remote=127.0.0.1 ")

    # The access log has the client from the header.
    assert wait_for(lambda: any(e["request"].get("remote_ip") == "203.0.113.7" for e in access_entries(site)))
    entry = next(e for e in access_entries(site) if e["request"].get("remote_ip") == "203.0.113.7")
    assert entry["request"]["remote_port"] == "40000"
    assert entry["request"]["client_ip"] == "203.0.113.7"


def test_header_bytes_split_across_packets(site):
    port = site["ports"]["use"]
    data = v1("203.0.113.7", 40001, port) + request()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        for i in range(0, len(data), 7):
            s.sendall(data[i:i + 7])
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert body_of(out).startswith("client_ip matched remote=203.0.113.7 port=40001 ")


def test_default_policy_ignores_headers(site):
    port = site["ports"]["default"]
    assert body_of(exchange(port, v1("203.0.113.7", 40000, port) + request())).startswith("remote=127.0.0.1 ")
    assert body_of(exchange(port, v2("203.0.113.7", "127.0.0.1", 1, port) + request())).startswith("remote=127.0.0.1 ")
    assert body_of(exchange(port, request())).startswith("remote=127.0.0.1 ")


@pytest.mark.parametrize("name", ["reject", "both"])
def test_denied_peer_header_refused_plain_served(site, name):
    port = site["ports"][name]
    assert not exchange(port, v1("203.0.113.7", 40000, port) + request())
    assert not exchange(port, v2("203.0.113.7", "127.0.0.1", 1, port) + request())
    assert curl("--haproxy-protocol", f"http://127.0.0.1:{port}/").returncode != 0
    # Plain connections from the same peer still work, so do later ones.
    assert body_of(exchange(port, request())).startswith("remote=127.0.0.1 ")
    assert curl(f"http://127.0.0.1:{port}/").stdout.startswith("remote=127.0.0.1")


def test_broken_header_fails_only_that_connection(site):
    port = site["ports"]["use"]
    assert not exchange(port, b"PROXY TCP4 203.0.113.7 127.0.0.1 99999 80\r\n" + request())
    assert not exchange(port, b"PROXY " + b"x" * 200 + b"\r\n" + request())
    assert "remote=203.0.113.7 port=40000" in body_of(exchange(port, v1("203.0.113.7", 40000, port) + request()))


def test_require(site):
    port = site["ports"]["require"]
    assert "remote=203.0.113.7 port=40000" in body_of(exchange(port, v1("203.0.113.7", 40000, port) + request()))
    assert curl("--haproxy-protocol", f"http://127.0.0.1:{port}/").returncode == 0
    # No header: the request itself is not a header, so the connection fails.
    assert not exchange(port, request())
    assert curl(f"http://127.0.0.1:{port}/").returncode != 0
    # A client that says nothing is dropped once the header wait ends.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass


def test_unix_socket_peers_use_the_header(site):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(site["sock"])
        s.sendall(v1("203.0.113.7", 40000, 443) + request())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert body_of(out).startswith("client_ip matched remote=203.0.113.7 port=40000 ")


def test_fernifile_block(run_ferni, tmp_path):
    block = "proxy_protocol {\n timeout 2s\n allow 10.0.0.0/8\n allow 192.0.2.0/24\n deny 10.9.0.0/16\n" \
            " fallback_policy require\n}\n"
    fernifile = "{\n servers {\n  listener_wrappers {\n" + block + "   tls\n  }\n }\n}\n:8080 {\n respond hi\n}\n"
    r = run_ferni("adapt", "--config", write(tmp_path / "Fernifile", fernifile))
    assert r.returncode == 0, r.stderr
    wrappers = json.loads(r.stdout)["apps"]["http"]["servers"]["srv0"]["listener_wrappers"]
    assert wrappers == [{"allow": ["10.0.0.0/8", "192.0.2.0/24"], "deny": ["10.9.0.0/16"], "fallback_policy": "REQUIRE",
                         "timeout": 2000000000, "wrapper": "proxy_protocol"}, {"wrapper": "tls"}]
    r = run_ferni("adapt", "--config", write(tmp_path / "Fernifile", fernifile.replace("require", "sometimes")))
    assert r.returncode != 0 and "sometimes is invalid policy, at " in r.stderr and "Fernifile:9" in r.stderr, r.stderr


def test_bare_address_fails_provisioning(run_ferni, tmp_path):
    cfg = {"apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{free_port()}"], "listener_wrappers": [
        {"wrapper": "proxy_protocol", "allow": ["10.0.0.1"]}]}}}}}
    r = run_ferni("validate", "--config", write(tmp_path / "c.json", json.dumps(cfg)))
    assert r.returncode != 0, r.stderr
    assert any(m.endswith("provision ferni.listeners.proxy_protocol: netip.ParsePrefix(\"10.0.0.1\"): no '/'")
               for m in error_entries(r.stderr)), r.stderr


@pytest.fixture
def haproxy(tmp_path, site):
    """haproxy on two ports in front of the "use" server, sending v1 and v2."""
    target = site["ports"]["use"]
    p1, p2 = free_port(), free_port()
    cfg = write(tmp_path / "haproxy.cfg", f"""
global
    maxconn 100
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend fe_v1
    bind 127.0.0.1:{p1}
    default_backend be_v1
backend be_v1
    server ferni 127.0.0.1:{target} send-proxy
frontend fe_v2
    bind 127.0.0.1:{p2}
    default_backend be_v2
backend be_v2
    server ferni 127.0.0.1:{target} send-proxy-v2
""")
    with open(tmp_path / "haproxy.err", "w") as err:
        proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=err, stderr=err, stdin=subprocess.DEVNULL)

    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    try:
        assert wait_for(lambda: proc.poll() is None and listening(p1) and listening(p2)), (
            (tmp_path / "haproxy.err").read_text())
        yield p1, p2
    finally:
        proc.kill()
        proc.wait()


def test_haproxy_in_front_sends_the_client_address(haproxy):
    # The client comes from 127.0.0.5; Ferni's own peer is haproxy on 127.0.0.1.
    for port in haproxy:
        r = curl("--interface", "127.0.0.5", f"http://127.0.0.1:{port}/")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("remote=127.0.0.5 port="), r.stdout
