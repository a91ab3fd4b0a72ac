"""A server that should speak TLS (it listens beyond the HTTP port and routes
by host name) never answers in the clear: it gets a TLS connection policy,
and without a certificate for the name its handshakes fail. Turning
automatic HTTPS off, or a site written with http://, keeps plain HTTP."""
import subprocess

from conftest import free_port, write


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "5", *args], capture_output=True, text=True)


def config(port, **server):
    return {"admin": {"disabled": True},
            "apps": {"http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], **server,
                                                "routes": [{"match": [{"host": ["site.test"]}],
                                                            "handle": [{"handler": "static_response",
                                                                        "body": "hello"}]}]}}}}}


def test_host_routes_beyond_the_http_port_are_never_served_in_the_clear(ferni_run):
    port = free_port()
    inst = ferni_run(config(port))
    plain = curl("-H", "Host: site.test", f"http://127.0.0.1:{port}/")
    assert plain.stdout != "hello" and plain.returncode != 0
    tls = curl("-k", "--resolve", f"site.test:{port}:127.0.0.1", f"https://site.test:{port}/")
    assert tls.returncode == 35, tls  # no certificate: the handshake fails
    assert any("automatic certificate management is not available" in m for m in inst.messages())


def test_automatic_https_off_keeps_plain_http(ferni_run):
    port = free_port()
    ferni_run(config(port, automatic_https={"disable": True}))
    assert curl("-H", "Host: site.test", f"http://127.0.0.1:{port}/").stdout == "hello"


def test_sites_of_the_config_file(ferni_run, tmp_path):
    plain, secure = free_port(), free_port()
    vov = write(tmp_path / "Voviridod",
                "{\n\tadmin off\n\thttps_port %d\n}\n\nhttp://site.test:%d {\n\trespond hello\n}\n\n"
                "site.test {\n\trespond secret\n}\n" % (secure, plain))
    ferni_run(None, "--config", str(vov))
    assert curl("-H", "Host: site.test", f"http://127.0.0.1:{plain}/").stdout == "hello"
    assert curl("-H", "Host: site.test", f"http://127.0.0.1:{secure}/").stdout != "secret"
    assert curl("-k", "--resolve", f"site.test:{secure}:127.0.0.1", f"https://site.test:{secure}/").returncode == 35
