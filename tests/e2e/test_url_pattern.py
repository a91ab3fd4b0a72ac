"""Routing by URL patterns through the ferni binary: a site whose named
url_pattern matchers answer with the groups they captured, asked with curl.
Requests go out with --path-as-is so that the server, not curl, resolves dot
segments and keeps slashes and escapes."""
import subprocess

import pytest

from conftest import free_port, write

SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://:{port} {{
\t@user url_pattern /users/:id([0-9]+){{/:tab}}?
\t@file url_pattern /files/*
\t@local url_pattern http://localhost:{port}/only-here
\t@loud url_pattern /LOUD {{
\t\tignore_case
\t}}
\t@based url_pattern /based {{
\t\tbase_url http://127.0.0.1:{port}
\t}}
\t@search url_pattern /find?q=:q
\thandle @user {{
\t\trespond "user {{http.url_pattern.pathname.id}} tab={{http.url_pattern.pathname.tab}} host={{http.url_pattern.hostname.0}} port={{http.url_pattern.port.0}}"
\t}}
\thandle @file {{
\t\trespond "file {{http.url_pattern.pathname.0}}"
\t}}
\thandle @local {{
\t\trespond "local"
\t}}
\thandle @loud {{
\t\trespond "loud"
\t}}
\thandle @based {{
\t\trespond "based"
\t}}
\thandle @search {{
\t\trespond "search {{http.url_pattern.search.q}}"
\t}}
\trespond "none" 404
}}
"""


@pytest.fixture(scope="module")
def port(ferni_run_shared, tmp_path_factory):
    port, admin = free_port(), free_port()
    folder = tmp_path_factory.mktemp("site")
    path = write(folder / "Voviridod", SITE.format(port=port, admin=admin))
    ferni_run_shared(None, "--config", path)
    return port


def get(port, path, host=None):
    args = ["curl", "-sS", "--path-as-is", "-o", "-", "-w", "\n%{http_code}"]
    if host:
        args += ["-H", f"Host: {host}"]
    r = subprocess.run([*args, f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def test_groups_become_placeholders(port):
    assert get(port, "/users/42") == (200, f"user 42 tab= host=127.0.0.1 port={port}")
    assert get(port, "/users/42/posts") == (200, f"user 42 tab=posts host=127.0.0.1 port={port}")
    assert get(port, "/users/abc") == (404, "none")
    # Runs of slashes merge, dot segments resolve, escapes are kept.
    assert get(port, "//users///7/../8") == (200, f"user 8 tab= host=127.0.0.1 port={port}")
    assert get(port, "/files/a%20b/c") == (200, "file a%20b/c")


def test_host_port_case_base_and_query(port):
    # The Host, with its port, is the base of the match.
    assert get(port, "/only-here", host=f"localhost:{port}") == (200, "local")
    assert get(port, "/only-here", host=f"elsewhere:{port}") == (404, "none")
    assert get(port, "/loud") == (200, "loud")
    assert get(port, "/based") == (200, "based")
    assert get(port, "/based", host=f"localhost:{port}") == (404, "none")
    assert get(port, "/find?q=ferni") == (200, "search ferni")
    assert get(port, "/find") == (404, "none")
