"""Response compression through the ferni binary: the encode handler in a
JSON configuration and the encode directive of a site file, checked with
curl (its own decoding, and raw bodies decoded with the gzip and zstd
command-line tools)."""
import subprocess

import pytest

from conftest import free_port, write, static_response as respond, curl_fetch as fetch

# Text long enough to be worth encoding, and compressible.
TEXT = "".join(f"line {i}: the quick brown fox jumps over the lazy dog\n" for i in range(400))


def decode(tool, data):
    r = subprocess.run([tool, "-d", "-c"], input=data, capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def route(path, handler):
    return {"match": [{"path": [path]}], "handle": [handler]}


@pytest.fixture(scope="module")
def json_site(ferni_run_shared):
    port = free_port()
    text = {"Content-Type": ["text/plain; charset=utf-8"]}
    routes = [
        {"handle": [{"handler": "encode", "encodings": {"gzip": {}, "zstd": {}}}]},
        route("/big", respond(TEXT, headers={**text, "Etag": ['"v1"']})),
        route("/huge", respond(TEXT * 50, headers=text)),
        route("/small", respond("short text\n", headers=text)),
        route("/png", respond(TEXT, headers={"Content-Type": ["image/png"]})),
        route("/no-content", respond(status=204, headers=text)),
        route("/not-modified", respond(status=304, headers=text)),
        route("/events", respond("data: tick\n\n", headers={"Content-Type": ["text/event-stream; charset=utf-8"]})),
        route("/precompressed", respond(TEXT, headers={**text, "Content-Encoding": ["br"]})),
    ]
    servers = {"s": {"listen": [f"127.0.0.1:{port}"], "routes": routes}}
    ferni_run_shared({"admin": {"listen": f"127.0.0.1:{free_port()}"}, "apps": {"http": {"servers": servers}}})
    return f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("accept,coding,tool", [
    ("zstd", "zstd", "zstd"),
    ("gzip", "gzip", "gzip"),
    ("gzip, zstd", "zstd", "zstd"),            # equal quality: the server's preference
    ("gzip;q=1, zstd;q=0.5", "gzip", "gzip"),  # the client's quality first
])
def test_raw_encoded_bodies_decode(json_site, accept, coding, tool):
    status, h, body = fetch(json_site + "/big", "-H", f"Accept-Encoding: {accept}")
    assert status == 200
    assert h["content-encoding"] == [coding]
    assert h["vary"] == ["Accept-Encoding"]
    # Any length the server sends is that of the encoded body.
    assert h.get("content-length", [str(len(body))]) == [str(len(body))]
    assert h["etag"] == [f'"v1-{coding}"']
    assert len(body) < len(TEXT)
    assert decode(tool, body) == TEXT


@pytest.mark.parametrize("path,copies", [("/big", 1), ("/huge", 50)])
def test_curl_compressed(json_site, path, copies):
    text = TEXT * copies
    status, h, body = fetch(json_site + path, "--compressed")
    assert status == 200
    assert h["content-encoding"] == ["zstd"]
    assert body.decode() == text
    # A body larger than the encoders' output buffers, decoded by the tools.
    for coding in ("gzip", "zstd"):
        _, h, raw = fetch(json_site + path, "-H", f"Accept-Encoding: {coding}")
        assert h["content-encoding"] == [coding]
        assert decode(coding, raw) == text


def test_event_stream_is_encoded_whatever_its_length(json_site):
    status, h, body = fetch(json_site + "/events", "-H", "Accept-Encoding: gzip")
    assert status == 200
    assert h["content-encoding"] == ["gzip"]
    assert decode("gzip", body) == "data: tick\n\n"


def test_head_gets_the_encoding_fields_and_no_body(json_site):
    status, h, body = fetch(json_site + "/big", "-I", "-H", "Accept-Encoding: zstd")
    assert status == 200
    assert h["content-encoding"] == ["zstd"]
    assert h["vary"] == ["Accept-Encoding"]
    assert body == b""


@pytest.mark.parametrize("path,status,vary", [
    ("/small", 200, False),        # not longer than the minimum length
    ("/png", 200, False),          # not a compressible type
    ("/no-content", 204, False),
    ("/not-modified", 304, True),  # marked as varying, never encoded
    ("/precompressed", 200, False),
])
def test_untouched_responses(json_site, path, status, vary):
    got_status, h, body = fetch(json_site + path, "-H", "Accept-Encoding: gzip, zstd")
    assert got_status == status
    assert h.get("content-encoding", []) == (["br"] if path == "/precompressed" else [])
    assert ("vary" in h) == vary
    if path in ("/png", "/precompressed"):
        assert body.decode() == TEXT
    elif path == "/small":
        assert body == b"short text\n"
    else:
        assert body == b""


def test_identity_only_client_gets_plain_text(json_site):
    status, h, body = fetch(json_site + "/big", "-H", "Accept-Encoding: identity")
    assert status == 200
    assert "content-encoding" not in h
    assert h["vary"] == ["Accept-Encoding"]
    assert body.decode() == TEXT


SITE = """\
{{
\tadmin 127.0.0.1:{admin}
}}

http://127.0.0.1:{port} {{
\tencode /gz/* gzip
\tencode /tuned/* {{
\t\tzstd best
\t\tgzip 9
\t\tminimum_length 4
\t}}
\tencode /only-json/* {{
\t\tmatch header Content-Type application/json*
\t}}
\trespond /gz/big "{text}"
\trespond /tuned/tiny "hello world"
\trespond /only-json/big "{text}"
}}
"""


@pytest.fixture(scope="module")
def vov_site(ferni_run_shared, tmp_path_factory):
    port = free_port()
    # The long body written on one line of the site file.
    text = TEXT.replace("\n", " ")
    path = write(tmp_path_factory.mktemp("vov") / "Voviridod", SITE.format(port=port, admin=free_port(), text=text))
    ferni_run_shared(None, "--config", str(path))
    return f"http://127.0.0.1:{port}", text


def test_directive_formats_and_minimum_length(vov_site):
    base, text = vov_site
    # Only gzip is configured here: a zstd-only client gets plain text.
    _, h, body = fetch(base + "/gz/big", "-H", "Accept-Encoding: zstd")
    assert "content-encoding" not in h
    assert body.decode() == text
    _, h, body = fetch(base + "/gz/big", "-H", "Accept-Encoding: gzip")
    assert h["content-encoding"] == ["gzip"]
    assert decode("gzip", body) == text
    # minimum_length 4 lets an 11-byte body be encoded; the block's order
    # prefers zstd.
    _, h, body = fetch(base + "/tuned/tiny", "-H", "Accept-Encoding: gzip, zstd")
    assert h["content-encoding"] == ["zstd"]
    assert decode("zstd", body) == "hello world"


def test_directive_match_limits_the_types(vov_site):
    base, text = vov_site
    _, h, body = fetch(base + "/only-json/big", "-H", "Accept-Encoding: gzip")
    assert "content-encoding" not in h
    assert body.decode() == text


def test_bad_encode_block_fails_to_load(ferni_bin, tmp_path, home):
    path = write(tmp_path / "Voviridod", "http://127.0.0.1:{} {{\n\tencode br\n}}\n".format(free_port()))
    r = subprocess.run([ferni_bin, "run", "--config", str(path)], capture_output=True, timeout=30, env=home,
                       cwd=tmp_path)
    assert r.returncode != 0
    assert "finding encoder module 'http.encoders.br'" in r.stderr.decode()


def test_negative_minimum_length_is_refused(ferni_bin, tmp_path, home):
    path = write(tmp_path / "Voviridod",
                 "http://127.0.0.1:{} {{\n\tencode {{\n\t\tminimum_length -1\n\t}}\n\trespond ok\n}}\n".format(free_port()))
    r = subprocess.run([ferni_bin, "run", "--config", str(path)], capture_output=True, timeout=30, env=home,
                       cwd=tmp_path)
    assert r.returncode != 0
    assert "minimum_length must not be negative" in r.stderr.decode()
