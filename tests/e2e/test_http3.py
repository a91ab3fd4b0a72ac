"""HTTP/3 against the real binary: gtlsclient (ngtcp2's client) for GET,
POST, a large download under flow control, trailers and many streams at
once; curl over TCP for the Alt-Svc advertisement; and garbage datagrams
that must neither crash nor stall the QUIC endpoint."""
import hashlib
import os
import re
import signal
import socket
import subprocess

import pytest

import json
import threading
import time

from conftest import Admin, free_port, self_signed_cert, wait_for

pytestmark = pytest.mark.skipif(subprocess.run(["which", "gtlsclient"], capture_output=True).returncode != 0,
                                reason="gtlsclient (ngtcp2-client) is not installed")

BIG = 6 * 1024 * 1024


def respond(body, **extra):
    return {"handler": "static_response", "body": body, **extra}


def route(path, *handlers):
    return {"match": [{"path": [path]}], "handle": list(handlers)}


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    folder = tmp_path_factory.mktemp("h3")
    (folder / "www").mkdir()
    big = os.urandom(BIG)
    (folder / "www" / "big.bin").write_bytes(big)
    with open(folder / "www" / "huge.bin", "wb") as f:
        f.truncate(300 * 1024 * 1024)
    # gtlsclient names "localhost" in its ClientHello when given an IP
    # address; the certificate for it is picked among others.
    certs = [self_signed_cert(folder, n) for n in ("other.test", "localhost")]
    admin, port, plain = free_port(), free_port(), free_port()
    cfg = {"admin": {"listen": f"localhost:{admin}"},
           "apps": {"tls": {"certificates": {"load_files": [{"certificate": c, "key": k} for c, k in certs]}},
                    "http": {"servers": {
                        "h3": {"listen": [f"127.0.0.1:{port}"], "protocols": ["h1", "h2", "h3"],
                               "tls_connection_policies": [{}],
                               "routes": [
                                   route("/big.bin", {"handler": "file_server", "root": str(folder / "www")}),
                                   route("/huge.bin", {"handler": "file_server", "root": str(folder / "www")}),
                                   route("/echo", respond("got [{http.request.body}] {http.request.method}")),
                                   route("/trailer", respond("with trailer", headers={"Trailer:X-Sum": ["abc123"]})),
                                   route("/missing", respond("nope", status_code=404)),
                                   route("/short", respond("", headers={"Content-Length": ["10"]})),
                                   {"handle": [respond("{http.request.proto} {http.request.tls.server_name} "
                                                       "{http.request.tls.proto} {http.request.uri}")]}]},
                        # Without h3: neither a UDP listener nor an advertisement.
                        "tcp": {"listen": [f"127.0.0.1:{plain}"], "protocols": ["h1", "h2"],
                                "tls_connection_policies": [{}],
                                "routes": [{"handle": [respond("tcp only")]}]}}}}}
    inst = ferni_run_shared(cfg)
    assert "enabling HTTP/3 listener" in inst.messages()
    return {"port": port, "plain": plain, "folder": folder, "big": big, "inst": inst}


def h3(site, tmp_path, *paths, extra=(), quiet=False, timeout=60):
    """Fetches the paths over HTTP/3; returns the client's result, its
    HTTP dump (none when quiet: the client dumps bodies in hex, slowly), and
    the download folder."""
    dl = tmp_path / "dl"
    dl.mkdir(exist_ok=True)
    port = site["port"]
    urls = [f"https://localhost:{port}{p}" for p in paths]
    r = subprocess.run(["gtlsclient", "-q" if quiet else "--no-quic-dump", "--exit-on-all-streams-close", f"--download={dl}",
                        *extra, "127.0.0.1", str(port), *urls],
                       capture_output=True, timeout=timeout)
    return r, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"), dl


def statuses(dump):
    return re.findall(r"\[:status: (\d+)\]", dump)


