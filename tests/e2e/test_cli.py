"""The command line through the built executable: exit statuses, error
reporting, and the commands that inspect the executable and configurations."""
import json
import os
import stat
import subprocess
import time
import urllib.request

import pytest

from conftest import error_entries, free_port, pid_alive, wait_for, write


def test_version_prints_one_line(run_ferni):
    for flag in ("version", "--version", "-v"):
        r = run_ferni(flag)
        assert r.returncode == 0
        assert len(r.stdout.splitlines()) == 1
        assert r.stdout.strip()
    assert run_ferni("version").stdout == run_ferni("--version").stdout


def test_help_lists_usage(run_ferni):
    for args in ((), ("help",), ("--help",)):
        r = run_ferni(*args)
        assert r.returncode == 0
        assert "Usage:" in r.stdout
        assert "Full documentation is available at:" in r.stdout
    commands = run_ferni("--help").stdout.split("Available Commands:\n")[1].split("\n\n")[0]
    names = [line.split()[0] for line in commands.splitlines()]
    assert names == sorted(names)
    assert {"adapt", "fmt", "validate", "manpage", "completion", "list-modules"} <= set(names)
    assert run_ferni("help", "fmt").stdout == run_ferni("fmt", "-h").stdout


def test_unknown_command_fails_with_status_1(run_ferni):
    r = run_ferni("no-such-command")
    assert r.returncode == 1
    assert 'unknown command "no-such-command"' in r.stderr
    assert "Run 'ferni --help' for usage." in r.stderr


