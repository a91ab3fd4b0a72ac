import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def ferni_bin():
    path = os.environ.get("FERNI_BIN", str(ROOT / "build" / "src" / "cmd" / "ferni"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"ferni binary not found at {path}; build first")
    return path


@pytest.fixture
def run_ferni(ferni_bin):
    def run(*args, timeout=30, **kw):
        return subprocess.run([ferni_bin, *args], capture_output=True, text=True, timeout=timeout, **kw)

    return run
