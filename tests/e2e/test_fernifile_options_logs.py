"""A Voviridod's global options, servers option and log directives, run by
the real binary: access logs go where the site's log says, log_skip and
log_level steer them per request, a named servers option names the server,
and `fmt` detaches a brace glued to a word."""
import json
import subprocess

from conftest import Admin, free_port, wait_for, write


def curl(*args):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, text=True, timeout=20)


def access_entries(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def test_site_logs_and_server_options(ferni_run, tmp_path):
    port, admin_port = free_port(), free_port()
    access = tmp_path / "access.log"
    voviridod = write(tmp_path / "Voviridod", f"""{{
\tadmin localhost:{admin_port}
\tservers :{port} {{
\t\tname public
\t\tprotocols h1
\t}}
}}

http://127.0.0.1:{port} {{
\tlog {{
\t\toutput file {access}
\t\tformat json
\t}}
\tlog_skip /health
\tlog_level /slow* warn
\trespond "ok"
}}
""")
    instance = ferni_run(None, "--config", voviridod, "--adapter", "voviridod")
    # The file is in its canonical layout: no "not formatted" warning.
    assert not [e for e in instance.log() if "not formatted" in e.get("msg", "")], instance.stderr()

    base = f"http://127.0.0.1:{port}"
    for path in ("/", "/health", "/slowly"):
        assert curl(base + path).stdout == "ok"
    assert wait_for(lambda: len(access_entries(access)) >= 2), instance.stderr()

    entries = access_entries(access)
    assert [(e["request"]["uri"], e["level"]) for e in entries] == [("/", "info"), ("/slowly", "warn")]
    assert {e["logger"] for e in entries} == {"http.log.access.log0"}

    servers = Admin(f"localhost:{admin_port}").config("/config/apps/http/servers")
    assert list(servers) == ["public"]
    assert servers["public"]["protocols"] == ["h1"]


def test_fmt_detaches_a_glued_brace(run_ferni, tmp_path):
    glued = write(tmp_path / "site.vov", "example.com{\n\trespond hi\n\tlog{\n\t\toutput stdout\n\t}\n}\n")
    canonical = "example.com {\n\trespond hi\n\tlog {\n\t\toutput stdout\n\t}\n}\n"

    r = run_ferni("fmt", glued)
    assert (r.returncode, r.stdout) == (1, canonical)
    assert "site.vov:1: Voviridod input is not formatted" in r.stderr

    assert run_ferni("fmt", "--overwrite", glued).returncode == 0
    assert (tmp_path / "site.vov").read_text() == canonical
    r = run_ferni("fmt", glued)
    assert (r.returncode, r.stdout) == (0, canonical)

    # The adapter agrees: the canonical text adapts without the warning.
    r = run_ferni("adapt", "--config", glued, "--adapter", "voviridod")
    assert r.returncode == 0, r.stderr
    assert "not formatted" not in r.stderr
