"""FastCGI against real application servers: php-fpm (over a unix socket
and TCP) behind php_fastcgi with its routes (front controller, directory
redirect, split path, static files beside PHP, env values), uploads,
large headers and bodies, slow and failing scripts, standard error in the
log, a dead socket; and a CGI script through fcgiwrap."""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import curl_fetch, curl_get, free_port, port_open, wait_for, write

APP = pathlib.Path(__file__).resolve().parent / "php_app"
CGI_APP = pathlib.Path(__file__).resolve().parent / "cgi_app"
PHP_FPM = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
FCGIWRAP = shutil.which("fcgiwrap") or "/usr/sbin/fcgiwrap"

FPM_CONF = """[global]
pid = {dir}/fpm.pid
error_log = {dir}/fpm.log
daemonize = no
{pools}
"""

POOL = """[{name}]
{user}listen = {listen}
listen.mode = 0666
pm = static
pm.max_children = 4
catch_workers_output = yes
clear_env = no
"""

SITES = """{{
\tadmin off
}}

:{main} {{
\troot * {app}
\tphp_fastcgi unix/{sock} {{
\t\tenv APP_SECRET s3cret
\t\tenv APP_HOST {{host}}
\t\tcapture_stderr
\t}}
\tfile_server
}}

:{tcp_site} {{
\troot * {app}
\tphp_fastcgi 127.0.0.1:{tcp} {{
\t\tread_timeout 1s
\t}}
}}

:{dead} {{
\troot * {app}
\tphp_fastcgi unix/{dir}/nobody.sock
}}

:{cgi} {{
\treverse_proxy unix/{cgi_sock} {{
\t\ttransport fastcgi {{
\t\t\troot {cgi_app}
\t\t\tsplit .cgi
\t\t}}
\t}}
}}
"""


