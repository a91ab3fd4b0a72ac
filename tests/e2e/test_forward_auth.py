"""forward_auth against a small authentication service: a 2xx answer lets
the request through with the chosen headers copied onto it (and forged
copies removed), any other answer (401, 403, a redirect) reaches the client
with its status, headers and body, and the application never sees it."""
import json
import subprocess
import threading
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import free_port, write, serve_http, stop_http


class _Auth(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []
    lock = threading.Lock()

    def log_message(self, *a):
        pass

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        with self.lock:
            self.seen.append({"method": self.command, "path": self.path, "body": self.rfile.read(length).decode(),
                              "x-forwarded-method": self.headers.get("X-Forwarded-Method"),
                              "x-forwarded-uri": self.headers.get("X-Forwarded-Uri")})
        token = self.headers.get("Authorization", "")
        if token == "Bearer alice":
            self.reply(200, {"Remote-User": "alice", "X-Auth-Email": "alice@example.test"}, b"")
        elif token == "Bearer anonymous":
            self.reply(204, {}, b"")
        elif token == "Bearer mallory":
            self.reply(403, {"X-Reason": "banned"}, b"go away")
        elif token == "":
            self.reply(302, {"Location": "https://login.example.test/?next=" + (self.headers.get("X-Forwarded-Uri") or "")},
                       b"")
        else:
            self.reply(401, {"WWW-Authenticate": 'Bearer realm="demo"'}, b"who are you?")

    def reply(self, status, headers, body):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _App(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.dumps({"method": self.command, "path": self.path, "body": self.rfile.read(length).decode(),
                           "remote-user": self.headers.get_all("Remote-User"),
                           "x-email": self.headers.get_all("X-Email")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def site(ferni_run_shared, tmp_path_factory):
    auth, app = serve_http(_Auth), serve_http(_App)
    port = free_port()
    text = ("{\n\tadmin 127.0.0.1:%d\n}\nhttp://127.0.0.1:%d {\n"
            "\tforward_auth 127.0.0.1:%d {\n\t\turi /verify?app=demo\n"
            "\t\tcopy_headers Remote-User {\n\t\t\tX-Auth-Email>X-Email\n\t\t}\n\t}\n"
            "\treverse_proxy 127.0.0.1:%d\n}\n") % (free_port(), port, auth.server_address[1], app.server_address[1])
    ferni_run_shared(None, "--config", write(tmp_path_factory.mktemp("fa") / "Voviridod", text))
    yield f"http://127.0.0.1:{port}"
    stop_http(auth)
    stop_http(app)


def curl(url, *args):
    r = subprocess.run(["curl", "-sS", "-i", *args, url], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def test_good_answer_copies_headers_and_lets_the_request_through(site):
    _Auth.seen.clear()
    status, _, body = curl(site + "/orders?id=7", "-X", "POST", "--data", "payload",
                           "-H", "Authorization: Bearer alice", "-H", "Remote-User: forged", "-H", "X-Email: forged")
    assert status == 200, body
    got = json.loads(body)
    # The request itself reaches the application unchanged, but for the
    # copied fields, which replace what the client sent.
    assert got == {"method": "POST", "path": "/orders?id=7", "body": "payload", "remote-user": ["alice"],
                   "x-email": ["alice@example.test"]}
    # The service was asked with GET for the fixed URI, without the body,
    # and told the client's method and URI.
    assert _Auth.seen == [{"method": "GET", "path": "/verify?app=demo", "body": "", "x-forwarded-method": "POST",
                           "x-forwarded-uri": "/orders?id=7"}]


def test_good_answer_without_a_header_removes_the_clients(site):
    status, _, body = curl(site + "/", "-H", "Authorization: Bearer anonymous", "-H", "Remote-User: admin")
    assert status == 200, body
    got = json.loads(body)
    assert got["remote-user"] is None and got["x-email"] is None


@pytest.mark.parametrize("token, want_status, want_header, want_body", [
    ("Bearer bogus", 401, ("www-authenticate", 'Bearer realm="demo"'), "who are you?"),
    ("Bearer mallory", 403, ("x-reason", "banned"), "go away"),
    (None, 302, ("location", "https://login.example.test/?next=/private/page"), ""),
])
def test_other_answers_reach_the_client(site, token, want_status, want_header, want_body):
    args = ["-H", f"Authorization: {token}"] if token else []
    status, headers, body = curl(site + "/private/page", *args)
    assert status == want_status
    assert headers.get(want_header[0]) == want_header[1]
    assert body == want_body
