"""Routing by expressions through the ferni binary: a Voviridod site whose
named matchers are expressions (the @name "expr" form, expression lines,
placeholders and matcher functions inside them), asked with curl."""
import subprocess

import pytest

from conftest import error_entries, free_port, write

SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://:{port} {{
\t@bad `{{query.re}} != "" && path_regexp({{query.re}})`
\t@api `{{path}}.startsWith("/api") && header({{'X-Key': 'v'}})`
\t@host "host('a.example')"
\t@item "path_regexp('^/items/([0-9]+)$')"
\t@form {{
\t\texpression "method('POST')"
\t\tpath /form
\t}}
\t@query expression {{query.q}} == 'x' && query({{'page': ['1', '2']}})
\t@body `{{http.request.body}}.contains("secret")`
\t@get expression method('GET')
\thandle @bad {{
\t\trespond "unreachable"
\t}}
\thandle @api {{
\t\trespond "api {{path}}"
\t}}
\thandle @host {{
\t\trespond "host {{host}}"
\t}}
\thandle @item {{
\t\trespond "item {{re.item.1}}"
\t}}
\thandle @form {{
\t\trespond "form"
\t}}
\thandle @query {{
\t\trespond "query"
\t}}
\thandle @body {{
\t\trespond "body"
\t}}
\thandle @get {{
\t\trespond "get"
\t}}
\thandle /gone {{
\t\terror 410
\t}}
\thandle_errors 404 410 {{
\t\trespond "missing {{err.status_code}}" 410
\t}}
\trespond "none" 404
}}
"""


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    port, admin = free_port(), free_port()
    folder = tmp_path_factory.mktemp("site")
    path = write(folder / "Voviridod", SITE.format(port=port, admin=admin))
    instance = ferni_run_shared(None, "--config", path)
    return port, instance


def request(port, path, *, method="GET", host=None, headers=(), data=None):
    args = ["curl", "-sS", "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if data is not None:
        args += ["--data-binary", data]
    if host:
        args += ["-H", f"Host: {host}"]
    for h in headers:
        args += ["-H", h]
    r = subprocess.run([*args, f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def test_routes_by_expression(site):
    port, _ = site
    assert request(port, "/api/v1", headers=["X-Key: v"]) == (200, "api /api/v1")
    # Without the header only the method is left to match.
    assert request(port, "/api/v1") == (200, "get")
    assert request(port, "/api/v1", headers=["X-Key: w"]) == (200, "get")
    assert request(port, "/anything", host="a.example") == (200, "host a.example")
    assert request(port, "/items/42") == (200, "item 42")
    assert request(port, "/items/x") == (200, "get")
    assert request(port, "/form", method="POST") == (200, "form")
    assert request(port, "/other", method="POST") == (404, "none")
    assert request(port, "/q?q=x&page=2", method="PUT") == (200, "query")
    assert request(port, "/q?q=x&page=3", method="PUT") == (404, "none")
    # The body is read ahead for an expression that names it.
    assert request(port, "/b", method="POST", data="a secret") == (200, "body")
    assert request(port, "/b", method="POST", data="nothing") == (404, "none")
    # handle_errors with status codes selects by an expression too.
    assert request(port, "/gone", method="DELETE") == (410, "missing 410")


def test_evaluation_error_fails_the_request(site):
    port, instance = site
    assert request(port, "/x?re=%5B")[0] == 500
    assert "evaluating expression" in error_entries(instance.stderr())
    # The same matcher with a good pattern matches.
    assert request(port, "/x?re=%5E/x$") == (200, "unreachable")


@pytest.mark.parametrize("expr, message", [
    ("{path}", "CEL request matcher expects return type of bool, not any"),
    ("nothing == 1", "compiling CEL program: "),
    ("header('X-A')", "matcher requires a map literal argument"),
    ("host('a.example', 'a.example')", "host at index 0 is repeated at index 1"),
])
def test_bad_expressions_stop_the_configuration(run_ferni, tmp_path, expr, message):
    path = write(tmp_path / "Voviridod", f":{free_port()} {{\n\t@m `{expr}`\n\trespond @m 200\n}}\n")
    r = run_ferni("validate", "--config", path)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr
