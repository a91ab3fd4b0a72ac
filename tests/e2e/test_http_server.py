"""The HTTP/1.1 server against real clients (curl), through the e2e server
binary built beside the tests."""
import os
import pathlib
import re
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _server_bin():
    ferni = pathlib.Path(os.environ.get("FERNI_BIN", str(ROOT / "build" / "src" / "cmd" / "ferni")))
    return ferni.parents[2] / "src" / "lib" / "http" / "ferni_http_e2e_server"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    path = _server_bin()
    if not os.access(path, os.X_OK):
        pytest.fail(f"e2e server not found at {path}; build first")
    files = tmp_path_factory.mktemp("files")
    (files / "hello.txt").write_text("hello, ranges and conditions\n")
    (files / "page.html").write_text("<!doctype html><p>hi</p>\n")
    proc = subprocess.Popen([str(path), "--addr", "127.0.0.1:0", "--dir", str(files)],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"listening on (\S+)", line)
    assert m, line
    yield "http://" + m.group(1)
    proc.terminate()
    assert proc.wait(timeout=10) == 0


def curl(*args, timeout=20):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, text=True, timeout=timeout)


def test_get_head_and_keep_alive(server):
    r = curl("-v", server + "/echo?x=1", server + "/echo?y=2")
    assert r.returncode == 0, r.stderr
    assert "uri=/echo?x=1" in r.stdout and "uri=/echo?y=2" in r.stdout
    assert "Re-using existing connection" in r.stderr
    h = curl("-I", server + "/files/hello.txt")
    assert h.returncode == 0
    assert "HTTP/1.1 200 OK" in h.stdout
    assert "Content-Length: 29" in h.stdout
    assert "Content-Type: text/plain; charset=utf-8" in h.stdout
    missing = curl("-o", "/dev/null", "-w", "%{http_code}", server + "/nope")
    assert missing.stdout == "404"


def test_expect_continue_and_uploads(server):
    body = "x" * 2000
    r = curl("-v", "-H", "Expect: 100-continue", "--data-binary", body, server + "/echo")
    assert r.returncode == 0, r.stderr
    assert "HTTP/1.1 100 Continue" in r.stderr
    assert "body=" + body in r.stdout
    chunked = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "streamed", server + "/echo")
    assert "length=-1" in chunked.stdout and "body=streamed" in chunked.stdout
    old = curl("-0", "--data-binary", "one-oh", server + "/echo")
    assert "proto=HTTP/1.0" in old.stdout and "body=one-oh" in old.stdout


def test_ranges_and_conditions(server):
    url = server + "/files/hello.txt"
    r = curl("-i", "-r", "0-4", url)
    assert "HTTP/1.1 206 Partial Content" in r.stdout
    assert "Content-Range: bytes 0-4/29" in r.stdout
    assert r.stdout.endswith("hello")
    multi = curl("-i", "-r", "0-1,7-12", url)
    assert "multipart/byteranges; boundary=" in multi.stdout
    assert "Content-Range: bytes 7-12/29" in multi.stdout
    unsatisfiable = curl("-o", "/dev/null", "-w", "%{http_code}", "-r", "100-200", url)
    assert unsatisfiable.stdout == "416"
    etag = re.search(r'(?i)etag: ("[^"]+")', curl("-I", url).stdout).group(1)
    cached = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "If-None-Match: " + etag, url)
    assert cached.stdout == "304"
    future = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + 3600))
    cond = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since: " + future, url)
    assert cond.stdout == "304"
    sniffed = curl("-I", server + "/files/page.html")
    assert "Content-Type: text/html; charset=utf-8" in sniffed.stdout


def test_streamed_response_with_trailer(server):
    r = curl("-v", "--raw", server + "/stream")
    assert r.returncode == 0, r.stderr
    assert "Transfer-Encoding: chunked" in r.stderr
    assert "part 0" in r.stdout and "part 2" in r.stdout
    assert "X-Checksum: abc123" in r.stdout


def test_refuses_smuggling_and_survives(server):
    host, port = server[len("http://"):].split(":")
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    assert data.startswith(b"HTTP/1.1 400 Bad Request")
    assert curl(server + "/echo").returncode == 0


def _connect(server):
    host, port = server[len("http://"):].split(":")
    return socket.create_connection((host, int(port)), timeout=5)


def _read_to_end(s):
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


@pytest.mark.parametrize("extra, body", [
    (b"Content-Length: 1048576\r\n", b"x" * (1 << 20)),
    (b"Content-Length: 10\r\nExpect: 100-continue\r\n", b""),
    (b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n"),
], ids=["large upload", "100-continue unanswered", "chunked upload unfinished"])
def test_an_answer_that_ends_the_connection_says_so(server, extra, body):
    """The handler never reads the request body: the answer says that the
    connection closes, and comes whole, without a reset, to a client that
    sends all it has before it reads."""
    with _connect(server) as s:
        s.sendall(b"POST /bytes?n=5 HTTP/1.1\r\nHost: h\r\n" + extra + b"\r\n" + body)
        data = _read_to_end(s)
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK"), data[:200]
    assert b"\r\nConnection: close" in head
    assert rest == b"xxxxx"


def test_curl_uploads_that_are_not_read(server, tmp_path):
    upload = tmp_path / "upload"
    upload.write_bytes(b"y" * (3 << 20))
    r = curl("-v", "-H", "Expect:", "--data-binary", f"@{upload}", server + "/bytes?n=3", server + "/bytes?n=4")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "xxx" + "xxxx"
    assert "Connection: close" in r.stderr


def test_http2_preface_only_opens_a_connection(server):
    """After an HTTP/1.1 exchange the prior-knowledge preface is a request of
    an unsupported version, not a switch to HTTP/2."""
    with _connect(server) as s:
        s.sendall(b"GET /bytes?n=2 HTTP/1.1\r\nHost: h\r\n\r\n")
        data = b""
        while not data.endswith(b"\r\n\r\nxx"):
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
        assert data.startswith(b"HTTP/1.1 200 OK")
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        data = _read_to_end(s)
    assert data.startswith(b"HTTP/1.1 505 HTTP Version Not Supported"), data[:200]
    assert b"\r\nConnection: close" in data