def test_get_through_the_same_handlers(site, tmp_path):
    r, dump, dl = h3(site, tmp_path, "/hello?x=1")
    assert r.returncode == 0, dump
    assert statuses(dump) == ["200"], dump
    assert "[server: Ferni]" in dump
    # The request carries its protocol and its TLS state like the other protocols.
    assert (dl / "hello?x=1").read_text() == "HTTP/3.0 localhost h3 /hello?x=1"
    assert "alt-svc" not in dump.lower()  # advertised over TCP only
    r, dump, _ = h3(site, tmp_path, "/missing")
    assert statuses(dump) == ["404"], dump


def test_post_body_reaches_the_handler(site, tmp_path):
    data = tmp_path / "post.txt"
    data.write_text("payload-" + "x" * 3000)
    r, dump, dl = h3(site, tmp_path, "/echo", extra=[f"--data={data}", "-m", "POST"])
    assert r.returncode == 0, dump
    assert (dl / "echo").read_text() == "got [payload-" + "x" * 3000 + "] POST"
    # A body past the connection's window that the handler leaves unread:
    # the window opens all the same and the upload completes.
    data.write_bytes(b"y" * (3 * 1024 * 1024))
    r, dump, dl = h3(site, tmp_path, "/echo", extra=[f"--data={data}", "-m", "POST"], quiet=True, timeout=30)
    assert r.returncode == 0
    assert (dl / "echo").read_text().startswith("got [")


def test_large_download_under_flow_control(site, tmp_path):
    # Several times the stream and connection windows: it completes only if
    # the windows keep opening as the client reads.
    r, dump, dl = h3(site, tmp_path, "/big.bin", quiet=True)
    assert r.returncode == 0, dump[-2000:]
    got = (dl / "big.bin").read_bytes()
    assert len(got) == BIG and hashlib.sha256(got).digest() == hashlib.sha256(site["big"]).digest()


def test_response_trailers(site, tmp_path):
    r, dump, dl = h3(site, tmp_path, "/trailer")
    assert r.returncode == 0, dump
    assert (dl / "trailer").read_text() == "with trailer"
    head, _, trailers = dump.partition("trailers started")
    assert "[x-sum: abc123]" in trailers and "x-sum" not in head, dump
    assert "content-length" not in head  # the length is unknown with trailers to follow


def test_body_short_of_its_declared_length_is_not_complete(site, tmp_path):
    # The handler declares ten bytes and returns without writing any: the
    # stream is reset, not ended as if the empty body were whole.
    r, dump, dl = h3(site, tmp_path, "/short")
    assert re.search(r"RESET_STREAM\(0x04\) id=0x0 app_error_code=\S+\(0x102\)", dump), dump[-3000:]
    assert "[content-length: 10]" not in dump, dump[-3000:]


def test_many_concurrent_streams(site, tmp_path):
    r, dump, dl = h3(site, tmp_path, "/s1", "/s2", "/s3", "/big.bin", extra=["-n", "40"], quiet=True)
    assert r.returncode == 0, dump[-2000:]
    for name in ("s1", "s2", "s3"):
        assert (dl / name).read_text() == f"HTTP/3.0 localhost h3 /{name}"
    assert (dl / "big.bin").stat().st_size == BIG


def test_alt_svc_on_tcp_responses(site):
    port, plain = site["port"], site["plain"]
    for proto in ("--http1.1", "--http2"):
        r = subprocess.run(["curl", "-sSki", proto, "--resolve", f"localhost:{port}:127.0.0.1",
                            f"https://localhost:{port}/"], capture_output=True, text=True, timeout=20)
        assert re.search(rf'(?im)^alt-svc: h3=":{port}"; ma=2592000\r?$', r.stdout), r.stdout
    r = subprocess.run(["curl", "-sSki", "--resolve", f"localhost:{plain}:127.0.0.1", f"https://localhost:{plain}/"],
                       capture_output=True, text=True, timeout=20)
    assert r.stdout.endswith("tcp only") and "alt-svc" not in r.stdout.lower(), r.stdout


