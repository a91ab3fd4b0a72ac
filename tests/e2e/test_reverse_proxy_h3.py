"""The reverse proxy speaking HTTP/3 to its upstreams: curl asks over
HTTP/1.1, the proxy forwards over QUIC to ferni's own HTTP/3 server (GET,
POST bodies, a large download, trailers, a server name with placeholders)
and to gtlsserver, and a site file with `transport http { versions 3 }`
adapts and serves the same way."""
import hashlib
import json
import os
import subprocess

import pytest

from conftest import curl_fetch, curl_status_body, free_port, self_signed_cert, wait_for, write

BIG = 5 * 1024 * 1024


def _h3_transport(crt, server_name):
    return {"protocol": "http", "versions": ["3"], "tls": {"root_ca_pem_files": [crt], "server_name": server_name}}


def _proxy(upstream, transport, **extra):
    return {"handler": "reverse_proxy", "upstreams": [{"dial": upstream}], "transport": transport, **extra}


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    folder = tmp_path_factory.mktemp("h3proxy")
    (folder / "www").mkdir()
    big = os.urandom(BIG)
    (folder / "www" / "big.bin").write_bytes(big)
    crt, key = self_signed_cert(folder, "localhost")
    # For clients that name no server: chosen by the address they reached.
    ip_crt, ip_key = self_signed_cert(folder, "by-address.test", ips=["127.0.0.1"])
    admin, up, front = free_port(), free_port(), free_port()
    report = {"handler": "static_response",
              "body": "{http.request.proto} {http.request.method} sni={http.request.tls.server_name} "
                      "host={http.request.host} [{http.request.body}]",
              "headers": {"Trailer:X-Done": ["yes"]}}
    cfg = {"admin": {"listen": f"localhost:{admin}"},
           "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key},
                                                            {"certificate": ip_crt, "key": ip_key}]}},
                    "http": {"servers": {
                        "upstream": {"listen": [f"127.0.0.1:{up}"], "protocols": ["h1", "h3"],
                                     "tls_connection_policies": [{}],
                                     "routes": [
                                         {"match": [{"path": ["/big.bin"]}],
                                          "handle": [{"handler": "file_server", "root": str(folder / "www")}]},
                                         {"handle": [report]}]},
                        "front": {"listen": [f"127.0.0.1:{front}"], "protocols": ["h1"],
                                  "routes": [
                                      {"match": [{"path": ["/ip/*"]}],
                                       "handle": [_proxy(f"127.0.0.1:{up}", {
                                           "protocol": "http", "versions": ["3"],
                                           "tls": {"root_ca_pem_files": [ip_crt]}})]},
                                      {"match": [{"path": ["/sni/*"]}],
                                       "handle": [_proxy(f"127.0.0.1:{up}",
                                                         _h3_transport(crt, "{http.request.host}"))]},
                                      {"handle": [_proxy(f"127.0.0.1:{up}", _h3_transport(crt, "localhost"))]}]}}}}}
    ferni_run_shared(cfg)
    return {"front": front, "up": up, "big": big, "crt": crt, "key": key, "folder": folder}


def test_requests_reach_an_http3_upstream(site):
    base = f"http://127.0.0.1:{site['front']}"
    status, body = curl_status_body(base + "/hello")
    assert (status, body) == (200, "HTTP/3.0 GET sni=localhost host=127.0.0.1 []")
    # The upstream's trailer comes through to the HTTP/1.1 client.
    r = subprocess.run(["curl", "-sS", "--http1.1", "--raw", base + "/t"], capture_output=True, timeout=20)
    assert b"x-done: yes" in r.stdout.lower(), r.stdout

    r = subprocess.run(["curl", "-sS", "--http1.1", "--data-binary", "payload-" + "p" * 5000, base + "/post"],
                       capture_output=True, timeout=20)
    assert r.stdout.decode() == "HTTP/3.0 POST sni=localhost host=127.0.0.1 [payload-" + "p" * 5000 + "]" 


def test_large_download_through_the_proxy(site):
    status, _, body = curl_fetch(f"http://127.0.0.1:{site['front']}/big.bin", "--http1.1")
    assert status == 200
    assert len(body) == BIG and hashlib.sha256(body).digest() == hashlib.sha256(site["big"]).digest()


def test_server_name_per_request_or_none(site):
    status, _, body = curl_fetch(f"http://127.0.0.1:{site['front']}/sni/x", "--http1.1", "-H", "Host: localhost")
    assert status == 200, body
    assert b"sni=localhost" in body
    # Without a server name the upstream picks its certificate by the
    # address it was reached at, as over TCP.
    status, body = curl_status_body(f"http://127.0.0.1:{site['front']}/ip/x")
    assert (status, body) == (200, "HTTP/3.0 GET sni= host=127.0.0.1 []")
    # A name the certificate does not cover fails the handshake: a bad gateway.
    status, _, _ = curl_fetch(f"http://127.0.0.1:{site['front']}/sni/x", "--http1.1", "-H", "Host: other.test")
    assert status == 502


@pytest.mark.skipif(subprocess.run(["which", "gtlsserver"], capture_output=True).returncode != 0,
                    reason="gtlsserver (ngtcp2-server) is not installed")
def test_proxy_to_gtlsserver(ferni_run, tmp_path, site):
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "index.html").write_text("served by gtlsserver")
    up, front = free_port(), free_port()
    server = subprocess.Popen(["gtlsserver", "-q", f"--htdocs={docs}", "127.0.0.1", str(up), site["key"], site["crt"]],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        cfg = {"admin": {"listen": f"localhost:{free_port()}"},
               "apps": {"http": {"servers": {"front": {
                   "listen": [f"127.0.0.1:{front}"], "protocols": ["h1"],
                   "routes": [{"handle": [_proxy(f"127.0.0.1:{up}", _h3_transport(site["crt"], "localhost"))]}]}}}}}
        ferni_run(cfg)
        got = {}

        def fetched():
            got["r"] = curl_fetch(f"http://127.0.0.1:{front}/index.html", "--http1.1")
            return got["r"][0] == 200

        assert wait_for(fetched, timeout=10), got
        assert got["r"][2] == b"served by gtlsserver"
        status, _, _ = curl_fetch(f"http://127.0.0.1:{front}/missing.html", "--http1.1")
        assert status == 404
    finally:
        server.terminate()
        server.wait(timeout=10)


def test_voviridod_transport_versions_3(ferni_run, run_ferni, tmp_path, site):
    front = free_port()
    text = ("{\n\tadmin 127.0.0.1:%d\n}\nhttp://127.0.0.1:%d {\n"
            "\treverse_proxy https://127.0.0.1:%d {\n"
            "\t\ttransport http {\n\t\t\tversions 3\n\t\t\ttls_server_name localhost\n"
            "\t\t\ttls_trusted_ca_certs %s\n\t\t}\n\t}\n}\n") % (free_port(), front, site["up"], site["crt"])
    path = write(tmp_path / "Voviridod", text)
    r = run_ferni("adapt", "--config", path)
    assert r.returncode == 0, r.stderr
    transport = json.loads(r.stdout)["apps"]["http"]["servers"]["srv0"]["routes"][0]["handle"][0]["routes"][0][
        "handle"][0]["transport"]
    assert transport["versions"] == ["3"] and transport["tls"]["server_name"] == "localhost"
    ferni_run(None, "--config", path)
    status, body = curl_status_body(f"http://127.0.0.1:{front}/vv")
    assert status == 200, body
    assert body.startswith("HTTP/3.0 GET sni=localhost")