@pytest.mark.parametrize(
    "args, status, printed, logged",
    [
        (("list-modules", "--nope"), 1, "Error: unknown flag: --nope", None),
        (("completion",), 1, "Error: accepts 1 arg(s), received 0", None),
        (("completion", "bash", "zsh"), 1, "Error: accepts 1 arg(s), received 2", None),
        (("completion", "tcsh"), 1, 'Error: invalid argument "tcsh" for "ferni completion"', None),
        (("version", "extra"), 0, None, None),
        (("fmt", "/nonexistent/Voviridod"), 1, None, "reading input file: open /nonexistent/Voviridod"),
        (("manpage",), 3, None, "designated output directory and specified section are required"),
        (("manpage", "--directory", "  "), 3, None, "designated output directory and specified section are required"),
        (("fmt", "a", "b"), 1, None, "fmt does not support multiple files  a b"),
        (("fmt", "--config", "a", "b"), 1, None, "fmt does not support multiple files a b"),
        (("adapt", "--config", "x.json", "--adapter", ""), 1, None, "adapter name is required (use --adapt flag"),
        (("adapt",), 1, None, "input file required when there is no Voviridod in current directory"),
        (("validate", "--adapter", "x"), 1, None, "input file required when there is no Voviridod in current directory"),
    ],
)
def test_exit_status_and_errors_reported_once(run_ferni, tmp_path, args, status, printed, logged):
    r = run_ferni(*args, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    errors = error_entries(r.stderr)
    if printed is not None:
        assert printed in r.stderr
        assert not errors
    if logged is not None:
        assert len(errors) == 1, r.stderr
        assert errors[0].startswith(logged)
        assert "Error:" not in r.stderr  # the library does not print it again


def test_validate_json_configs(run_ferni, tmp_path):
    good = write(tmp_path / "good.json", '{"apps": {}}')
    r = run_ferni("validate", "--config", good)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Valid configuration\n"

    # "@id" members exist for the admin API; a load ignores them.
    with_ids = write(tmp_path / "ids.json", '{"@id": "top", "logging": {"logs": {"x": {"@id": "log"}}}}')
    r = run_ferni("validate", "--config", with_ids)
    assert r.returncode == 0, r.stderr

    broken = write(tmp_path / "broken.json", '{"apps": [}')
    r = run_ferni("validate", "--config", broken)
    assert r.returncode == 1
    assert error_entries(r.stderr) == [
        "config is not valid JSON: invalid character '}' looking for beginning of value, at offset 11; "
        "did you mean to use a config adapter (the --adapter flag)?"]

    unknown = write(tmp_path / "unknown.json", '{"nope": 1}')
    r = run_ferni("validate", "--config", unknown)
    assert r.returncode == 1
    assert error_entries(r.stderr)[0].startswith("decoding config: ")

    r = run_ferni("validate", "--config", good, "--adapter", "nope")
    assert r.returncode == 1
    assert error_entries(r.stderr) == ["unrecognized config adapter: nope"]


@pytest.mark.parametrize("listen, error", [
    ("127.0.0.1:99999", "parsing listener address: invalid start port: "),
    ("127.0.0.1:2019-2020", "must be exactly one listener address; cannot listen on: 127.0.0.1:2019-2020"),
    ("udp/127.0.0.1:2019", "admin endpoint needs a stream network; cannot listen on: udp/127.0.0.1:2019"),
    ("[::1", "parsing listener address: address [::1: missing ']' in address"),
    ("127.0.0.1", "parsing listener address: address 127.0.0.1: missing port in address"),
])
def test_validate_refuses_admin_addresses_that_run_refuses(run_ferni, tmp_path, home, listen, error):
    """Validation checks the admin address as a run would, binding nothing."""
    config = write(tmp_path / "admin.json", json.dumps({"admin": {"listen": listen}}))
    for command in ("validate", "run"):
        r = run_ferni(command, "--config", config, env=home)
        assert r.returncode == 1, (command, r.stdout, r.stderr)
        assert r.stdout == ""
        assert any(error in message for message in error_entries(r.stderr)), (command, r.stderr)


def test_adapt_needs_a_registered_adapter(run_ferni, tmp_path):
    good = write(tmp_path / "good.json", '{"apps": {}}')
    r = run_ferni("adapt", "--config", good, "--adapter", "nope")
    assert r.returncode == 1
    assert error_entries(r.stderr) == ["unrecognized config adapter: nope"]


UNFORMATTED = 'example.com {\nrespond "hi"\n}\n'
FORMATTED = 'example.com {\n\trespond "hi"\n}\n'


def test_fmt(run_ferni, tmp_path):
    formatted = write(tmp_path / "formatted.vov", FORMATTED)
    r = run_ferni("fmt", formatted)
    assert (r.returncode, r.stdout) == (0, FORMATTED)

    unformatted = write(tmp_path / "site.vov", UNFORMATTED)
    r = run_ferni("fmt", unformatted)
    assert r.returncode == 1
    assert r.stdout == FORMATTED
    assert error_entries(r.stderr) == [
        f"{unformatted}:2: Voviridod input is not formatted; Tip: use '--overwrite' to update your Voviridod "
        "in-place instead of previewing it. Consult '--help' for more options"]

    r = run_ferni("fmt", "--diff", unformatted)
    assert r.returncode == 1
    assert r.stdout == '  example.com {\n- respond "hi"\n+ \trespond "hi"\n  }\n  \n'

    # The default file is the Voviridod of the working directory.
    write(tmp_path / "Voviridod", FORMATTED)
    r = run_ferni("fmt", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, FORMATTED)

    r = run_ferni("fmt", "-", input=UNFORMATTED)
    assert (r.returncode, r.stdout) == (0, FORMATTED)


def test_fmt_overwrite_replaces_the_file_keeping_its_mode(run_ferni, tmp_path):
    target = tmp_path / "site.vov"
    write(target, UNFORMATTED)
    os.chmod(target, 0o640)
    link = tmp_path / "link.vov"
    link.symlink_to(target)
    r = run_ferni("fmt", "--overwrite", "--diff", str(link))
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
    assert target.read_text() == FORMATTED
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert link.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.vov", "site.vov"]


def test_environ_with_envfile(run_ferni, tmp_path):
    env_file = write(tmp_path / "a.env", "# settings\nCLI_TEST_HASH='a#b'\nexport CLI_TEST_PLAIN=x # note\n")
    env = dict(os.environ, CLI_TEST_PRESET="kept")
    extra = write(tmp_path / "b.env", "CLI_TEST_PRESET=replaced\nCLI_TEST_PLAIN=second\n")
    r = run_ferni("environ", "--envfile", f"{env_file},{extra}", env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("ferni.HomeDir=")
    assert any(line.startswith("ferni.ConfigAutosavePath=") and line.endswith("/autosave.json") for line in lines)
    assert "CLI_TEST_HASH=a#b" in lines
    assert "CLI_TEST_PLAIN=x" in lines
    assert "CLI_TEST_PRESET=kept" in lines
    assert "" in lines  # the blank line between the report and the environment

    # Directories follow variables that an environment file sets.
    xdg = write(tmp_path / "xdg.env", f"XDG_CONFIG_HOME={tmp_path}/cfg\n")
    r = run_ferni("environ", "--envfile", xdg)
    assert f"ferni.ConfigAutosavePath={tmp_path}/cfg/ferni/autosave.json" in r.stdout.splitlines()

    unclosed = write(tmp_path / "bad.env", "A=1\nB='open\n")
    r = run_ferni("environ", "--envfile", unclosed)
    assert r.returncode == 1
    assert error_entries(r.stderr) == [
        "loading additional environment variables: parsing environment file: unterminated quoted value on line 2"]


def test_list_modules(run_ferni):
    r = run_ferni("list-modules")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    ids = lines[:lines.index("")]
    assert ids == sorted(ids)
    # Every module of the build registers (a module whose object file the
    # linker dropped would be missing here).
    expected = {
        "admin.api.load", "admin.api.metrics", "events", "ferni.config_loaders.http", "ferni.filesystems",
        "ferni.network_proxy.none", "ferni.network_proxy.url", "ferni.storage.file_system", "http.handlers.metrics",
        "ferni.logging.cores.mock", "ferni.logging.encoders.append", "ferni.logging.encoders.console",
        "ferni.logging.encoders.filter", "ferni.logging.encoders.journald", "ferni.logging.encoders.json",
        "ferni.logging.writers.discard", "ferni.logging.writers.file", "ferni.logging.writers.net",
        "ferni.logging.writers.stderr", "ferni.logging.writers.stdout",
    } | {f"ferni.logging.encoders.filter.{f}" for f in (
        "cookie", "delete", "hash", "ip_mask", "multi_regexp", "query", "regexp", "rename", "replace", "set_cookie")}
    assert expected <= set(ids), sorted(expected - set(ids))
    assert lines[-1] == f"  Standard modules: {len(ids)}"

    listed = json.loads(run_ferni("list-modules", "--json").stdout)
    assert [m["module_name"] for m in listed] == ids
    assert {m["module_type"] for m in listed} == {"standard"}
    assert all(m["package_url"] and m["version"] for m in listed)

    assert run_ferni("list-modules", "--skip-standard").stdout == ""
    assert run_ferni("list-modules", "-s", "--json").stdout == "[]\n"
    versions = run_ferni("list-modules", "--versions", "--packages").stdout.splitlines()[0].split(" ")
    assert len(versions) == 3


def test_build_info(run_ferni):
    r = run_ferni("build-info")
    assert r.returncode == 0
    assert r.stdout.endswith("\n\n")
    assert all("\t" in line for line in r.stdout.splitlines() if line)


def test_manpage(run_ferni, tmp_path):
    out = tmp_path / "deep" / "man"
    r = run_ferni("manpage", "--directory", str(out))
    assert r.returncode == 0, r.stderr
    pages = sorted(p.name for p in out.iterdir())
    assert {"ferni.8", "ferni-fmt.8", "ferni-completion.8", "ferni-list-modules.8"} <= set(pages)
    assert "ferni-help.8" not in pages
    page = (out / "ferni-fmt.8").read_text()
    assert page.startswith('.nh\n.TH "Ferni" "8"')
    assert "\\fB\\-w\\fP, \\fB\\-\\-overwrite\\fP" in page


def test_completion_bash(run_ferni, tmp_path):
    r = run_ferni("completion", "bash")
    assert r.returncode == 0
    script = write(tmp_path / "ferni.bash", r.stdout)

    def complete(*words):
        cmd = (f'source {script}; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _ferni; '
               'printf "%s\\n" "${COMPREPLY[@]}"')
        out = subprocess.run(["bash", "-c", cmd, "bash", "ferni", *words], capture_output=True, text=True,
                             cwd=tmp_path, check=True).stdout
        return sorted(out.split())

    assert complete("f") == ["file-server", "fmt"]
    assert complete("fmt", "--o") == ["--overwrite"]
    assert complete("completion", "") == ["bash", "fish", "powershell", "zsh"]
    assert complete("adapt", "--config", "ferni.b") == ["ferni.bash"]

    for shell in ("zsh", "fish", "powershell"):
        r = run_ferni("completion", shell)
        assert r.returncode == 0 and "fmt" in r.stdout


# ---- run, start, stop, reload ----


def admin_config(port, **extra):
    doc = {"admin": {"listen": f"127.0.0.1:{port}"}}
    doc.update(extra)
    return json.dumps(doc)


def get_config(port):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/config/", headers={"Origin": f"http://127.0.0.1:{port}"})
    with urllib.request.urlopen(req, timeout=5) as resp:
        return json.loads(resp.read())


def start(ferni_bin, tmp_path, env, *args):
    """Runs start with files for its output: the child keeps writing to them
    after start returned, so pipes would never end."""
    with open(tmp_path / "out", "w+") as out, open(tmp_path / "err", "w+") as err:
        r = subprocess.run([ferni_bin, "start", *args], stdout=out, stderr=err, env=env, timeout=30)
        out.seek(0)
        err.seek(0)
        return r.returncode, out.read(), err.read()


def test_start_stop(ferni_bin, run_ferni, tmp_path, home):
    port = free_port()
    config = write(tmp_path / "ferni.json", admin_config(port))
    pidfile = tmp_path / "ferni.pid"
    status, stdout, stderr = start(ferni_bin, tmp_path, home, "--config", config, "--pidfile", str(pidfile))
    assert status == 0, stderr
    lines = stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Successfully started Ferni (pid=")
    pid = int(lines[0].split("pid=")[1].split(")")[0])
    assert int(pidfile.read_text()) == pid
    try:
        assert "admin" in get_config(port)
        r = run_ferni("stop", "--config", config, env=home)  # the address comes from the configuration
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: not pid_alive(pid))
    finally:
        if pid_alive(pid):
            os.kill(pid, 9)


def test_start_with_a_failing_config(ferni_bin, tmp_path, home):
    config = write(tmp_path / "bad.json", '{"apps": {"nope": {}}}')
    status, stdout, stderr = start(ferni_bin, tmp_path, home, "--config", config)
    assert status == 1
    assert "Successfully started" not in stdout
    assert error_entries(stderr)[-1] == "ferni process exited with error: exit status 1"


def test_stop_without_an_instance(run_ferni, home):
    r = run_ferni("stop", "--address", f"127.0.0.1:{free_port()}", env=home)
    assert r.returncode == 1
    assert error_entries(r.stderr)[0].startswith("performing request: ")
    r = run_ferni("stop", "--address", "127.0.0.1:2019-2020", env=home)
    assert r.returncode == 1
    assert error_entries(r.stderr)[0].startswith("invalid admin address 127.0.0.1:2019-2020: ")


def test_run_reload_and_stop(ferni_bin, run_ferni, tmp_path, home):
    port = free_port()
    config = write(tmp_path / "ferni.json", admin_config(port))
    proc = subprocess.Popen([ferni_bin, "run", "--config", config, "--resume", "--pidfile",
                             str(tmp_path / "missing" / "ferni.pid")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=home)
    try:
        assert wait_for(lambda: _reachable(port)), "run did not serve"
        changed = write(tmp_path / "changed.json", admin_config(port, apps={}))
        r = run_ferni("reload", "--config", changed, env=home)
        assert r.returncode == 0, r.stderr
        assert get_config(port) == json.loads(admin_config(port, apps={}))

        r = run_ferni("reload", "--config", changed, "--address", "127.0.0.1:1", env=home)
        assert r.returncode == 1
        assert error_entries(r.stderr)[0].startswith("sending configuration to instance: performing request: ")

        r = run_ferni("stop", "--address", f"127.0.0.1:{port}", env=home)
        assert r.returncode == 0, r.stderr
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
    stderr = proc.stderr.read()
    messages = [json.loads(line)["msg"] for line in stderr.splitlines() if line.startswith("{")]
    assert "no autosave file exists" in messages
    assert "unable to write PID file" in messages
    assert "serving initial configuration" in messages
    assert proc.returncode == 0


def test_autosave_clears_what_an_interrupted_autosave_left(ferni_run, tmp_path):
    folder = tmp_path / "cfg" / "ferni"
    folder.mkdir(parents=True)
    stale = folder / ".autosave.json.0123456789abcdef.tmp"
    others = [folder / ".autosave.json.notours.tmp", folder / ".other.json.0123456789abcdef.tmp"]
    for f in [stale, *others]:
        f.write_text("{half")
        os.utime(f, (1000, 1000))
    config = admin_config(free_port())
    instance = ferni_run(config)
    assert instance.wait_logged("autosaved config (load with --resume flag)"), instance.stderr()
    assert json.loads((folder / "autosave.json").read_text()) == json.loads(config)
    assert not stale.exists()
    assert all(f.exists() for f in others)


def _reachable(port):
    try:
        get_config(port)
        return True
    except OSError:
        return False


def test_run_watch_reloads_changes_and_survives_a_broken_save(ferni_bin, tmp_path, home):
    port = free_port()
    config = tmp_path / "ferni.json"
    write(config, admin_config(port))
    proc = subprocess.Popen([ferni_bin, "run", "--config", str(config), "--watch"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=home)
    try:
        assert wait_for(lambda: _reachable(port)), "run did not serve"
        for doc in (admin_config(port, apps={}), "{ half-written", admin_config(port, apps={}, storage={
                "module": "file_system", "root": str(tmp_path / "s")})):
            write(config, doc)
            if doc.startswith("{ half"):
                time.sleep(1.5)  # one poll of the watcher sees it
                continue
            want = json.loads(doc)
            assert wait_for(lambda: get_config(port) == want, timeout=8), f"not reloaded: {doc}"
    finally:
        proc.kill()
        proc.wait(timeout=10)
    messages = [json.loads(line)["msg"] for line in proc.stderr.read().splitlines() if line.startswith("{")]
    assert "unable to load latest config" in messages
    assert messages.count("config file changed; reloading") >= 2


def test_failed_pingback_runs_the_exit_sequence(ferni_bin, tmp_path, home):
    port = free_port()
    config = write(tmp_path / "ferni.json", admin_config(port))
    pidfile = tmp_path / "ferni.pid"
    proc = subprocess.run([ferni_bin, "run", "--config", config, "--pidfile", str(pidfile),
                           "--pingback", f"127.0.0.1:{free_port()}"],
                          input="confirm", capture_output=True, text=True, env=home, timeout=30)
    assert proc.returncode == 1, proc.stderr
    assert not pidfile.exists()
    errors = error_entries(proc.stderr)
    assert len(errors) == 1 and "connect" in errors[0], errors
    messages = [json.loads(line)["msg"] for line in proc.stderr.splitlines() if line.startswith("{")]
    assert "exiting; byeee!! 👋" in messages
