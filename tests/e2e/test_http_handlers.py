"""The http app's own handlers through the ferni binary: static responses
and errors, error routes, subroutes, named routes with invoke, request
variables with the vars matchers, and the static trusted-proxy source. Each
scenario is a server of its own, so no path matcher is needed."""
import subprocess

import pytest

from conftest import free_port


def curl(*args, timeout=20):
    """curl's result with its output as text, line ends as sent."""
    r = subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout)
    return subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(errors="replace"),
                                       r.stderr.decode(errors="replace"))


def respond(body=None, status=None, **extra):
    h = {"handler": "static_response"}
    if body is not None:
        h["body"] = body
    if status is not None:
        h["status_code"] = status
    h.update(extra)
    return h


def error(status=None, message=None):
    h = {"handler": "error"}
    if status is not None:
        h["status_code"] = status
    if message is not None:
        h["error"] = message
    return h


def split(reply):
    """(final status, header lines of the final response, body) of curl -i."""
    parts = reply.split("\r\n\r\n")
    # Interim responses come first, each a head of its own.
    heads = [p for p in parts[:-1] if p.startswith("HTTP/")]
    head = heads[-1]
    lines = head.split("\r\n")
    return int(lines[0].split()[1]), lines[1:], parts[-1]


def header(lines, name):
    for line in lines:
        n, _, v = line.partition(":")
        if n.strip().lower() == name.lower():
            return v.strip()
    return None


SCENARIOS = {
    "static": {"routes": [{"handle": [respond("hello {http.request.method} {no.such}", 201,
                                              headers={"X-Test": ["a", "{http.request.method}"]})]}]},
    "json": {"routes": [{"handle": [respond('{"ok": true}')]}]},
    "empty": {"routes": [{"handle": [respond()]}]},
    "close": {"routes": [{"handle": [respond("bye", close=True)]}]},
    "abort": {"routes": [{"handle": [respond("never", abort=True)]}]},
    "hints": {"routes": [{"handle": [respond("hint body", 103, headers={"Link": ["</a.css>; rel=preload"]})]},
                         {"handle": [respond("final")]}]},
    "badstatus": {"routes": [{"handle": [respond("x", "{no.such}")]}]},
    "error_routes": {
        "routes": [{"handle": [error(418, "teapot")]}],
        "errors": {"routes": [{"handle": [respond("error page {http.error.status_code} {http.error.message}",
                                                  "{http.error.status_code}")]}]},
    },
    "bare_error": {"routes": [{"handle": [error(403, "denied")]}]},
    "error_badstatus": {"routes": [{"handle": [error(1000, "no such status")]}]},
    "subroute": {"routes": [
        {"handle": [{"handler": "subroute",
                     "routes": [{"handle": [error(404)]}],
                     "errors": {"routes": [{"handle": [respond("sub caught {http.error.status_code}")]}]}}]},
        {"handle": [respond("after the subroute")]},
    ]},
    "invoke": {
        "routes": [{"handle": [{"handler": "invoke", "name": "shared"}]}, {"handle": [respond("next")]}],
        "named_routes": {"shared": {"handle": [{"handler": "vars", "from": "named"}]}},
    },
    "invoke_missing": {"routes": [{"handle": [{"handler": "invoke", "name": "nowhere"}]}]},
    "invoke_loop": {
        "routes": [{"handle": [{"handler": "invoke", "name": "loop"}]}],
        "named_routes": {"loop": {"handle": [{"handler": "invoke", "name": "loop"}]}},
    },
    "vars": {"routes": [
        {"handle": [{"handler": "vars", "role": "admin", "n": 5}]},
        # One matcher set: both must match.
        {"match": [{"vars": {"role": ["admin"], "n": ["5"]},
                    "vars_regexp": {"{http.request.method}": {"pattern": "^P"}}}],
         "handle": [respond("matched {http.regexp.0}")]},
        {"handle": [respond("not matched")]},
    ]},
    "proxy": {
        "routes": [{"match": [{"vars": {"client_ip": ["203.0.113.9"]}}], "handle": [respond("from the proxy's client")]},
                   {"handle": [respond("direct")]}],
        "trusted_proxies": {"source": "static", "ranges": ["127.0.0.1/8"]},
    },
}