def test_garbage_datagrams_neither_crash_nor_stall(site, tmp_path):
    port = site["port"]
    rnd = os.urandom
    packets = [b"", b"\x00", rnd(20), rnd(1200), rnd(1500),
               # Long headers: an unknown version (answered with version
               # negotiation), and QUIC v1 Initials whose protection is garbage.
               b"\xc0\x1a\x2a\x3a\x4a\x08" + rnd(8) + b"\x08" + rnd(8) + rnd(1200),
               b"\xc0\x00\x00\x00\x01\x08" + rnd(8) + b"\x08" + rnd(8) + b"\x00\x41\x00" + rnd(1200),
               b"\xc0\x00\x00\x00\x01\xff" + rnd(40),  # an impossible ID length
               # Short headers for connections that do not exist.
               b"\x40" + rnd(18) + rnd(100)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        for i in range(3000):
            s.sendto(packets[i % len(packets)], ("127.0.0.1", port))
        # The unknown version gets a version negotiation packet back.
        s.sendto(packets[5], ("127.0.0.1", port))
        seen_vn = False
        try:
            while True:
                data, _ = s.recvfrom(2048)
                if data[1:5] == b"\x00\x00\x00\x00":
                    seen_vn = b"\x00\x00\x00\x01" in data[5:]
                    break
        except socket.timeout:
            pass
        assert seen_vn
    assert site["inst"].proc.poll() is None
    r, dump, dl = h3(site, tmp_path, "/after")
    assert r.returncode == 0 and statuses(dump) == ["200"], dump


def test_graceful_stop_finishes_downloads_in_flight(ferni_run, tmp_path):
    crt, key = self_signed_cert(tmp_path, "localhost")
    www = tmp_path / "www"
    www.mkdir()
    size = 400 * 1024 * 1024
    with open(www / "huge.bin", "wb") as f:
        f.truncate(size)
    admin, port = free_port(), free_port()
    inst = ferni_run({"admin": {"listen": f"localhost:{admin}"},
                      "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}},
                               "http": {"grace_period": "30s", "servers": {"s": {
                                   "listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                                   "tls_connection_policies": [{}],
                                   "routes": [{"handle": [{"handler": "file_server", "root": str(www)}]}]}}}}})
    dl = tmp_path / "dl"
    dl.mkdir()
    client = subprocess.Popen(["gtlsclient", "-q", "--exit-on-all-streams-close", f"--download={dl}", "127.0.0.1",
                               str(port), f"https://localhost:{port}/huge.bin"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: (dl / "huge.bin").exists() and (dl / "huge.bin").stat().st_size > 0, 20)
        inst.proc.send_signal(signal.SIGTERM)
        assert client.wait(timeout=60) == 0
    finally:
        client.kill()
    assert (dl / "huge.bin").stat().st_size == size
    (dl / "huge.bin").unlink()
    assert inst.wait(timeout=30) == 0, inst.stderr()
    assert "shutdown complete" in inst.messages()


def _h3_config(admin, port, crt, key, www, hello):
    return {"admin": {"listen": f"127.0.0.1:{admin}"},
            "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}},
                     "http": {"grace_period": "30s", "servers": {"s": {
                         "listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                         "tls_connection_policies": [{}],
                         "routes": [route("/huge.bin", {"handler": "file_server", "root": str(www)}),
                                    {"handle": [respond(hello)]}]}}}}}


def _udp_sockets_on(pid, port):
    out = subprocess.run(["ss", "-uanp"], capture_output=True, text=True).stdout
    # The local address and the owning descriptors (the queues vary).
    return [(l.split()[3], l.split()[-1]) for l in out.splitlines() if f":{port} " in l and f"pid={pid}," in l]


