"""The map, request_body, timeouts and log_append handlers through the ferni
binary, from a JSON configuration and from a Voviridod: mapped placeholders
with regexp outputs and defaults, body limits answered with 413, and
appended fields in the access log file."""
import json
import subprocess

from conftest import free_port, wait_for, write


def curl(*args):
    r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", *args], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr.decode()
    body, _, status = r.stdout.decode().rpartition("\n")
    return int(status), body


def access_entries(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def check_site(base, access):
    """The behaviour both configurations give."""
    # Map: a regexp output with its group, an exact input, the defaults.
    assert curl(base + "/u/bob") == (200, "user-bob|regexp")
    assert curl(base + "/admin") == (200, "root|7")
    assert curl(base + "/ADMIN") == (200, "anon|none")
    # The body limit: a declared length over it is refused before any handler
    # runs; a chunked body over it fails at the read that crosses the limit, so
    # the body placeholders never see the bytes past it.
    assert curl(base + "/upload", "--data-binary", "0123456789A")[0] == 413
    chunked = curl(base + "/upload", "-H", "Transfer-Encoding: chunked", "--data-binary", "0123456789A")
    assert "0123456789" not in chunked[1] and "request body too large" in chunked[1], chunked
    assert curl(base + "/upload", "--data-binary", "0123456789") == (200, "got 0123456789")
    # Under the route's own write timeout the response goes out as usual.
    assert curl(base + "/slow") == (200, "anon|none")

    assert wait_for(lambda: len(access_entries(access)) >= 7)
    entries = {(e["request"]["uri"], e["status"]): e for e in access_entries(access)}
    bob = entries[("/u/bob", 200)]
    assert bob["mapped"] == "user-bob"
    assert bob["resp"] == "user-bob|regexp"
    assert bob["early"] == "fixed"
    assert entries[("/admin", 200)]["kind"] == "7"  # map outputs are texts
    uploaded = entries[("/upload", 200)]
    assert uploaded["req"] == "0123456789"


def test_json_config(ferni_run, tmp_path):
    port = free_port()
    access = tmp_path / "access.log"
    respond = {"handler": "static_response", "body": "{user}|{kind}"}
    cfg = {
        "admin": {"disabled": True},
        "logging": {"logs": {"default": {"exclude": ["http.log.access"]},
                             "access": {"writer": {"output": "file", "filename": str(access)},
                                        "include": ["http.log.access"]}}},
        "apps": {"http": {"servers": {"s": {
            "listen": [f"127.0.0.1:{port}"], "logs": {},
            "routes": [
                {"handle": [
                    {"handler": "map", "source": "{http.request.uri.path}", "destinations": ["{user}", "{kind}"],
                     "mappings": [{"input_regexp": "^/u/(\\w+)$", "outputs": ["user-$1", "regexp"]},
                                  {"input": "/admin", "outputs": ["root", 7]}],
                     "defaults": ["anon", "none"]},
                    {"handler": "log_append", "key": "early", "value": "fixed", "early": True},
                    {"handler": "log_append", "key": "mapped", "value": "{user}"},
                    {"handler": "log_append", "key": "kind", "value": "{kind}"},
                ]},
                {"match": [{"path": ["/upload"]}], "handle": [
                    {"handler": "request_body", "max_size": 10},
                    {"handler": "log_append", "key": "req", "value": "{http.request.body}"},
                    {"handler": "static_response", "body": "got {http.request.body}"},
                ], "terminal": True},
                {"match": [{"path": ["/slow"]}], "handle": [
                    {"handler": "timeouts", "write_timeout": 5_000_000_000, "write_min_rate": 1},
                    respond,
                ], "terminal": True},
                {"handle": [{"handler": "log_append", "key": "resp", "value": "{http.response.body}"}, respond]},
            ]}}}}}
    ferni_run(cfg)
    check_site(f"http://127.0.0.1:{port}", access)


def test_voviridod_config(ferni_run, tmp_path):
    port = free_port()
    access = tmp_path / "access.log"
    voviridod = write(tmp_path / "Voviridod", f"""{{
\tadmin off
}}

http://127.0.0.1:{port} {{
\tlog {{
\t\toutput file {access}
\t\tformat json
\t}}
\tmap {{path}} {{user}} {{kind}} {{
\t\t~^/u/(\\w+)$ user-$1 regexp
\t\t/admin root 7
\t\tdefault anon none
\t}}
\tlog_append <early fixed
\tlog_append mapped {{user}}
\tlog_append kind {{kind}}
\thandle /upload {{
\t\trequest_body {{
\t\t\tmax_size 10B
\t\t}}
\t\tlog_append req {{http.request.body}}
\t\trespond "got {{http.request.body}}"
\t}}
\thandle /slow {{
\t\ttimeouts {{
\t\t\twrite_timeout 5s 1
\t\t}}
\t\trespond "{{user}}|{{kind}}"
\t}}
\thandle {{
\t\tlog_append resp {{http.response.body}}
\t\trespond "{{user}}|{{kind}}"
\t}}
}}
""")
    instance = ferni_run(None, "--config", str(voviridod), "--adapter", "voviridod")
    try:
        check_site(f"http://127.0.0.1:{port}", access)
    except AssertionError:
        print(instance.stderr())
        raise
