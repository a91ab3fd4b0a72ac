"""Routing by path, path_regexp, query, header and header_regexp matchers
through the ferni binary: one server whose routes answer with a text naming
the route, asked with curl. Requests go out with --path-as-is so that the
server, not curl, resolves dot segments and keeps escapes."""
import subprocess

import pytest

from conftest import free_port


def respond(body):
    return [{"handler": "static_response", "body": body}]


def route(body, *sets):
    return {"match": list(sets), "handle": respond(body)}


# Routes in order; the first that matches answers.
ROUTES = [
    route("exact", {"path": ["/Exact"]}),
    route("prefix", {"path": ["/pre/*"]}),
    route("suffix", {"path": ["*.php"]}),
    route("substring", {"path": ["*/sub/*"]}),
    route("kept slashes", {"path": ["/two//slashes"]}),
    route("escaped", {"path": ["/enc%2Fslash"]}),
    route("escaped wildcard", {"path": ["/files/%*/info"]}),
    route("placeholder", {"path": ["/{http.request.header.X-Dir}/*"]}),
    route("user {http.regexp.user.id} {http.regexp.2} {http.regexp.id} {http.regexp.0}",
          {"path_regexp": {"name": "user", "pattern": r"^/users/(?P<id>[0-9]+)/(\w+)$"}}),
    # Two sets: either one.
    route("header and query", {"path": ["/q"], "header": {"X-Mode": ["debug*"]}, "query": {"v": ["1", "2"]}},
          {"path": ["/q"], "query": {"force": ["*"]}}),
    route("no query", {"path": ["/bare"], "query": {}}),
    route("open", {"path": ["/guarded"], "header": {"X-Block": None}}),
    route("blocked", {"path": ["/guarded"], "header": {"X-Block": []}}),
    route("host", {"path": ["/host"], "header": {"Host": ["*.example"]}}),
    route("lang {http.regexp.lang.1} {http.regexp.1}",
          {"path": ["/lang"], "header_regexp": {"accept-language": {"name": "lang", "pattern": "^([a-z]{2})-"}}}),
    {"handle": respond("fallback")},
]


@pytest.fixture(scope="module")
def base(ferni_run_shared):
    port = free_port()
    config = {
        "admin": {"listen": f"localhost:{free_port()}"},
        "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], "routes": ROUTES}}}},
    }
    ferni_run_shared(config)
    return f"http://127.0.0.1:{port}"


def get(base, path, *args):
    r = subprocess.run(["curl", "-sS", "--path-as-is", *args, base + path], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode()


@pytest.mark.parametrize("path,want", [
    ("/Exact", "exact"),
    ("/EXACT", "exact"),
    ("//exact", "exact"),
    ("/x/../exact", "exact"),
    ("/x%5C..%5Cexact", "exact"),
    ("/exact/", "fallback"),
    ("/pre/", "prefix"),
    ("/PRE/a/b", "prefix"),
    ("/pre", "fallback"),
    ("/dir/index.PHP", "suffix"),
    # Trailing dots and spaces of a segment do not count.
    ("/dir/index.php.%20.", "suffix"),
    ("/a/sub/b", "substring"),
    ("/a/submarine", "fallback"),
    ("/two//slashes", "kept slashes"),
    ("/two/slashes", "fallback"),
    ("/enc%2Fslash", "escaped"),
    ("/enc%2fslash", "escaped"),
    ("/enc%5Cslash", "escaped"),
    ("/enc/slash", "fallback"),
    ("/files/a%2Fb/info", "escaped wildcard"),
    ("/files/a/b/info", "fallback"),
    ("/users/42/edit", "user 42 edit 42 /users/42/edit"),
    ("/users/x/edit", "fallback"),
])
def test_path_patterns(base, path, want):
    assert get(base, path) == want


def test_placeholder_pattern_is_lower_cased_after_replacement(base):
    assert get(base, "/docs/page", "-H", "X-Dir: DOCS") == "placeholder"
    assert get(base, "/other/page", "-H", "X-Dir: DOCS") == "fallback"


@pytest.mark.parametrize("path,headers,want", [
    ("/q?v=1", ["X-Mode: debugging"], "header and query"),
    ("/q?v=2&w=0", ["X-Mode: debug"], "header and query"),
    ("/q?v=3", ["X-Mode: debug"], "fallback"),
    ("/q?v=1", ["X-Mode: Debug"], "fallback"),
    ("/q?v=1", [], "fallback"),
    # A ";" makes the query malformed.
    ("/q?v=1;w=2", ["X-Mode: debug"], "fallback"),
    ("/q?force=", [], "header and query"),
    ("/q?v=a+b&force", [], "header and query"),
    ("/bare", [], "no query"),
    ("/bare?", [], "no query"),
    ("/bare?x", [], "fallback"),
    ("/guarded", [], "open"),
    ("/guarded", ["X-Block: 1"], "blocked"),
    ("/guarded", ["X-Block;"], "blocked"),
    ("/host", ["Host: www.example"], "host"),
    ("/host", [], "fallback"),
    ("/lang", ["Accept-Language: de-CH,de;q=0.9"], "lang de de"),
    ("/lang", ["Accept-Language: german"], "fallback"),
    ("/lang", [], "fallback"),
])
def test_query_and_header_rules(base, path, headers, want):
    args = [a for h in headers for a in ("-H", h)]
    assert get(base, path, *args) == want
