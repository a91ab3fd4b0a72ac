"""Static files through the ferni binary: the file_server and try_files
directives and the file matcher of a site file, asked with curl (paths sent
as they are written) and Python's http.client; precompressed sidecars made
with the gzip and zstd command-line tools."""
import http.client
import os
import socket
import subprocess
import time

import pytest

from conftest import free_port, wait_for, write, curl_fetch

TEXT = "".join(f"line {i}: static text served from a file\n" for i in range(300))
# Patterned and of an odd size, so that bytes sent twice or skipped show.
BIG = bytes((i * 7 + i // 4093) % 251 for i in range(3 * 1024 * 1024 + 7))

SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{main} {{
\troot * {www}
\tfile_server /teapot/* {{
\t\tstatus 418
\t}}
\troute /pass/* {{
\t\tfile_server {{
\t\t\tpass_thru
\t\t}}
\t\trespond "fell through" 200
\t}}
\tfile_server {{
\t\thide secret.txt
\t\tprecompressed gzip zstd
\t}}
}}

http://127.0.0.1:{front} {{
\troot * {app}
\ttry_files {{path}} /index.php
\tfile_server
}}

http://127.0.0.1:{split} {{
\troot * {app}
\t@php file {{
\t\tsplit_path .php
\t}}
\trespond @php "script {{http.matchers.file.relative}} rest {{http.matchers.file.remainder}}"
\trespond "no script" 404
}}
"""


def fetch(url, *args):
    """(status, {lower-case name: [values]}, raw body) with curl, the path as written."""
    return curl_fetch(url, "--path-as-is", *args)


def raw_get(base, path):
    """A request line exactly as given, through http.client."""
    host, port = base.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=20)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), resp.read()
    finally:
        conn.close()


@pytest.fixture(scope="module")
def sites(ferni_run_shared, tmp_path_factory):
    base = tmp_path_factory.mktemp("files")
    www, app, outside = base / "www", base / "app", base / "outside"
    for d in (www / "docs", www / "teapot", www / "pass", app, outside):
        d.mkdir(parents=True)
    write(www / "index.html", "<h1>home</h1>\n")
    write(www / "docs" / "index.html", "<h1>docs</h1>\n")
    write(www / "page.html", "<p>page</p>\n")
    write(www / "secret.txt", "do not serve\n")
    write(www / "teapot" / "pot.txt", "short and stout\n")
    write(www / "pass" / "here.txt", "a real file\n")
    write(www / "app.js", TEXT)
    (www / "big.bin").write_bytes(BIG)
    subprocess.run(["gzip", "-k", "-9", str(www / "app.js")], check=True)
    subprocess.run(["zstd", "-q", "-k", str(www / "app.js"), "-o", str(www / "app.js.zst")], check=True)
    write(outside / "shared.txt", "linked in by the owner\n")
    os.symlink(outside / "shared.txt", www / "link.txt")
    write(app / "index.php", "FRONT CONTROLLER\n")
    write(app / "about.html", "about page\n")

    ports = {"main": free_port(), "front": free_port(), "split": free_port()}
    # The site file lies inside the site it configures: it must stay hidden.
    config = write(www / "Voviridod", SITE.format(admin=free_port(), www=www, app=app, **ports))
    ferni_run_shared(None, "--config", config)
    urls = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
    return dict(urls, www=www)


def test_files_and_index_files(sites):
    status, h, body = fetch(sites["main"] + "/")
    assert (status, body) == (200, b"<h1>home</h1>\n")
    assert h["content-type"] == ["text/html; charset=utf-8"]
    status, _, body = fetch(sites["main"] + "/docs/")
    assert (status, body) == (200, b"<h1>docs</h1>\n")
    status, _, body = fetch(sites["main"] + "/page.html")
    assert (status, body) == (200, b"<p>page</p>\n")
    assert fetch(sites["main"] + "/nothing.html")[0] == 404
    # Through a regular file: nothing there.
    assert fetch(sites["main"] + "/page.html/more")[0] == 404


def test_canonical_redirects_both_ways(sites):
    status, h, _ = fetch(sites["main"] + "/docs?lang=en")
    assert status == 308
    assert h["location"] == ["/docs/?lang=en"]
    status, h, _ = fetch(sites["main"] + "/page.html/")
    assert status == 308
    assert h["location"] == ["/page.html"]


def test_changed_files_are_served_as_they_are_within_a_second(sites):
    www, url = sites["www"], sites["main"]
    write(www / "fresh.txt", "old\n")
    write(www / "doomed.txt", "here\n")
    for _ in range(3):  # opened and kept open by the loops that served them
        assert fetch(url + "/fresh.txt")[2] == b"old\n"
        assert fetch(url + "/doomed.txt")[0] == 200
    write(www / "fresh.txt.tmp", "new content\n")
    os.replace(www / "fresh.txt.tmp", www / "fresh.txt")
    os.unlink(www / "doomed.txt")
    time.sleep(1.1)
    status, h, body = fetch(url + "/fresh.txt")
    assert (status, body) == (200, b"new content\n")
    assert h["content-length"] == ["12"]
    assert fetch(url + "/doomed.txt")[0] == 404


def test_hidden_files_and_the_site_file(sites):
    assert fetch(sites["main"] + "/secret.txt")[0] == 404
    assert fetch(sites["main"] + "/Voviridod")[0] == 404


@pytest.mark.parametrize("coding,tool", [("gzip", "gzip"), ("zstd", "zstd")])
def test_precompressed_sidecars(sites, coding, tool):
    status, h, body = fetch(sites["main"] + "/app.js", "-H", f"Accept-Encoding: {coding}")
    assert status == 200
    assert h["content-encoding"] == [coding]
    assert h["vary"] == ["Accept-Encoding"]
    assert h["content-type"] == ["text/javascript; charset=utf-8"]
    assert h["content-length"] == [str(len(body))]
    decoded = subprocess.run([tool, "-d", "-c"], input=body, capture_output=True, check=True).stdout
    assert decoded.decode() == TEXT
    # A client that takes no coding gets the file itself.
    status, h, body = fetch(sites["main"] + "/app.js", "-H", "Accept-Encoding: identity")
    assert "content-encoding" not in h
    assert body.decode() == TEXT


def test_etag_and_conditional_requests(sites):
    _, h, _ = fetch(sites["main"] + "/page.html")
    etag = h["etag"][0]
    assert etag.startswith('"') and etag.endswith('"')
    assert "last-modified" in h
    status, _, body = fetch(sites["main"] + "/page.html", "-H", f"If-None-Match: {etag}")
    assert (status, body) == (304, b"")
    # Each sidecar has its own tag.
    _, hz, _ = fetch(sites["main"] + "/app.js", "-H", "Accept-Encoding: gzip")
    _, hp, _ = fetch(sites["main"] + "/app.js")
    assert hz["etag"] != hp["etag"]


def test_ranges(sites):
    status, h, body = fetch(sites["main"] + "/app.js", "-H", "Range: bytes=5-9")
    assert status == 206
    assert body == TEXT.encode()[5:10]
    assert h["content-range"] == [f"bytes 5-9/{len(TEXT)}"]
    status, _, _ = fetch(sites["main"] + "/app.js", "-H", f"Range: bytes={len(TEXT) + 10}-")
    assert status == 416


def test_large_files_over_one_connection(sites):
    # Large bodies leave in many writes that wait for the socket; a small
    # answer after them on the same connection must follow them whole.
    host, port = sites["main"].removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=20)
    try:
        for headers, status, want in (({}, 200, BIG),
                                      ({"Range": "bytes=100000-2999999"}, 206, BIG[100000:3000000]),
                                      ({}, 200, BIG),
                                      (None, 200, b"<p>page</p>\n")):
            conn.request("GET", "/page.html" if headers is None else "/big.bin", headers=headers or {})
            resp = conn.getresponse()
            body = resp.read()
            assert resp.status == status
            assert len(body) == len(want) and body == want
    finally:
        conn.close()


def test_status_override_and_pass_thru(sites):
    status, _, body = fetch(sites["main"] + "/teapot/pot.txt")
    assert (status, body) == (418, b"short and stout\n")
    status, _, body = fetch(sites["main"] + "/pass/here.txt")
    assert (status, body) == (200, b"a real file\n")
    status, _, body = fetch(sites["main"] + "/pass/missing.txt")
    assert (status, body) == (200, b"fell through")


def test_methods(sites):
    status, h, _ = fetch(sites["main"] + "/page.html", "-X", "POST")
    assert status == 405
    assert h["allow"] == ["GET, HEAD"]
    status, h, body = fetch(sites["main"] + "/page.html", "-I")
    assert status == 200 and body == b""
    assert h["content-length"] == [str(len("<p>page</p>\n"))]


def test_try_files_front_controller(sites):
    status, _, body = fetch(sites["front"] + "/about.html")
    assert (status, body) == (200, b"about page\n")
    for path in ("/blog/2024/hello", "/", "/about.html/extra"):
        status, h, body = fetch(sites["front"] + path)
        assert (status, body) == (200, b"FRONT CONTROLLER\n"), path
        assert "location" not in h


def test_split_path(sites):
    status, _, body = fetch(sites["split"] + "/index.php/foo/bar")
    assert (status, body) == (200, b"script /index.php rest /foo/bar")
    status, _, body = fetch(sites["split"] + "/INDEX.PHP")
    assert status == 404  # the split matched, but no such file on a case-sensitive disk
    status, _, body = fetch(sites["split"] + "/missing.php/x")
    assert (status, body) == (404, b"no script")


@pytest.mark.parametrize("path", [
    "/../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
    "/docs/..%2f..%2f..%2fetc/passwd",
    "/..\\..\\etc\\passwd",
])
def test_escaping_attempts_stay_in_the_root(sites, path):
    status, _, body = raw_get(sites["main"], path)
    assert status == 404, (path, status)
    assert b"root:" not in body


def test_nul_bytes_are_not_found_and_never_redirected(sites):
    for path in ("/%00", "/docs%00", "/page.html%00.txt", "/docs/%00/"):
        status, h, _ = raw_get(sites["main"], path)
        assert status == 404, (path, status)
        assert "location" not in h


def test_long_paths(sites):
    # Longer than a file name may be: a bad request, not a server failure.
    status, _, _ = raw_get(sites["main"], "/" + "a" * 4000)
    assert status == 400
    status, _, body = raw_get(sites["main"], "/" + "x/../" * 500 + "page.html")
    assert (status, body) == (200, b"<p>page</p>\n")


def test_symlinks_placed_by_the_owner_are_followed(sites):
    status, _, body = fetch(sites["main"] + "/link.txt")
    assert (status, body) == (200, b"linked in by the owner\n")


def test_slow_download_under_write_idle_timeout(ferni_run, tmp_path):
    # A client that pauses, each time for less than the idle timeout, gets
    # the whole file however long it takes in all; one that stops reading
    # for longer is cut off, and the server goes on.
    port = free_port()
    data = os.urandom(16 << 20)
    (tmp_path / "big.bin").write_bytes(data)
    config = {"admin": {"listen": f"127.0.0.1:{free_port()}"},
              "apps": {"http": {"servers": {"s": {
                  "listen": [f"127.0.0.1:{port}"], "write_idle_timeout": "1s",
                  "routes": [{"handle": [{"handler": "file_server", "root": str(tmp_path)}]}]}}}}}
    ferni_run(config)

    def download(every, pause):
        got = bytearray()
        with socket.socket() as s:
            s.settimeout(20)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            next_pause = every
            try:
                while True:
                    if len(got) >= next_pause:
                        time.sleep(pause)
                        next_pause += every
                    piece = s.recv(1 << 20)
                    if not piece:
                        break
                    got += piece
            except ConnectionResetError:
                pass
        head, _, body = bytes(got).partition(b"\r\n\r\n")
        return head, body

    head, body = download(2 << 20, 0.4)  # some 3 s in all
    assert head.startswith(b"HTTP/1.1 200"), head
    assert len(body) == len(data) and body == data, len(body)
    head, body = download(2 << 20, 2.5)
    assert head.startswith(b"HTTP/1.1 200"), head
    assert len(body) < len(data)
    status, _, got = fetch(f"http://127.0.0.1:{port}/big.bin")
    assert status == 200 and got == data


def test_no_root_serves_the_working_directory(ferni_run, tmp_path):
    port = free_port()
    write(tmp_path / "hello.txt", "from the working directory\n")
    config = {"admin": {"listen": f"127.0.0.1:{free_port()}"},
              "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"],
                                                  "routes": [{"handle": [{"handler": "file_server"}]}]}}}}}
    instance = ferni_run(config)
    for _ in range(2):
        status, _, body = fetch(f"http://127.0.0.1:{port}/hello.txt")
        assert (status, body) == (200, b"from the working directory\n")
    assert wait_for(lambda: "no root configured; serving the working directory" in instance.messages())
    assert instance.messages().count("no root configured; serving the working directory") == 1
