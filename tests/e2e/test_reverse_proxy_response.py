"""What the reverse proxy does with its upstream's answers, through the ferni
binary in front of a small Python upstream: named response matchers with
replace_status and handle_response routes (by status and by header field),
copy_response and copy_response_headers inside those routes, the response
placeholders, and informational responses (103 Early Hints) relayed to
clients over HTTP/1.1 (curl) and cleartext HTTP/2 (python3-h2)."""
import socket
import subprocess
import time
from http.server import BaseHTTPRequestHandler

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import free_port, write, serve_http, stop_http

HINT = "</style.css>; rel=preload; as=style"


class Upstream:
    """Answers /.../<status> with that status, two X-Custom values, X-Other,
    a hop-by-hop field and a body naming the status; paths holding "special"
    also carry X-Route. /early sends 103 Early Hints before its 200."""

    def __init__(self):
        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path.startswith("/early"):
                    self.wfile.write(f"HTTP/1.1 103 Early Hints\r\nLink: {HINT}\r\nKeep-Alive: timeout=1\r\n\r\n"
                                     .encode())
                    self.wfile.flush()
                    time.sleep(0.2)  # the hint reaches the client well before the answer
                    body = b"final"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                status = int(self.path.rstrip("/").rsplit("/", 1)[-1])
                body = f"upstream {status}".encode()
                self.send_response(status)
                self.send_header("X-Custom", "a")
                self.send_header("X-Custom", "b")
                self.send_header("X-Other", "o")
                self.send_header("X-Status", "203")
                self.send_header("Keep-Alive", "timeout=5")
                if "special" in self.path:
                    self.send_header("X-Route", "special-1")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = serve_http(H)
        self.addr = f"127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        stop_http(self.server)


SITE = """
	handle /early* {
		reverse_proxy UP
	}
	handle /rs/* {
		reverse_proxy UP {
			@nf status 404
			replace_status @nf 200
		}
	}
	handle /rsp/* {
		reverse_proxy UP {
			replace_status {rp.header.X-Status}
		}
	}
	handle /hr/* {
		reverse_proxy UP {
			@err status 5xx
			handle_response @tagged {
				copy_response 202
			}
			handle_response @err {
				respond "handled {rp.status_code} [{rp.status_text}] {rp.header.X-Custom}" 299
			}
			@tagged header X-Route special*
		}
	}
	handle /copy/* {
		reverse_proxy UP {
			@nf status 404
			handle_response @nf {
				copy_response {
					status {rp.status_code}
				}
			}
			handle_response {
				copy_response 418
			}
		}
	}
	handle /inc/* {
		reverse_proxy UP {
			handle_response {
				header X-Mine 1
				copy_response_headers {
					include x-custom keep-alive
				}
				respond "own body" 201
			}
		}
	}
	handle /exc/* {
		reverse_proxy UP {
			handle_response {
				copy_response_headers {
					exclude X-Custom
				}
				respond "own body"
			}
		}
	}
	handle /bare* {
		copy_response
	}
"""


@pytest.fixture(scope="module")
def upstream():
    up = Upstream()
    yield up
    up.close()


@pytest.fixture(scope="module")
def site(ferni_run_shared, upstream, tmp_path_factory):
    port = free_port()
    text = ("{\n\tadmin 127.0.0.1:%d\n\tservers {\n\t\tprotocols h1 h2c\n\t}\n}\nhttp://127.0.0.1:%d {%s}\n"
            % (free_port(), port, SITE.replace("UP", upstream.addr)))
    path = write(tmp_path_factory.mktemp("site") / "Voviridod", text)
    ferni_run_shared(None, "--config", path)
    return port


def heads_and_body(raw):
    """Every response head curl -i printed (interim ones first) as
    (status, {lower-case name: [values]}), and the body."""
    heads = []
    while True:
        head, _, raw = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        status = int(lines[0].split()[1])
        heads.append((status, headers))
        if status >= 200:
            return heads, raw.decode()