@pytest.fixture(scope="module")
def site(ferni_run_shared):
    ports = {name: free_port() for name in SCENARIOS}
    servers = {name: {"listen": [f"127.0.0.1:{ports[name]}"], **s} for name, s in SCENARIOS.items()}
    inst = ferni_run_shared({"admin": {"listen": f"localhost:{free_port()}"}, "apps": {"http": {"servers": servers}}})
    return {"inst": inst, "url": {name: f"http://127.0.0.1:{p}/" for name, p in ports.items()}}


def test_static_responses(site):
    url = site["url"]
    status, lines, body = split(curl("-i", url["static"]).stdout)
    assert (status, body) == (201, "hello GET {no.such}")
    assert header(lines, "Content-Type") == "text/plain; charset=utf-8"
    assert [l for l in lines if l.lower().startswith("x-test:")] == ["X-Test: a", "X-Test: GET"]

    status, lines, body = split(curl("-i", url["json"]).stdout)
    assert (status, body, header(lines, "Content-Type")) == (200, '{"ok": true}', "application/json")

    # Nothing configured: 200, no body and no guessed type.
    status, lines, body = split(curl("-i", url["empty"]).stdout)
    assert (status, body, header(lines, "Content-Type")) == (200, "", None)

    status, lines, body = split(curl("-i", url["close"]).stdout)
    assert (status, body, header(lines, "Connection")) == (200, "bye", "close")

    # A status that is no number after replacement fails the request.
    status, _, _ = split(curl("-i", url["badstatus"]).stdout)
    assert status == 500


def test_abort_drops_the_request(site):
    r = curl("-i", site["url"]["abort"])
    assert r.returncode == 52 and r.stdout == "", r  # curl: empty reply from server
    r = curl("--http2-prior-knowledge", "-i", site["url"]["abort"])
    assert r.returncode != 0 and "never" not in r.stdout, r
    # The server is still there.
    assert curl(site["url"]["json"]).stdout == '{"ok": true}'


def test_early_hints_then_the_final_response(site):
    r = curl("-i", site["url"]["hints"]).stdout
    assert r.startswith("HTTP/1.1 103"), r
    assert "Link: </a.css>; rel=preload" in r.split("\r\n\r\n")[0]
    status, _, body = split(r)
    assert (status, body) == (200, "final")


def test_errors_and_error_routes(site):
    url = site["url"]
    status, _, body = split(curl("-i", url["error_routes"]).stdout)
    assert (status, body) == (418, "error page 418 teapot")
    status, _, body = split(curl("-i", url["bare_error"]).stdout)
    assert (status, body) == (403, "")
    # A status no response can carry must not come out as a success.
    status, _, _ = split(curl("-i", url["error_badstatus"]).stdout)
    assert status == 500
    status, _, body = split(curl("-i", url["subroute"]).stdout)
    assert (status, body) == (404, "sub caught 404")


def test_invoke(site):
    url = site["url"]
    status, _, body = split(curl("-i", url["invoke"]).stdout)
    assert (status, body) == (200, "next")
    status, _, _ = split(curl("-i", url["invoke_missing"]).stdout)
    assert status == 500
    # A route that invokes itself is cut off with a 500, and the server lives on.
    for _ in range(3):
        status, _, _ = split(curl("-i", url["invoke_loop"]).stdout)
        assert status == 500
    assert curl(url["json"]).stdout == '{"ok": true}'
    log = site["inst"].stderr()
    assert "invoke: route 'nowhere' not found" in log
    assert "named routes nested more than 16 deep" in log


def test_vars_and_vars_matchers(site):
    url = site["url"]
    assert curl("-X", "POST", url["vars"]).stdout == "matched P"
    assert curl(url["vars"]).stdout == "not matched"


def test_static_trusted_proxy_source(site):
    url = site["url"]["proxy"]
    assert curl("-H", "X-Forwarded-For: 203.0.113.9", url).stdout == "from the proxy's client"
    assert curl(url).stdout == "direct"