@pytest.fixture(scope="module")
def servers(tmp_path_factory, ferni_run_shared):
    if not os.access(PHP_FPM, os.X_OK):
        pytest.fail("php-fpm8.2 is missing; run scripts/install-deps")
    d = tmp_path_factory.mktemp("fcgi")
    tcp = free_port()
    user = "user = root\ngroup = root\n" if os.getuid() == 0 else ""
    pools = POOL.format(name="sock", user=user, listen=d / "fpm.sock") + POOL.format(
        name="tcp", user=user, listen=f"127.0.0.1:{tcp}")
    conf = write(d / "fpm.conf", FPM_CONF.format(dir=d, pools=pools))
    args = [PHP_FPM, "-F", "-y", conf] + (["-R"] if os.getuid() == 0 else [])
    fpm = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cgi_sock = d / "fcgiwrap.sock"
    wrap = subprocess.Popen([FCGIWRAP, "-s", f"unix:{cgi_sock}"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: (d / "fpm.sock").exists() and port_open(tcp) and cgi_sock.exists()), \
            (d / "fpm.log").read_text() if (d / "fpm.log").exists() else "php-fpm did not start"
        ports = dict(main=free_port(), tcp_site=free_port(), dead=free_port(), cgi=free_port())
        site = write(d / "Voviridod", SITES.format(app=APP, sock=d / "fpm.sock", tcp=tcp, dir=d, cgi_sock=cgi_sock,
                                                   cgi_app=CGI_APP, **ports))
        instance = ferni_run_shared(None, "--config", site)
        yield dict(ports, instance=instance)
    finally:
        for p in (fpm, wrap):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


def url(servers, path, site="main"):
    return f"http://127.0.0.1:{servers[site]}{path}"


def info(servers, path, *args):
    status, _, body = curl_get(url(servers, path), *args)
    assert status == 200, body
    return json.loads(body)


def test_routes_of_php_fastcgi(servers):
    # Paths that name no file reach the front controller.
    for path, uri in (("/", "/"), ("/anything/deep?q=1", "/anything/deep?q=1")):
        status, _, body = curl_get(url(servers, path))
        assert status == 200 and body.startswith("front controller\n"), body
        assert f"REQUEST_URI={uri}\n" in body and "SCRIPT_NAME=/index.php\n" in body
    # A script of its own answers; a file that is no script is served as it is.
    assert curl_get(url(servers, "/hello.php"))[2] == "hello from php\n"
    status, headers, body = curl_get(url(servers, "/static/plain.txt"))
    assert (status, body) == (200, "static text\n") and "via" not in headers
    # A folder with an index gets its trailing slash, the query kept.
    status, headers, _ = curl_get(url(servers, "/sub?x=1"))
    assert status == 308 and headers["location"] == ["./sub/?x=1"]
    assert curl_get(url(servers, "/sub/"))[2] == "sub index\n"


def test_environment_reaches_php(servers):
    got = info(servers, "/info.php/foo/bar?x=1", "-H", "X-Test: yes", "-H", "Proxy: http://evil")
    assert got["SCRIPT_NAME"] == "/info.php"
    assert got["SCRIPT_FILENAME"] == str(APP / "info.php")
    assert got["PATH_INFO"] == "/foo/bar" and got["PATH_TRANSLATED"] == str(APP / "foo/bar")
    assert got["DOCUMENT_ROOT"] == str(APP) and got["DOCUMENT_URI"] == "/info.php"
    assert got["REQUEST_URI"] == "/info.php/foo/bar?x=1" and got["QUERY_STRING"] == "x=1"
    assert got["SERVER_PORT"] == str(servers["main"]) and got["REQUEST_SCHEME"] == "http"
    assert got["GATEWAY_INTERFACE"] == "CGI/1.1" and got["SERVER_SOFTWARE"].startswith("Ferni/")
    assert got["HTTP_X_TEST"] == "yes" and "HTTP_PROXY" not in got
    assert got["APP_SECRET"] == "s3cret" and got["APP_HOST"] == "127.0.0.1"
    # Over TCP the same.
    status, _, body = curl_get(url(servers, "/info.php/x", "tcp_site"))
    assert status == 200 and json.loads(body)["PATH_INFO"] == "/x"


def test_bodies_both_ways(servers, tmp_path):
    data = os.urandom(300_000)
    (tmp_path / "body.bin").write_bytes(data)
    got = info(servers, "/info.php", "--data-binary", f"@{tmp_path / 'body.bin'}", "-H",
               "Content-Type: application/octet-stream", "-X", "PUT")
    assert got["REQUEST_METHOD"] == "PUT" and got["CONTENT_TYPE"] == "application/octet-stream"
    assert got["CONTENT_LENGTH"] == str(len(data)) and got["body_md5"] == hashlib.md5(data).hexdigest()
    # A small chunked body is buffered to learn its length; a long one has none.
    got = info(servers, "/info.php", "--data-binary", "a=1", "-H", "Transfer-Encoding: chunked")
    assert got["CONTENT_LENGTH"] == "3" and got["CONTENT_TYPE"] == "application/x-www-form-urlencoded"
    status, _, _ = curl_get(url(servers, "/info.php"), "--data-binary", f"@{tmp_path / 'body.bin'}", "-H",
                            "Transfer-Encoding: chunked")
    assert status == 411
    # A multipart upload.
    upload = os.urandom(1_500_000)
    (tmp_path / "up.bin").write_bytes(upload)
    got = info(servers, "/upload.php", "-H", "Expect:", "-F", "field=abc", "-F", f"file=@{tmp_path / 'up.bin'}")
    assert got == {"name": "up.bin", "size": len(upload), "md5": hashlib.md5(upload).hexdigest(), "field": "abc"}
    # A large body in many records, and large header fields with a status of the script's own.
    status, _, body = curl_fetch(url(servers, "/big.php?kb=4096"))
    assert status == 200 and len(body) == 4096 * 1024 and body[:16] == b"abcdefghijklmnop"
    status, headers, body = curl_get(url(servers, "/headers.php"))
    assert (status, body) == (201, "headers")
    assert headers["x-big-49"] == ["v" * 1000] and headers["x-last"] == ["end"]


def test_failing_scripts_and_servers(servers):
    # A script that exits ends its request normally.
    status, _, body = curl_get(url(servers, "/crash.php?how=exit"))
    assert status == 200 and body == "partial output\n" * 10
    assert curl_get(url(servers, "/crash.php?how=fatal"))[0] == 500
    # A worker that dies never sends its end record: no complete 200.
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url(servers, "/crash.php?how=kill")],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode != 0 or r.stdout == "502", (r.returncode, r.stdout)
    # Standard error goes to the log when captured.
    status, _, body = curl_get(url(servers, "/crash.php?how=stderr"))
    assert status == 200 and body.endswith("done")
    instance = servers["instance"]
    assert wait_for(lambda: any(e.get("msg") == "stderr" and "something to stderr" in e.get("body", "")
                                for e in instance.log()))
    # The credential-free environment logged with it hides the configured secret.
    entry = next(e for e in instance.log() if e.get("msg") == "stderr")
    assert entry["env"]["APP_SECRET"] == "" and entry["env"]["SCRIPT_NAME"] == "/crash.php"
    # Too slow for the read timeout; a socket nobody listens on.
    assert curl_get(url(servers, "/slow.php?ms=3000", "tcp_site"))[0] == 504
    assert curl_get(url(servers, "/slow.php?ms=10", "tcp_site"))[2] == "slept"
    assert curl_get(url(servers, "/hello.php", "dead"))[0] == 502


def test_cgi_script_through_fcgiwrap(servers):
    status, headers, body = curl_get(url(servers, "/hello.cgi/extra?q=1", "cgi"))
    assert status == 200 and headers["x-cgi"] == ["yes"]
    assert body == "hello cgi q=1 /extra\n"