def test_reload_keeps_the_udp_socket_and_finishes_requests_in_flight(ferni_run, tmp_path):
    crt, key = self_signed_cert(tmp_path, "localhost")
    www = tmp_path / "www"
    www.mkdir()
    size = 300 * 1024 * 1024
    with open(www / "huge.bin", "wb") as f:
        f.truncate(size)
    admin, port = free_port(), free_port()
    inst = ferni_run(_h3_config(admin, port, crt, key, www, "first"))
    site = {"port": port}
    r, dump, dl = h3(site, tmp_path, "/a")
    assert (dl / "a").read_text() == "first"
    before = _udp_sockets_on(inst.pid, port)
    assert len(before) == 1, before
    dl2 = tmp_path / "dl2"
    dl2.mkdir()
    client = subprocess.Popen(["gtlsclient", "-q", "--exit-on-all-streams-close", f"--download={dl2}", "127.0.0.1",
                               str(port), f"https://localhost:{port}/huge.bin"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: (dl2 / "huge.bin").exists() and (dl2 / "huge.bin").stat().st_size > 0, 20)
        reply = Admin(f"127.0.0.1:{admin}").request("POST", "/load",
                                                    json.dumps(_h3_config(admin, port, crt, key, www, "second")))
        assert reply.status == 200, reply
        # New connections meet the new configuration on the same socket.
        r, dump, dl = h3(site, tmp_path, "/b")
        assert r.returncode == 0 and (dl / "b").read_text() == "second", dump
        assert _udp_sockets_on(inst.pid, port) == before
        # The old configuration's download goes on to its end.
        assert client.wait(timeout=90) == 0
    finally:
        client.kill()
    assert (dl2 / "huge.bin").stat().st_size == size
    (dl2 / "huge.bin").unlink()  # spare the disk
    assert inst.proc.poll() is None


def _fake_initial(index):
    """A QUIC v1 Initial whose header parses (so it counts as a new
    connection attempt) and whose source ID carries index."""
    scid = index.to_bytes(8, "big")
    return b"\xc3\x00\x00\x00\x01\x08" + os.urandom(8) + b"\x08" + scid + b"\x00\x44\xb0" + os.urandom(1200)


def test_flood_of_initials_meets_the_retry_budget(site, tmp_path):
    """Past 1000 new handshakes at once, clients are asked to prove their
    address with a Retry; a real client goes through it while the flood
    goes on."""
    port = site["port"]
    retried = []
    stop = threading.Event()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.settimeout(0.2)

        def receive():
            while not stop.is_set():
                try:
                    data, _ = s.recvfrom(2048)
                except socket.timeout:
                    continue
                except OSError:
                    return
                # A long header of type Retry, sent to our source ID.
                if data[0] & 0xf0 == 0xf0 and data[1:5] == b"\x00\x00\x00\x01" and data[5] == 8:
                    retried.append(int.from_bytes(data[6:14], "big"))

        t = threading.Thread(target=receive)
        t.start()
        try:
            # Bursts the endpoint's receive buffer holds, far above the
            # budget's refill rate, until the first Retry comes back. A fixed
            # count would not do: on a loaded machine the sender itself can
            # fall near the refill rate and never drain the budget.
            packets = [_fake_initial(i) for i in range(20000)]
            deadline = time.monotonic() + 30
            sent = 0
            while not retried and sent < len(packets) and time.monotonic() < deadline:
                for p in packets[sent:sent + 100]:
                    s.sendto(p, ("127.0.0.1", port))
                sent += 100
                time.sleep(0.005)
            assert wait_for(lambda: retried, 10)

            # While the budget stays spent, a real client still gets in.
            def keep_flooding():
                i = 100000
                while not stop.is_set():
                    s.sendto(_fake_initial(i), ("127.0.0.1", port))
                    i += 1
                    if i % 50 == 0:
                        time.sleep(0.01)  # well above 1000 attempts a second

            f = threading.Thread(target=keep_flooding)
            f.start()
            try:
                r, dump, dl = h3(site, tmp_path, "/through-retry")
                assert r.returncode == 0 and statuses(dump) == ["200"], dump
            finally:
                stop.set()
                f.join()
        finally:
            stop.set()
            t.join()
    # The first thousand attempts were not asked to retry.
    assert min(retried) >= 1000, sorted(retried)[:10]
    assert site["inst"].proc.poll() is None


def test_oversized_header_section_and_stream_floods(site, tmp_path):
    # A request head past max_header_bytes (16 KiB by default) is refused
    # with 431; the connection serves on.
    r, dump, dl = h3(site, tmp_path, "/" + "a" * 20000, "/fine")
    assert "431" in statuses(dump), dump[-3000:]
    assert (dl / "fine").read_text().startswith("HTTP/3.0")
    # Far more streams than the connection may open at once: they wait for
    # stream credit and all complete.
    r, dump, dl = h3(site, tmp_path, "/flood", extra=["-n", "400"], quiet=True)
    assert r.returncode == 0
    assert (dl / "flood").read_text() == "HTTP/3.0 localhost h3 /flood"


def test_peer_vanishing_mid_transfer(site, tmp_path):
    dl = tmp_path / "dl"
    dl.mkdir()
    port = site["port"]
    client = subprocess.Popen(["gtlsclient", "-q", "--exit-on-all-streams-close", f"--download={dl}", "127.0.0.1",
                               str(port), f"https://localhost:{port}/huge.bin"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: (dl / "huge.bin").exists() and (dl / "huge.bin").stat().st_size > 1 << 20, 20)
    finally:
        client.kill()
        client.wait()
        (dl / "huge.bin").unlink(missing_ok=True)
    assert site["inst"].proc.poll() is None
    r, dump, dl2 = h3(site, tmp_path, "/after-vanish")
    assert r.returncode == 0 and statuses(dump) == ["200"], dump


def test_zero_rtt_switch(site, ferni_run, tmp_path):
    def twice(port):
        sess, tp = tmp_path / f"sess{port}", tmp_path / f"tp{port}"
        args = ["gtlsclient", "--no-quic-dump", "--exit-on-all-streams-close", f"--session-file={sess}",
                f"--tp-file={tp}", "127.0.0.1", str(port), f"https://localhost:{port}/0rtt"]
        first = subprocess.run(args, capture_output=True, text=True, timeout=30)
        assert first.returncode == 0 and sess.stat().st_size > 0  # a session ticket came
        second = subprocess.run(args, capture_output=True, text=True, timeout=30)
        assert second.returncode == 0 and "[:status: 200]" in second.stdout + second.stderr
        return second.stdout + second.stderr

    out = twice(site["port"])
    assert "type=0RTT" in out and "Early data was rejected" not in out
    crt, key = self_signed_cert(tmp_path, "localhost")
    admin, port = free_port(), free_port()
    ferni_run({"admin": {"listen": f"localhost:{admin}"},
               "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}},
                        "http": {"servers": {"s": {"listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                                                   "allow_0rtt": False, "tls_connection_policies": [{}],
                                                   "routes": [{"handle": [respond("ok")]}]}}}}})
    assert "Early data was rejected" in twice(port)


def test_client_certificates_over_quic(ferni_run, tmp_path):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca = tmp_path / "ca.key", tmp_path / "ca.crt"
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(ca_key),
        "-out", str(ca), "-days", "1", "-subj", "/CN=test ca")
    (tmp_path / "ext").write_text("extendedKeyUsage=clientAuth\n")
    clients = {}
    for name, signer in (("trusted", (ca, ca_key)), ("stranger", None)):
        key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
        if signer:
            run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
                "-out", str(tmp_path / f"{name}.csr"), "-subj", f"/CN={name}")
            run("x509", "-req", "-in", str(tmp_path / f"{name}.csr"), "-CA", str(signer[0]), "-CAkey",
                str(signer[1]), "-CAcreateserial", "-out", str(crt), "-days", "1", "-extfile", str(tmp_path / "ext"))
        else:
            run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                str(key), "-out", str(crt), "-days", "1", "-subj", f"/CN={name}")
        clients[name] = (str(crt), str(key))
    crt, key = self_signed_cert(tmp_path, "localhost")
    admin, port = free_port(), free_port()
    ferni_run({"admin": {"listen": f"localhost:{admin}"},
               "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}},
                        "http": {"servers": {"s": {
                            "listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                            "tls_connection_policies": [{"client_authentication": {
                                "trusted_ca_certs_pem_files": [str(ca)]}}],
                            "routes": [{"handle": [respond("hello {http.request.tls.client.subject}")]}]}}}}})
    site = {"port": port}

    def fetch(*extra):
        return h3(site, tmp_path, "/who", extra=list(extra), timeout=30)

    r, dump, dl = fetch("--cert=" + clients["trusted"][0], "--key=" + clients["trusted"][1])
    assert r.returncode == 0 and (dl / "who").read_text() == "hello CN=trusted", dump
    (dl / "who").unlink()
    for extra in ((), ("--cert=" + clients["stranger"][0], "--key=" + clients["stranger"][1])):
        r, dump, dl = fetch(*extra)
        # The handshake fails at the server: no response comes.
        assert "[:status:" not in dump, dump
        assert not (dl / "who").exists() or (dl / "who").read_text() == ""


