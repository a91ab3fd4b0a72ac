"""The respond command through the ferni binary: the servers it starts and
the addresses it prints, how its unflagged argument, flags and standard input
make the response, and its failures."""
import os
import select
import signal
import socket
import subprocess
import time

import pytest

from conftest import error_entries, log_entries, wait_for, parse_http as parse


def curl(*args, timeout=20):
    # Bytes: text mode would turn the CRLFs that separate head and body into LFs.
    return subprocess.run(["curl", "-sS", "-i", *args], capture_output=True, timeout=timeout)


class Responder:
    def __init__(self, proc, err_path, addresses):
        self.proc = proc
        self.err_path = err_path
        self.addresses = addresses

    def get(self, path="/", address=None, extra=()):
        reply = curl(*extra, f"http://{address or self.addresses[0]}{path}")
        assert reply.returncode == 0, reply.stderr
        return parse(reply.stdout.decode())

    def log(self):
        return log_entries(self.err_path.read_text())


@pytest.fixture
def respond(ferni_bin, tmp_path, home):
    started = []

    def start(*args, listeners=1, stdin=subprocess.DEVNULL, stdin_text=None):
        """Starts `ferni respond` and waits for its address lines."""
        n = len(started)
        err_path = tmp_path / f"respond{n}.err"
        with open(err_path, "w") as err:
            proc = subprocess.Popen([ferni_bin, "respond", *args], stdin=subprocess.PIPE if stdin_text else stdin,
                                    stdout=subprocess.PIPE, stderr=err, env=home, cwd=tmp_path)
        started.append(proc)
        if stdin_text is not None:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
        lines = []
        buf = b""
        deadline = time.time() + 15
        while len(lines) < listeners and time.time() < deadline and proc.poll() is None:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                buf += chunk
                *complete, buf = buf.split(b"\n")
                lines += [line.decode() for line in complete]
        assert len(lines) == listeners, (lines, err_path.read_text())
        assert all(line.startswith("Server address: ") for line in lines), lines
        return Responder(proc, err_path, [line[len("Server address: "):] for line in lines])

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_defaults_and_interrupt(respond):
    """No arguments: one server on a port the system picks, an empty 200
    without a content type; an interrupt ends the process."""
    r = respond()
    address = r.addresses[0]
    assert int(address.rsplit(":", 1)[1]) > 0
    status, headers, body = r.get("/anything", address=f"127.0.0.1:{address.rsplit(':', 1)[1]}")
    assert (status, body) == (200, "")
    assert "content-type" not in headers
    r.proc.send_signal(signal.SIGINT)
    assert r.proc.wait(timeout=15) == 0


@pytest.mark.parametrize("args,status,body", [
    (["404"], 404, ""),
    (["4040"], 200, ""),
    (["42"], 200, ""),
    (["099"], 200, ""),
    (["hello"], 200, "hello"),
    (["--status", "200", "404"], 200, "404"),
    (["--body", "x", "hello"], 200, "x"),
    (["-s", "503"], 503, ""),
])
def test_unflagged_argument(respond, args, status, body):
    r = respond("--listen", "127.0.0.1:0", *args)
    got_status, headers, got_body = r.get()
    assert (got_status, got_body) == (status, body)
    if body:
        assert headers["content-type"] == ["text/plain; charset=utf-8"]


def test_headers_body_types_and_access_log(respond):
    r = respond("-l", "127.0.0.1:0", "-H", "X-One: a", "-H", "x-one: b", "-H", "Cache-Control:  no-store ",
                "--access-log", '{"ok": true}')
    status, headers, body = r.get("/p?q=1")
    assert (status, body) == (200, '{"ok": true}')
    assert headers["x-one"] == ["b"]
    assert headers["cache-control"] == ["no-store"]
    assert headers["content-type"] == ["application/json"]
    assert wait_for(lambda: any(e.get("msg") == "handled request" for e in r.log()))
    entry = next(e for e in r.log() if e.get("msg") == "handled request")
    assert entry["logger"] == "http.log.access"
    assert entry["status"] == 200


def test_body_from_standard_input(respond):
    r = respond("-l", "127.0.0.1:0", stdin_text="piped body\n")
    assert r.get()[2] == "piped body\n"


def consecutive_free_ports(count):
    for _ in range(50):
        base = 20000 + int.from_bytes(os.urandom(2), "big") % 30000
        socks = []
        try:
            for port in range(base, base + count):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    pytest.skip("no run of free ports")


def test_port_range_runs_one_server_per_port(respond):
    base = consecutive_free_ports(3)
    r = respond("-l", f"127.0.0.1:{base}-{base + 2}", "-b", "{{.N}} {{.Port}} {{.Address}}", listeners=3)
    assert r.addresses == [f"127.0.0.1:{base + i}" for i in range(3)]
    for i, address in enumerate(r.addresses):
        assert r.get(address=address)[2] == f"{i} {base + i} 127.0.0.1:{base + i}"


def test_unix_socket(respond, tmp_path):
    path = tmp_path / "r.sock"
    r = respond("--listen", f"unix/{path}", "-b", "n={{.N}} port={{.Port}}")
    assert r.addresses == [str(path)]
    status, _, body = r.get(address="localhost", extra=("--unix-socket", str(path)))
    assert (status, body) == (200, "n=0 port=0")


def test_debug_logging(respond):
    r = respond("-l", "127.0.0.1:0", "--debug")
    r.get()
    assert any(e.get("level") == "debug" for e in r.log())


@pytest.mark.parametrize("args,message", [
    (["a", "b"], "too many unflagged arguments"),
    (["--body", "x", "--status", "200", "hello"], 'unflagged argument "hello" is overridden by flags'),
    (["-H", "NoColon"], 'header 0: invalid format "NoColon" (expecting "Field: value")'),
    (["-H", "A: 1", "-H", "B:"], 'header 1: invalid format "B:" (expecting "Field: value")'),
    (["-b", "{{.Nope}}"], 'template: body:1: executing "body" at <.Nope>: can\'t evaluate field Nope'),
])
def test_failures(run_ferni, home, args, message):
    r = run_ferni("respond", "-l", "127.0.0.1:0", *args, env=home, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    assert error_entries(r.stderr) == [message]
    assert r.stdout == ""
