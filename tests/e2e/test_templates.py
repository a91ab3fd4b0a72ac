"""Pages run as templates by the ferni binary: the templates directive in a
site file, files read and included from the site root, virtual sub-requests
through the server's own routes, Markdown with front matter, HTTP errors from
a page, placeholders, custom delimiters and MIME types, and the nesting
limit of sub-requests; asked with curl."""
import subprocess

import pytest

from conftest import curl_get, free_port, write

SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{main}, http://127.0.0.2:{main} {{
\troot * {www}
\ttemplates
\t@loopback {{
\t\tpath /local-only
\t\tremote_ip 127.0.0.1
\t}}
\t@elsewhere {{
\t\tpath /local-only
\t\tnot remote_ip 127.0.0.1
\t}}
\trespond @loopback "loopback secret" 200
\trespond @elsewhere "refused" 403
\trespond /whoami "peer {{http.request.remote.host}}" 200
\tfile_server
}}

http://127.0.0.1:{alt} {{
\troot * {alt_www}
\ttemplates {{
\t\tmime text/html
\t\tbetween [[ ]]
\t}}
\tfile_server
}}
"""

INDEX = """\
<title>{{.Req.Host}}</title>
{{include "/header.html" "Welcome"}}
{{import "/defs.html"}}{{template "footer" .Req.URL.Path}}
{{$doc := readFile "/post.md" | splitFrontMatter}}<h2>{{$doc.Meta.title}}</h2>
{{markdown $doc.Body}}
sub: {{httpInclude "/frag.html"}}
path: {{placeholder "http.request.uri.path"}}
"""

POST = """\
---
title: Front Matter Title
tags: [a, b]
---
# Post heading

| a | b |
|---|---|
| 1 | 2 |

