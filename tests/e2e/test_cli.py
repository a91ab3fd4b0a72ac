def test_version_prints_one_line(run_ferni):
    for flag in ("version", "--version", "-v"):
        r = run_ferni(flag)
        assert r.returncode == 0
        assert len(r.stdout.splitlines()) == 1
        assert r.stdout.strip()


def test_help_lists_usage(run_ferni):
    for args in ((), ("help",), ("--help",)):
        r = run_ferni(*args)
        assert r.returncode == 0
        assert "Usage:" in r.stdout


def test_unknown_command_fails_with_status_1(run_ferni):
    r = run_ferni("no-such-command")
    assert r.returncode == 1
    assert 'unknown command "no-such-command"' in r.stderr
