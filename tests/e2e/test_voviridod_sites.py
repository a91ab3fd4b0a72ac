"""A real site file through the built executable: several http:// sites with
named matchers, snippets, an imported file and named routes, served by
`ferni run`, changed with `ferni reload`, and picked up from the working
directory when no --config is given."""
import subprocess

import pytest

from conftest import Admin, free_port, wait_for, write

SITES = """\
{{
\tadmin 127.0.0.1:{admin}
}}

(greeting) {{
\trespond "{{args[0]}} from {{host}}"
}}

import sites/*.vov

http://a.localhost:{port} {{
\t@api path /api/*
\t@post method POST
\thandle @api {{
\t\trespond @post "created" 201
\t\trespond "api {{path}}"
\t}}
\troute /r {{
\t\tvars who route
\t\trespond "by {{vars.who}}"
\t}}
\tredir /old /new permanent
\timport greeting {greeting}
}}

http://b.localhost:{port} {{
\thandle_errors {{
\t\trespond "oops {{err.status_code}}"
\t}}
\terror /boom "boom" 500
\tabort /abort
\trespond "b site"
}}

http://:{port} {{
\trespond "fallback" 404
}}
"""

IMPORTED = """\
&(shared) {{
\trespond "shared route"
}}

http://c.localhost:{port} {{
\tinvoke shared
}}
"""


def write_sites(folder, port, admin, greeting="hello"):
    (folder / "sites").mkdir(exist_ok=True)
    write(folder / "sites" / "c.vov", IMPORTED.format(port=port))
    return write(folder / "Voviridod", SITES.format(port=port, admin=admin, greeting=greeting))


def get(port, host, path, method="GET"):
    """Status, Location and body of one request, or None when the
    connection ends without a response."""
    r = subprocess.run(["curl", "-sS", "-X", method, "-H", f"Host: {host}", "-o", "-",
                        "-w", "\n%{http_code} %{redirect_url}", f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        return None
    body, _, tail = r.stdout.rpartition("\n")
    status, _, location = tail.partition(" ")
    return int(status), location, body


@pytest.fixture
def site(ferni_run, tmp_path):
    port, admin = free_port(), free_port()
    path = write_sites(tmp_path, port, admin)
    instance = ferni_run(None, "--config", path)
    return instance, port, admin, tmp_path


def test_sites_answer_through_their_routes(site):
    _, port, _, _ = site
    assert get(port, "a.localhost", "/api/x") == (200, "", "api /api/x")
    assert get(port, "a.localhost", "/api/x", "POST") == (201, "", "created")
    assert get(port, "a.localhost", "/r") == (200, "", "by route")
    assert get(port, "a.localhost", "/old")[:2] == (301, f"http://127.0.0.1:{port}/new")
    assert get(port, "a.localhost", "/") == (200, "", "hello from a.localhost")
    assert get(port, "b.localhost", "/") == (200, "", "b site")
    assert get(port, "b.localhost", "/boom") == (500, "", "oops 500")
    assert get(port, "b.localhost", "/abort") is None
    assert get(port, "c.localhost", "/anything") == (200, "", "shared route")
    assert get(port, "other.localhost", "/") == (404, "", "fallback")


def test_reload_with_a_changed_file(site, run_ferni, home):
    instance, port, admin, folder = site
    path = write_sites(folder, port, admin, greeting="welcome")
    r = run_ferni("reload", "--config", path, env=home, cwd=folder)
    assert r.returncode == 0, r.stderr
    assert get(port, "a.localhost", "/") == (200, "", "welcome from a.localhost")
    # The running document is the adapted one.
    servers = Admin(f"127.0.0.1:{admin}").config("/config/apps/http/servers")
    assert list(servers) == ["srv0"]
    assert servers["srv0"]["listen"] == [f":{port}"]

    # A broken file leaves the running configuration alone.
    write(folder / "Voviridod", f"http://a.localhost:{port} {{\n\trespnd x\n}}\n")
    r = run_ferni("reload", "--config", path, "--address", f"127.0.0.1:{admin}", env=home, cwd=folder)
    assert r.returncode == 1
    assert "Voviridod:2: unrecognized directive: respnd" in r.stderr
    assert get(port, "a.localhost", "/") == (200, "", "welcome from a.localhost")
    assert instance.proc.poll() is None


def test_run_without_config_uses_the_adjacent_voviridod(ferni_run, tmp_path):
    port, admin = free_port(), free_port()
    write_sites(tmp_path, port, admin)
    instance = ferni_run(None)
    assert "using adjacent Voviridod" in instance.messages()
    assert get(port, "b.localhost", "/") == (200, "", "b site")


def test_run_reports_an_error_with_its_position(ferni_run, tmp_path):
    port = free_port()
    write(tmp_path / "sites.voviridod", f"http://:{port} {{\n\trespond \"x\"\n\tredir /a\n}}\n")
    instance = ferni_run(None, "--config", str(tmp_path / "sites.voviridod"), ready=False)
    assert instance.wait(timeout=10) == 1
    assert any("sites.voviridod:3" in m and "redir" in m for m in instance.messages()), instance.stderr()