def test_ticket_does_not_resume_where_client_certificates_are_asked_for(ferni_run, tmp_path):
    ca, _ = self_signed_cert(tmp_path, "some-ca")
    # Two names of this machine: "localhost" open, "vm" behind client certificates.
    certs = [self_signed_cert(tmp_path, n) for n in ("localhost", "vm")]
    admin, port = free_port(), free_port()
    ferni_run({"admin": {"listen": f"localhost:{admin}"},
               "apps": {"tls": {"certificates": {"load_files": [{"certificate": c, "key": k} for c, k in certs]}},
                        "http": {"servers": {"s": {
                            "listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                            "tls_connection_policies": [
                                {"match": {"sni": ["vm"]},
                                 "client_authentication": {"trusted_ca_certs_pem_files": [ca]}},
                                {}],
                            "routes": [{"handle": [respond("in")]}]}}}}})
    sess, tp = tmp_path / "sess", tmp_path / "tp"

    def get(name):
        return subprocess.run(["gtlsclient", "--no-quic-dump", "--exit-on-all-streams-close",
                               f"--session-file={sess}", f"--tp-file={tp}", name, str(port),
                               f"https://{name}:{port}/"], capture_output=True, text=True, timeout=30)

    first = get("localhost")
    assert "[:status: 200]" in first.stdout + first.stderr and sess.stat().st_size > 0
    # The open site's ticket, offered to the locked one, lets nobody in.
    second = get("vm")
    assert "[:status: 200]" not in second.stdout + second.stderr, second.stdout[-3000:]


def test_key_log(ferni_run, tmp_path):
    crt, key = self_signed_cert(tmp_path, "localhost")
    keys = tmp_path / "keys.log"
    admin, port = free_port(), free_port()
    ferni_run({"admin": {"listen": f"localhost:{admin}"},
               "apps": {"tls": {"certificates": {"load_files": [{"certificate": crt, "key": key}]}},
                        "http": {"servers": {"s": {
                            "listen": [f"127.0.0.1:{port}"], "protocols": ["h3", "h1"],
                            "tls_connection_policies": [{"insecure_secrets_log": str(keys)}],
                            "routes": [{"handle": [respond("ok")]}]}}}}})
    r, dump, dl = h3({"port": port}, tmp_path, "/k")
    assert r.returncode == 0, dump
    assert wait_for(lambda: keys.exists() and "CLIENT_TRAFFIC_SECRET_0 " in keys.read_text(), 5)
    labels = {line.split()[0] for line in keys.read_text().splitlines()}
    assert {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
            "SERVER_TRAFFIC_SECRET_0"} <= labels, labels
