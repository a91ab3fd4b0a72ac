"""Rewrites through the ferni binary: the rewrite handler in a JSON
configuration, and the rewrite, method, uri and handle_path directives in a
Voviridod, each seen through a respond that shows what the request became."""
import subprocess

import pytest

from conftest import free_port, write


def get(port, target, method="GET"):
    """Status and body of one request; the target goes out as written."""
    r = subprocess.run(["curl", "-sS", "--path-as-is", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                        f"http://127.0.0.1:{port}{target}"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def json_config(port, rewrite):
    show = {"handler": "static_response", "body": "{http.request.method} {http.request.uri} path={http.request.uri.path}"}
    return {"apps": {"http": {"servers": {"srv0": {
        "listen": [f"127.0.0.1:{port}"],
        "routes": [{"handle": [dict(handler="rewrite", **rewrite), show]}],
    }}}}}


@pytest.mark.parametrize("rewrite,target,want", [
    ({"uri": "/new"}, "/old?a=1", "GET /new?a=1 path=/new"),
    ({"uri": "/new?"}, "/old?a=1", "GET /new path=/new"),
    ({"uri": "?b=2"}, "/old?a=1", "GET /old?b=2 path=/old"),
    ({"uri": "/v?m={http.request.method}&q={http.request.uri.query}"}, "/old?x=a%20b", "GET /v?m=GET&q=x%3Da%2520b path=/v"),
    ({"method": "put"}, "/x", "PUT /x path=/x"),
    ({"strip_path_prefix": "/api"}, "/API/users?k=v", "GET /users?k=v path=/users"),
    ({"strip_path_suffix": ".html"}, "/index.html", "GET /index path=/index"),
    ({"uri_substring": [{"find": "/old/", "replace": "/new/", "limit": 1}]}, "/old/old?r=/old/",
     "GET /new/old?r=/new/ path=/new/old"),
    ({"path_regexp": [{"find": "^/user/(\\d+)$", "replace": "/u/$1-$1"}]}, "/user/42", "GET /u/42-42 path=/u/42-42"),
    ({"query": {"rename": [{"key": "a", "val": "b"}], "set": [{"key": "c", "val": "1"}], "delete": ["d"]}},
     "/p?d=4&a=1&z=0", "GET /p?b=1&c=1&z=0 path=/p"),
    # Escapes that decode to "../" never make a path that climbs.
    ({"uri": "/files{http.request.uri.path}"}, "/..%2F..%2Fetc/passwd", "GET /etc/passwd path=/etc/passwd"),
])
def test_rewrite_handler_json(ferni_run, rewrite, target, want):
    port = free_port()
    ferni_run(json_config(port, rewrite))
    assert get(port, target) == (200, want)


def test_original_request_survives_rewrites(ferni_run):
    """orig_ placeholders show the request as received: after two rewrites
    (the second must not take the first one's result for the original), and
    for a request nothing rewrote."""
    port = free_port()
    show = {"handler": "static_response",
            "body": "{http.request.orig_method} {http.request.orig_uri} -> {http.request.method} {http.request.uri}"}
    ferni_run({"apps": {"http": {"servers": {"srv0": {
        "listen": [f"127.0.0.1:{port}"],
        "routes": [
            {"match": [{"path": ["/old"]}],
             "handle": [{"handler": "rewrite", "uri": "/mid?{http.request.uri.query}"},
                        {"handler": "rewrite", "method": "PUT", "uri": "/new"}, show]},
            {"handle": [show]},
        ],
    }}}}})
    assert get(port, "/old?a=1") == (200, "GET /old?a=1 -> PUT /new?a=1")
    assert get(port, "/plain?b=2") == (200, "GET /plain?b=2 -> GET /plain?b=2")


def test_bad_expression_fails_the_configuration(ferni_run):
    port = free_port()
    instance = ferni_run(json_config(port, {"path_regexp": [{"find": "("}]}), ready=False)
    assert instance.wait(timeout=10) != 0
    assert "compiling regular expression 0" in instance.stderr()


SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{port} {{
\t@old path /old
\trewrite @old /new?{{query}}&from=old
\thandle_path /api/* {{
\t\trespond "api {{method}} {{uri}}"
\t}}
\tmethod /m/* PUT
\turi /strip/* strip_prefix /strip
\turi /repl/* replace foo bar 1
\turi /q/* query {{
\t\t-drop
\t\t+tag 2
\t\told>new
\t\tset 1
\t}}
\turi /r/* query k (\\d+) n$1
\trespond "{{method}} {{uri}}"
}}
"""


@pytest.mark.parametrize("target,want", [
    ("/old?a=1", "GET /new?a=1&from=old"),
    ("/api/items?x=1", "api GET /items?x=1"),
    ("/api", "GET /api"),
    ("/m/x", "PUT /m/x"),
    ("/strip/a/b", "GET /a/b"),
    ("/repl/foo/foo?v=foo", "GET /repl/bar/foo?v=bar"),
    ("/q/?drop=1&old=x&tag=1", "GET /q/?new=x&set=1&tag=1&tag=2"),
    ("/r/?k=a12&j=3", "GET /r/?j=3&k=an12"),
])
def test_rewrite_directives(ferni_run, tmp_path, target, want):
    port, admin = free_port(), free_port()
    path = write(tmp_path / "Voviridod", SITE.format(port=port, admin=admin))
    ferni_run(None, "--config", path)
    assert get(port, target) == (200, want)