- [x] done
"""


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    base = tmp_path_factory.mktemp("templates")
    www, alt = base / "www", base / "alt"
    www.mkdir()
    alt.mkdir()
    write(www / "index.html", INDEX)
    write(www / "header.html", "<header>{{index .Args 0}}</header>")
    write(www / "defs.html", '{{define "footer"}}<footer>at {{.}}</footer>{{end}}')
    write(www / "post.md", POST)
    write(www / "frag.html", "<i>{{.Req.Method}} fragment</i>")
    write(www / "notfound.html", "before{{httpError 404}}after")
    write(www / "broken.html", "{{if}}")
    write(www / "plain.txt", "{{.Req.Method}} text")
    # Larger than any template may be: refused without being held whole.
    (www / "big.txt").write_bytes(b"x" * ((4 << 20) + 1))
    (www / "big.bin").write_bytes(b"x" * ((4 << 20) + 1))
    write(www / "bigsub.html", '{{httpInclude "/big.bin"}}')
    (www / "image.png").write_bytes(b"\x89PNG\r\n\x1a\n{{.Req.Method}}")
    write(www / "peer.html", "{{httpInclude \"/whoami\"}} / {{httpInclude \"/local-only\"}}")
    # Each page includes the next one: depths 1, 2 and 3 are allowed.
    write(www / "nest1.html", "1[{{httpInclude \"/nest2.html\"}}]")
    write(www / "nest2.html", "2[{{httpInclude \"/nest3.html\"}}]")
    write(www / "nest3.html", "3[{{httpInclude \"/frag.html\"}}]")
    write(www / "nest0.html", "0[{{httpInclude \"/nest1.html\"}}]")
    write(alt / "index.html", "{{kept}} [[.Req.Method]]")
    write(alt / "plain.txt", "[[.Req.Method]]")
    ports = {"main": free_port(), "alt": free_port()}
    config = write(base / "Voviridod", SITE.format(admin=free_port(), www=www, alt_www=alt, **ports))
    ferni_run_shared(None, "--config", config)
    return {name: f"http://127.0.0.1:{port}" for name, port in ports.items()} | {"main_port": ports["main"]}


def test_index_page_runs_as_a_template(site):
    status, h, body = curl_get(site["main"] + "/")
    assert status == 200, body
    assert h["content-type"] == ["text/html; charset=utf-8"]
    assert int(h["content-length"][0]) == len(body.encode())
    assert "<title>127.0.0.1:%d</title>" % site["main_port"] in body
    assert "<header>Welcome</header>" in body
    assert "<footer>at /</footer>" in body
    assert "<h2>Front Matter Title</h2>" in body
    assert "Post heading</h1>" in body and "<table>" in body and "checkbox" in body
    assert "title:" not in body  # the front matter is not rendered
    assert "sub: <i>GET fragment</i>" in body
    assert "path: /" in body
    # A file's validators describe the file, not the page made from it.
    for name in ("etag", "last-modified", "accept-ranges"):
        assert name not in h


def test_head_has_no_length(site):
    status, h, body = curl_get(site["main"] + "/", "-I")
    assert status == 200
    assert "content-length" not in h
    assert h["content-type"] == ["text/html; charset=utf-8"]


def test_default_types_include_plain_text(site):
    status, _, body = curl_get(site["main"] + "/plain.txt")
    assert (status, body) == (200, "GET text")


def test_text_larger_than_a_template_is_refused(site):
    status, h, body = curl_get(site["main"] + "/big.txt")
    assert status == 500 and "x" * 100 not in body
    assert "text/plain" not in h.get("content-type", [""])[0]
    # Nor is one collected by a sub-request, whatever its type.
    status, _, body = curl_get(site["main"] + "/bigsub.html")
    assert status == 500 and "x" * 100 not in body


def test_other_types_stream_untouched(site):
    r = subprocess.run(["curl", "-sS", site["main"] + "/image.png"], capture_output=True, timeout=20)
    assert r.stdout == b"\x89PNG\r\n\x1a\n{{.Req.Method}}"


def test_http_error_and_template_errors(site):
    status, h, body = curl_get(site["main"] + "/notfound.html")
    assert status == 404
    assert "before" not in body and "text/html" not in h.get("content-type", [""])[0]
    status, h, body = curl_get(site["main"] + "/broken.html")
    assert status == 500
    assert "etag" not in h and "last-modified" not in h


def test_custom_delimiters_and_types(site):
    status, _, body = curl_get(site["alt"] + "/")
    assert (status, body) == (200, "{{kept}} GET")
    # Only text/html is a template type here.
    status, _, body = curl_get(site["alt"] + "/plain.txt")
    assert (status, body) == (200, "[[.Req.Method]]")


def test_nesting_limit(site):
    status, _, body = curl_get(site["main"] + "/nest1.html")
    assert (status, body) == (200, "1[2[3[<i>GET fragment</i>]]]")
    # One level more is a cycle.
    status, _, _ = curl_get(site["main"] + "/nest0.html")
    assert status == 500


@pytest.mark.parametrize("depth,status", [
    ("0", 200),
    ("2", 200),  # one more level: the fragment itself
    ("3", 500),
    ("abc", 500),
    # A negative depth must not buy unlimited nesting.
    ("-1", 500),
    ("-1000000", 500),
])
def test_include_depth_header_from_clients(site, depth, status):
    got, _, body = curl_get(site["main"] + "/", "-H", f"Ferni-Templates-Include: {depth}")
    assert got == status, body
    # A depth that still allows one level gets the fragment.
    if status == 200:
        assert "sub: <i>GET fragment</i>" in body


def test_negative_depth_cannot_nest_deeper(site):
    status, _, _ = curl_get(site["main"] + "/nest0.html", "-H", "Ferni-Templates-Include: -5")
    assert status == 500


def test_sub_requests_keep_the_real_peer(site):
    # From 127.0.0.1 the loopback-only route answers, in a sub-request too.
    status, _, body = curl_get(site["main"] + "/peer.html")
    assert (status, body) == (200, "peer 127.0.0.1 / loopback secret")
    # From another address it refuses: the page cannot borrow loopback.
    url = "http://127.0.0.2:%d/peer.html" % site["main_port"]
    status, _, body = curl_get(url, "--interface", "127.0.0.2")
    assert status == 500, body
    url = "http://127.0.0.2:%d/whoami" % site["main_port"]
    status, _, body = curl_get(url, "--interface", "127.0.0.2")
    assert (status, body) == (200, "peer 127.0.0.2")
