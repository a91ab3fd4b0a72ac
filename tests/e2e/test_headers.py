"""Header operations through the ferni binary: the headers handler in a JSON
configuration (request and response edits, deferred and conditional ones)
and the header and request_header directives of a site file, checked with
curl."""
import subprocess

import pytest

from conftest import free_port, write, curl_get as get, static_response as respond


ECHO = "host={http.request.host} in={http.request.header.X-In} drop={http.request.header.X-Drop}"


@pytest.fixture(scope="module")
def json_site(ferni_run_shared):
    port = free_port()
    routes = [
        {"handle": [{"handler": "headers",
                     "request": {"set": {"Host": ["example.test"]}, "add": {"X-In": ["{http.request.method}"]},
                                 "delete": ["x-drop*"]},
                     "response": {"set": {"Set-Cookie": ["a=1", "b=2"], "X-List": ["a", "b"]},
                                  "add": {"X-Early": ["1"]}}}]},
        {"handle": [{"handler": "headers",
                     "response": {"set": {"X-Ok": ["yes"]}, "delete": ["Server"],
                                  "replace": {"Location": [{"search_regexp": "^http://([^/]+)",
                                                            "replace": "https://$1"}]},
                                  "require": {"status_code": [2]}, "deferred": True}}]},
        {"match": [{"path": ["/missing"]}], "handle": [respond("gone", 404)]},
        {"handle": [respond(ECHO, 200, {"Location": ["http://elsewhere/x"], "Set-Cookie": ["old=0"]})]},
    ]
    servers = {"s": {"listen": [f"127.0.0.1:{port}"], "routes": routes}}
    ferni_run_shared({"admin": {"listen": f"127.0.0.1:{free_port()}"}, "apps": {"http": {"servers": servers}}})
    return f"http://127.0.0.1:{port}"


def test_json_request_operations_reach_the_handlers(json_site):
    status, _, body = get(json_site + "/", "-H", "X-Drop: 1", "-H", "X-Drop-Me: 1", "-H", "X-In: client")
    assert status == 200
    assert body == "host=example.test in=client,GET drop="


def test_json_response_operations(json_site):
    status, h, _ = get(json_site + "/")
    assert status == 200
    assert h["x-list"] == ["a,b"]
    assert h["x-early"] == ["1"]
    # The later handler's own Set-Cookie replaced the two lines set at once.
    assert h["set-cookie"] == ["old=0"]
    # Deferred and required 2xx: applied after the response handler ran.
    assert h["x-ok"] == ["yes"]
    assert "server" not in h
    assert h["location"] == ["https://elsewhere/x"]


def test_json_requirement_not_met(json_site):
    status, h, body = get(json_site + "/missing")
    assert (status, body) == (404, "gone")
    assert "x-ok" not in h
    assert h["server"] == ["Ferni"]
    assert h["x-list"] == ["a,b"]


SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{port} {{
\trequest_header Host: example.test
\trequest_header -X-Drop
\trequest_header X-In "^c(.*)" "C$1"
\theader /cached Cache-Control no-store
\theader {{
\t\t?Cache-Control "max-age=60"
\t\t-Server
\t\t+X-Multi one
\t\t+X-Multi two
\t\tX-Frame-Options: DENY
\t\tmatch status 2xx
\t}}
\theader /late >Content-Type "charset=(.*)" "charset=ascii-not-$1"
\theader /early Content-Type "charset=(.*)" "charset=ascii-not-$1"
\trespond /missing "gone" 404
\trespond "host={{http.request.host}} in={{http.request.header.X-In}} drop={{http.request.header.X-Drop}}"
}}
"""


@pytest.fixture(scope="module")
def vov_site(ferni_run_shared, tmp_path_factory):
    port = free_port()
    path = write(tmp_path_factory.mktemp("vov") / "Voviridod", SITE.format(port=port, admin=free_port()))
    ferni_run_shared(None, "--config", str(path))
    return f"http://127.0.0.1:{port}"


def test_request_header_directive(vov_site):
    status, _, body = get(vov_site + "/", "-H", "X-Drop: 1", "-H", "X-In: client")
    assert (status, body) == (200, "host=example.test in=Client drop=")


def test_header_directive_on_a_success(vov_site):
    status, h, _ = get(vov_site + "/")
    assert status == 200
    assert h["cache-control"] == ["max-age=60"]
    assert h["x-multi"] == ["one", "two"]
    assert h["x-frame-options"] == ["DENY"]
    assert "server" not in h


def test_header_default_leaves_a_set_field(vov_site):
    _, h, _ = get(vov_site + "/cached")
    assert h["cache-control"] == ["no-store"]


def test_header_match_limits_to_the_status(vov_site):
    status, h, body = get(vov_site + "/missing")
    assert (status, body) == (404, "gone")
    # The main set and the default both wait for a 2xx.
    assert "cache-control" not in h
    assert "x-frame-options" not in h
    assert h["server"] == ["Ferni"]


def test_header_replacement_deferred_or_not(vov_site):
    # Deferred, it runs when the status is written, after respond set the type.
    _, h, _ = get(vov_site + "/late")
    assert h["content-type"] == ["text/plain; charset=ascii-not-utf-8"]
    _, h, _ = get(vov_site + "/early")
    assert h["content-type"] == ["text/plain; charset=utf-8"]


def test_bad_site_file_fails_to_load(ferni_bin, tmp_path, home):
    path = write(tmp_path / "Voviridod", "http://127.0.0.1:{} {{\n\trequest_header ?X-A 1\n}}\n".format(free_port()))
    r = subprocess.run([ferni_bin, "run", "--config", str(path)], capture_output=True, timeout=30, env=home,
                       cwd=tmp_path)
    assert r.returncode != 0
    assert "the default header modifier ('?') can only be used on response headers" in r.stderr.decode()
