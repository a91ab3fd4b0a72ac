"""Password-protected routes through the ferni binary: hashes made by
`ferni hash-password` and by peer tools (htpasswd, argon2) in JSON and
Voviridod configurations, checked with curl -u."""
import os
import pty
import select
import subprocess
import termios
import time

import pytest

from conftest import error_entries, free_port, write


def curl(port, path="/", user=None):
    """(status, Www-Authenticate value or None, body) of one GET."""
    args = ["curl", "-sS", "-i", f"http://127.0.0.1:{port}{path}"]
    if user is not None:
        args += ["-u", user]
    r = subprocess.run(args, capture_output=True, timeout=20)
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    lines = head.split("\r\n")
    challenge = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "www-authenticate":
            challenge = value.strip()
    return int(lines[0].split()[1]), challenge, body


def hash_password(run_ferni, *args, stdin=None):
    return run_ferni("hash-password", *args, input=stdin)


def test_hash_password_command(run_ferni):
    r = hash_password(run_ferni, "--plaintext", "hunter2")
    assert r.returncode == 0, r.stderr
    text = r.stdout.strip()
    assert len(text) == 60 and text.startswith("$2a$14$")
    # The flag exposes the password: a warning says so.
    assert "--plaintext" in r.stderr

    r = hash_password(run_ferni, "--bcrypt-cost", "3", stdin="secret\r\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("$2a$14$")

    first = hash_password(run_ferni, "-a", "argon2id", stdin="secret\n")
    second = hash_password(run_ferni, "-a", "argon2id", stdin="secret\n")
    for r in (first, second):
        assert r.returncode == 0, r.stderr
        assert len(r.stdout.strip()) == 97
        assert r.stdout.startswith("$argon2id$v=19$m=47104,t=1,p=1$")
    assert first.stdout.split("$")[4] != second.stdout.split("$")[4]

    r = hash_password(run_ferni, stdin="")
    assert r.returncode == 1
    assert error_entries(r.stderr) == ["plaintext is required"]
    r = hash_password(run_ferni, "--algorithm", "scrypt", stdin="pw\n")
    assert r.returncode == 1
    assert error_entries(r.stderr) == ["unrecognized hash algorithm: scrypt"]
    r = hash_password(run_ferni, "-a", "argon2id", "--argon2id-threads", "256", stdin="pw\n")
    assert r.returncode == 1
    assert error_entries(r.stderr)[0].startswith("failed to get argon2id threads parameter: ")


@pytest.fixture
def hashes(run_ferni, tmp_path):
    """Hash texts of "pw-<name>" made by this program and by peer tools."""
    out = {}
    r = hash_password(run_ferni, "--bcrypt-cost", "4", stdin="pw-ferni-bcrypt\n")
    out["ferni-bcrypt"] = r.stdout.strip()
    r = hash_password(run_ferni, "-a", "argon2id", "--argon2id-memory", "1024", stdin="pw-ferni-argon\n")
    out["ferni-argon"] = r.stdout.strip()
    r = subprocess.run(["htpasswd", "-nbB", "-C", "4", "u", "pw-htpasswd"], capture_output=True, text=True, check=True)
    out["htpasswd"] = r.stdout.strip().split(":", 1)[1]
    r = subprocess.run(["argon2", "saltsaltsalt", "-id", "-t", "2", "-k", "1024", "-p", "2", "-l", "24", "-e"],
                       input="pw-argon2cli", capture_output=True, text=True, check=True)
    out["argon2cli"] = r.stdout.strip()
    assert all(v.startswith("$") for v in out.values()), out
    return out


def basic_auth_server(port, accounts, algorithm="bcrypt", realm=""):
    provider = {"hash": {"algorithm": algorithm}, "accounts": accounts}
    if realm:
        provider["realm"] = realm
    return {"listen": [f"127.0.0.1:{port}"], "routes": [{"handle": [
        {"handler": "authentication", "providers": {"http_basic": provider}},
        {"handler": "static_response", "body": "hello {http.auth.user.id}"}]}]}


def test_json_configuration(ferni_run, hashes):
    ports = [free_port() for _ in range(2)]
    bcrypt_accounts = [{"username": "ferni-bcrypt", "password": hashes["ferni-bcrypt"]},
                       {"username": "htpasswd", "password": hashes["htpasswd"]}]
    argon_accounts = [{"username": "ferni-argon", "password": hashes["ferni-argon"]},
                      {"username": "argon2cli", "password": hashes["argon2cli"]}]
    ferni_run({"admin": {"listen": f"localhost:{free_port()}"}, "apps": {"http": {"servers": {
        "b": basic_auth_server(ports[0], bcrypt_accounts, realm="Bcrypt land"),
        "a": basic_auth_server(ports[1], argon_accounts, algorithm="argon2id")}}}})

    for port, users in ((ports[0], ("ferni-bcrypt", "htpasswd")), (ports[1], ("ferni-argon", "argon2cli"))):
        for user in users:
            assert curl(port, user=f"{user}:pw-{user}") == (200, None, f"hello {user}")
            status, challenge, _ = curl(port, user=f"{user}:wrong")
            assert status == 401
        assert curl(port, user="nobody:pw")[0] == 401
    assert curl(ports[0])[:2] == (401, 'Basic realm="Bcrypt land"')
    assert curl(ports[1])[:2] == (401, 'Basic realm="restricted"')
    assert curl(ports[1], user="argon2cli:wrong")[1] == 'Basic realm="restricted"'


def test_voviridod_configuration(ferni_run, run_ferni, hashes, tmp_path):
    port = free_port()
    b64 = subprocess.run(["base64", "-w0"], input=hashes["ferni-bcrypt"], capture_output=True, text=True).stdout
    path = write(tmp_path / "Voviridod", f"""\
{{
\tadmin 127.0.0.1:{free_port()}
}}

http://:{port} {{
\tbasic_auth /private/* {{
\t\tferni-bcrypt {hashes["ferni-bcrypt"]}
\t\tencoded {b64}
\t\thtpasswd {hashes["htpasswd"]}
\t}}
\tbasic_auth /argon/* argon2id "Argon area" {{
\t\targon2cli {hashes["argon2cli"]}
\t}}
\trespond "user {{http.auth.user.id}}"
}}
""")
    ferni_run(None, "--config", path)
    assert curl(port, "/open")[0] == 200
    assert curl(port, "/private/x")[:2] == (401, 'Basic realm="restricted"')
    assert curl(port, "/private/x", "ferni-bcrypt:pw-ferni-bcrypt") == (200, None, "user ferni-bcrypt")
    assert curl(port, "/private/x", "encoded:pw-ferni-bcrypt") == (200, None, "user encoded")
    assert curl(port, "/private/x", "htpasswd:pw-htpasswd")[0] == 200
    # Repeated credentials are answered from the cache, the same way.
    for _ in range(2):
        assert curl(port, "/private/x", "htpasswd:nope")[:2] == (401, 'Basic realm="restricted"')
    assert curl(port, "/argon/x", "argon2cli:pw-argon2cli")[0] == 200
    assert curl(port, "/argon/x", "argon2cli:pw")[:2] == (401, 'Basic realm="Argon area"')


def _read_until(fd, text, timeout=10):
    """What the terminal showed up to and including text."""
    seen = b""
    deadline = time.time() + timeout
    while text.encode() not in seen:
        assert time.time() < deadline, seen
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen.decode(errors="replace")


def _read_rest(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            return out.decode(errors="replace")
        if not chunk:
            return out.decode(errors="replace")
        out += chunk


def _console(ferni_bin, *args):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(ferni_bin, [ferni_bin, "hash-password", *args])
    return pid, fd


def test_console_entry(ferni_bin):
    # Matching entries, not echoed, give the hash.
    pid, fd = _console(ferni_bin, "--bcrypt-cost", "4")
    _read_until(fd, "Enter password: ")
    os.write(fd, b"s3cret\n")
    _read_until(fd, "Confirm password: ")
    os.write(fd, b"s3cret\n")
    shown = _read_rest(fd)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, shown
    assert "$2a$04$" in shown and "s3cret" not in shown
    os.close(fd)

    # Different entries fail.
    pid, fd = _console(ferni_bin)
    _read_until(fd, "Enter password: ")
    os.write(fd, b"one\n")
    _read_until(fd, "Confirm password: ")
    os.write(fd, b"two\n")
    shown = _read_rest(fd)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 1
    assert "password does not match" in shown
    os.close(fd)

    # An interrupt during entry puts echo back and exits with status 1.
    pid, fd = _console(ferni_bin)
    _read_until(fd, "Enter password: ")
    assert not termios.tcgetattr(fd)[3] & termios.ECHO
    os.write(fd, b"\x03")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 1
    assert termios.tcgetattr(fd)[3] & termios.ECHO
    os.close(fd)
