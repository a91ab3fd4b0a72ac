"""The Voviridod adapter from the command line and the admin API: adapt and
validate with their errors and warnings, and /load and /adapt with
text/voviridod."""
import json
import subprocess

import pytest

from conftest import Admin, free_port, log_entries, write

SITE = """\
{
\thttp_port 8080
}

http://a.localhost {
\t@get method GET
\trespond @get "hi"
}

http://b.localhost:9090 {
\tredir https://example.com{uri}
}
"""


def test_adapt_pretty_prints_the_document(run_ferni, tmp_path):
    write(tmp_path / "Voviridod", SITE)
    r = run_ferni("adapt", "--config", "Voviridod", "--pretty", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("{\n\t\"apps\": {\n\t\t\"http\": {\n")
    doc = json.loads(r.stdout)
    http = doc["apps"]["http"]
    assert http["http_port"] == 8080
    assert [s["listen"] for s in http["servers"].values()] == [[":8080"], [":9090"]]
    route = http["servers"]["srv0"]["routes"][0]
    assert route["match"] == [{"host": ["a.localhost"]}]
    inner = route["handle"][0]["routes"][0]
    assert inner["match"] == [{"method": ["GET"]}]
    assert inner["handle"] == [{"handler": "static_response", "body": "hi"}]
    redirect = http["servers"]["srv1"]["routes"][0]["handle"][0]["routes"][0]["handle"][0]
    assert redirect["headers"] == {"Location": ["https://example.com{http.request.uri}"]}
    assert not [e for e in log_entries(r.stderr) if e.get("level") == "warn"]

    # Without --config the Voviridod of the working directory is adapted.
    r = run_ferni("adapt", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == doc


def test_validate(run_ferni, tmp_path):
    write(tmp_path / "Voviridod", SITE)
    r = run_ferni("validate", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Valid configuration\n"


@pytest.mark.parametrize(
    "text, message",
    [
        ("a.localhost {\n\trespnd hi\n}\n", "Voviridod:2: unrecognized directive: respnd"),
        ("{\n\thttp_prot 80\n}\n", "Voviridod:2: unrecognized global option: http_prot"),
        ("http://a.localhost {\n\tredir /x y 200\n}\n",
         "parsing fernifile tokens for 'redir': Redir code not in the 3xx range or 401: '200', at Voviridod:2"),
        ("http://a.localhost {\n\trespond \"1\"\n}\n\nhttp://a.localhost {\n\trespond \"2\"\n}\n",
         "ambiguous site definition: http://a.localhost"),
        ("http://a.localhost:443 {\n\trespond x\n}\n",
         "server block 0, key 0 (http://a.localhost:443): determining listener address: "
         "[http://a.localhost:443] scheme and port violate convention"),
        ("a.localhost {\n\ttls internal\n}\n", "the tls directive is not available in this build yet, at Voviridod:2"),
        ("http://a.localhost {\n\timport nothing\n}\n", "File to import not found: nothing, at Voviridod:2"),
    ],
)
def test_adapt_and_validate_errors(run_ferni, tmp_path, text, message):
    write(tmp_path / "Voviridod", text)
    for command in ("adapt", "validate"):
        r = run_ferni(command, "--config", "Voviridod", cwd=tmp_path)
        assert r.returncode == 1, (command, r.stderr)
        errors = [e["msg"] for e in log_entries(r.stderr) if e.get("level") == "error"]
        assert len(errors) == 1 and message in errors[0], (command, r.stderr)


def test_errors_in_an_imported_file_name_that_file(run_ferni, tmp_path):
    write(tmp_path / "part.voviridod", "http://a.localhost {\n\trespond \"a\"\n\tnope\n}\n")
    write(tmp_path / "Voviridod", "import part.voviridod\n")
    r = run_ferni("adapt", cwd=tmp_path)
    assert r.returncode == 1
    assert f"{tmp_path}/part.voviridod:3: unrecognized directive: nope" in r.stderr


def test_unformatted_input_warns_with_its_line(run_ferni, tmp_path):
    write(tmp_path / "Voviridod", "http://a.localhost {\n    respond \"x\"\n}\n")
    r = run_ferni("adapt", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    warnings = [e for e in log_entries(r.stderr) if e.get("level") == "warn"]
    assert [(w["msg"], w["file"], w["line"]) for w in warnings] == [
        ("Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix inconsistencies", "Voviridod", 2)]


def curl(port, host, path="/"):
    r = subprocess.run(["curl", "-sS", "-H", f"Host: {host}", f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=10)
    return r.stdout


def test_load_and_adapt_text_voviridod_through_the_admin_api(ferni_run):
    admin_port, port = free_port(), free_port()
    ferni_run({"admin": {"listen": f"127.0.0.1:{admin_port}"}})
    admin = Admin(f"127.0.0.1:{admin_port}")

    site = (f"{{\n\tadmin 127.0.0.1:{admin_port}\n}}\n\n"
            f"http://a.localhost:{port} {{\n\trespond \"loaded\"\n}}\n")
    reply = admin.request("POST", "/load", site, content_type="text/voviridod")
    assert (reply.status, reply.body) == (200, "")
    assert curl(port, "a.localhost") == "loaded"
    running = admin.config()
    assert running["admin"] == {"listen": f"127.0.0.1:{admin_port}"}
    assert running["apps"]["http"]["servers"]["srv0"]["listen"] == [f":{port}"]

    # An unformatted file loads, and the reply lists the warning.
    unformatted = site.replace("\trespond \"loaded\"", "  respond \"again\"")
    reply = admin.request("POST", "/load", unformatted, content_type="text/voviridod")
    assert reply.status == 200, reply
    assert reply.json() == {"warnings": [{
        "file": "Voviridod", "line": 6,
        "message": "Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix inconsistencies"}]}
    assert curl(port, "a.localhost") == "again"

    # A broken one is refused with its position, and the running one stays.
    reply = admin.request("POST", "/load", site.replace("respond", "respnd"), content_type="text/voviridod")
    assert reply.status == 400
    assert reply.error() == ("adapting config using voviridod adapter: Voviridod:6: unrecognized directive: respnd")
    assert curl(port, "a.localhost") == "again"

    # /adapt answers the document without loading it.
    reply = admin.request("POST", "/adapt", site.replace("loaded", "adapted"), content_type="text/voviridod")
    assert reply.status == 200, reply
    adapted = reply.json()["result"]
    assert adapted["apps"]["http"]["servers"]["srv0"]["routes"][0]["handle"][0]["routes"][0]["handle"] == [
        {"body": "adapted", "handler": "static_response"}]
    assert curl(port, "a.localhost") == "again"