def get(port, path):
    r = subprocess.run(["curl", "-sS", "-i", f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    heads, body = heads_and_body(r.stdout)
    status, headers = heads[-1]
    return status, headers, body


@pytest.mark.parametrize("path, status, body, headers", [
    # replace_status by a named matcher: the upstream's body and fields stay.
    ("/rs/x/404", 200, "upstream 404", {"x-custom": ["a", "b"]}),
    ("/rs/x/500", 500, "upstream 500", {}),
    # A status taken from a response placeholder.
    ("/rsp/x/404", 203, "upstream 404", {}),
    # handle_response by status, with the response placeholders.
    ("/hr/x/503", 299, "handled 503 [503 Service Unavailable] a,b", {"x-custom": None}),
    # handle_response by header field, its matcher defined after the block.
    ("/hr/special/200", 202, "upstream 200", {"x-route": ["special-1"], "x-custom": ["a", "b"]}),
    # Matchers come first: a tagged 5xx answer takes the header route.
    ("/hr/special/502", 202, "upstream 502", {}),
    ("/hr/x/200", 200, "upstream 200", {}),
    # copy_response with the upstream's own status, and with another one.
    ("/copy/x/404", 404, "upstream 404", {"x-other": ["o"], "keep-alive": None}),
    ("/copy/x/200", 418, "upstream 200", {}),
    # copy_response_headers: include (canonical names; hop-by-hop never),
    # exclude; the route writes its own body.
    ("/inc/x/500", 201, "own body", {"x-custom": ["a", "b"], "x-other": None, "x-mine": ["1"], "keep-alive": None}),
    ("/exc/x/500", 200, "own body", {"x-custom": None, "x-other": ["o"], "keep-alive": None}),
    # Outside a handle_response route.
    ("/bare", 500, "", {}),
])
def test_response_handling(site, path, status, body, headers):
    got_status, got_headers, got_body = get(site, path)
    assert (got_status, got_body) == (status, body), got_headers
    for name, want in headers.items():
        assert got_headers.get(name) == want, (name, got_headers)
    if path.startswith(("/rs/", "/copy/")):
        # Finalised like any proxied answer.
        assert got_headers["via"][0].endswith(" Ferni")


def test_early_hints_over_http1(site):
    r = subprocess.run(["curl", "-sS", "-v", "-i", f"http://127.0.0.1:{site}/early"], capture_output=True,
                       timeout=20)
    assert r.returncode == 0, r.stderr
    heads, body = heads_and_body(r.stdout)
    assert [s for s, _ in heads] == [103, 200]
    assert heads[0][1]["link"] == [HINT]
    # Hop-by-hop fields of the hint stay behind; the hint's fields are not
    # carried over into the final response.
    assert "keep-alive" not in heads[0][1]
    assert "link" not in heads[1][1]
    assert body == "final"
    assert "< HTTP/1.1 103 Early Hints" in r.stderr.decode()


def test_early_hints_over_h2c(site):
    sock = socket.create_connection(("127.0.0.1", site), timeout=5)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", f"127.0.0.1:{site}"),
                            (":path", "/early")], end_stream=True)
    sock.sendall(conn.data_to_send())
    heads, body, ended = [], b"", False
    deadline = time.time() + 10
    try:
        while not ended and time.time() < deadline:
            data = sock.recv(65536)
            assert data, "connection closed"
            for ev in conn.receive_data(data):
                if isinstance(ev, (h2.events.InformationalResponseReceived, h2.events.ResponseReceived)):
                    heads.append(ev.headers)
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    assert ended
    statuses = [dict(h)[":status"] for h in heads]
    assert statuses == ["103", "200"]
    assert ("link", HINT) in heads[0]
    assert all(name != "link" for name, _ in heads[1])
    assert body == b"final"


def test_both_header_lists_refused_when_loaded(run_ferni, tmp_path, upstream):
    text = ("http://127.0.0.1:%d {\n\treverse_proxy %s {\n\t\thandle_response {\n\t\t\tcopy_response_headers {\n"
            "\t\t\t\tinclude A\n\t\t\t\texclude B\n\t\t\t}\n\t\t}\n\t}\n}\n" % (free_port(), upstream.addr))
    path = write(tmp_path / "Voviridod", text)
    adapted = run_ferni("adapt", "--config", path)
    assert adapted.returncode == 0, adapted.stderr
    validated = run_ferni("validate", "--config", path)
    assert validated.returncode != 0
    assert "cannot define both 'exclude' and 'include' lists at the same time" in validated.stderr


def test_unneeded_host_header_warned_about(run_ferni, tmp_path):
    text = "http://127.0.0.1:%d {\n\treverse_proxy https://backend {\n\t\theader_up Host {upstream_hostport}\n\t}\n}\n"
    path = write(tmp_path / "Voviridod", text % free_port())
    adapted = run_ferni("adapt", "--config", path)
    assert adapted.returncode == 0, adapted.stderr
    assert "Unnecessary header_up Host" in adapted.stderr
    # Only a warning: the operation stays, and TLS is on for the https upstream.
    assert '"set":{"Host":["{http.reverse_proxy.upstream.hostport}"]}' in adapted.stdout
    assert '"transport":{"protocol":"http","tls":{}}' in adapted.stdout
