"""storage export and storage import: a storage's contents through a tar
archive, into another storage, and hostile or damaged archives refused as a
whole."""
import io
import json
import os
import stat
import subprocess
import tarfile

import pytest


def entries(stderr, level):
    out = []
    for line in stderr.splitlines():
        if line.startswith("{"):
            entry = json.loads(line)
            if entry.get("level") == level:
                out.append(entry["msg"])
    return out


@pytest.fixture
def env(tmp_path):
    e = dict(os.environ)
    e.update(HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "data"), XDG_CONFIG_HOME=str(tmp_path / "cfg"))
    return e


@pytest.fixture
def storage(tmp_path):
    """A file storage rooted in the test's folder: its root and the
    configuration that names it."""

    def make(name):
        root = tmp_path / name
        config = tmp_path / f"{name}.json"
        config.write_text(json.dumps({"storage": {"module": "file_system", "root": str(root)}}))
        return root, str(config)

    return make


def tree(root):
    """Every file below root: relative path to content."""
    out = {}
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = fh.read()
    return out


KEYS = {
    "certificates/acme/example.com/example.com.crt": b"-----BEGIN CERTIFICATE-----\n...\n",
    "certificates/acme/example.com/example.com.key": b"-----BEGIN EC PRIVATE KEY-----\n...\n",
    "acme/accounts/" + "d" * 120 + "/user.json": b'{"email":"x"}',
    "ocsp/" + "n" * 150 + "/" + "o" * 120: b"\x00\x01\xff" * 1000,
    "caf\u00e9/empty": b"",
}


def fill(root, keys=KEYS):
    for key, value in keys.items():
        path = root / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(value)


def test_export_then_import_gives_identical_keys(ferni_bin, storage, env, tmp_path):
    src, src_config = storage("src")
    dst, dst_config = storage("dst")
    fill(src)
    archive = tmp_path / "out.tar"

    r = subprocess.run([ferni_bin, "storage", "export", "--config", src_config, "--output", str(archive)],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert stat.S_IMODE(archive.stat().st_mode) == 0o600

    with tarfile.open(archive) as tar:
        members = tar.getmembers()
    assert sorted(m.name for m in members) == sorted(KEYS)
    for m in members:
        assert m.isreg() and m.mode == 0o600 and m.uid == 0 and m.gid == 0, m.name
        assert m.mtime == round((src / m.name).stat().st_mtime)

    r = subprocess.run([ferni_bin, "storage", "import", "--config", dst_config, "--input", str(archive)],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Successfully imported storage\n"
    assert tree(dst) == tree(src) == KEYS


def test_export_and_import_through_a_pipe(ferni_bin, storage, env):
    src, src_config = storage("src")
    dst, dst_config = storage("dst")
    fill(src)
    # an import leaves keys that the archive does not hold alone, and
    # replaces the ones it does
    fill(dst, {"kept": b"k", "certificates/acme/example.com/example.com.crt": b"old"})

    export = subprocess.Popen([ferni_bin, "storage", "export", "-c", src_config, "-o", "-"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
    imp = subprocess.run([ferni_bin, "storage", "import", "-c", dst_config, "-i", "-"], stdin=export.stdout,
                         capture_output=True, env=env, timeout=30)
    export.stdout.close()
    assert export.wait(timeout=30) == 0, export.stderr.read()
    assert imp.returncode == 0, imp.stderr
    assert tree(dst) == {**KEYS, "kept": b"k"}


def test_standard_output_holds_the_archive_alone(ferni_bin, storage, env):
    src, src_config = storage("src")
    fill(src)
    r = subprocess.run([ferni_bin, "storage", "export", "--config", src_config, "--output", "-"],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    with tarfile.open(fileobj=io.BytesIO(r.stdout)) as tar:
        assert {m.name: tar.extractfile(m).read() for m in tar.getmembers()} == KEYS


def test_default_storage_and_empty_storage(ferni_bin, storage, env, tmp_path):
    # Without a storage member the data directory's file storage is used.
    config = tmp_path / "plain.json"
    config.write_text("{}")
    data = tmp_path / "data" / "ferni"
    fill(data, {"instance.uuid": b"u"})
    r = subprocess.run([ferni_bin, "storage", "export", "--config", str(config), "--output", "-"],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    with tarfile.open(fileobj=io.BytesIO(r.stdout)) as tar:
        assert tar.getnames() == ["instance.uuid"]

    # An empty storage gives the end-of-archive marker alone, and importing
    # that stores nothing.
    empty, empty_config = storage("empty")
    empty.mkdir()
    r = subprocess.run([ferni_bin, "storage", "export", "--config", empty_config, "--output", "-"],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0 and r.stdout == bytes(1024)
    dst, dst_config = storage("dst")
    r = subprocess.run([ferni_bin, "storage", "import", "--config", dst_config, "--input", "-"], input=r.stdout,
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0 and r.stdout == b"Successfully imported storage\n"
    assert not dst.exists()


def test_export_file_is_private_even_when_it_existed(ferni_bin, storage, env, tmp_path):
    src, src_config = storage("src")
    fill(src)
    archive = tmp_path / "out.tar"
    archive.write_text("old")
    archive.chmod(0o644)
    r = subprocess.run([ferni_bin, "storage", "export", "--config", src_config, "--output", str(archive)],
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(archive.stat().st_mode) == 0o600
    assert tarfile.is_tarfile(archive)


def archive_with(middle):
    """A good entry, the given member (TarInfo, content), then another good one."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in [(tarfile.TarInfo("good/first"), b"1"), middle, (tarfile.TarInfo("after"), b"2")]:
            info.size = len(data) if info.isreg() else 0
            tar.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return buf.getvalue()


def member(name, kind=tarfile.REGTYPE, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    return info, b"x"


@pytest.mark.parametrize(
    "middle, refused",
    [
        (member("../outside"), '"../outside"'),
        (member("/abs/path"), '"/abs/path"'),
        (member("a\\..\\..\\b"), '"a\\\\..\\\\..\\\\b"'),
        (member("C:/x"), '"C:/x"'),
        (member("link", tarfile.SYMTYPE, "/etc/passwd"), '"link" is not a regular file'),
        (member("hard", tarfile.LNKTYPE, "good/first"), '"hard" is not a regular file'),
        (member("fifo", tarfile.FIFOTYPE), '"fifo" is not a regular file'),
    ],
)
@pytest.mark.parametrize("through", ["pipe", "file"])
def test_hostile_entries_stop_the_import(ferni_bin, storage, env, tmp_path, middle, refused, through):
    dst, dst_config = storage("dst")
    fill(dst, {"kept": b"k", "good/first": b"old"})
    data = archive_with(middle)
    if through == "pipe":
        args, stdin = ["--input", "-"], data
    else:
        (tmp_path / "in.tar").write_bytes(data)
        args, stdin = ["--input", str(tmp_path / "in.tar")], None
    r = subprocess.run([ferni_bin, "storage", "import", "--config", dst_config, *args],
                       input=stdin, capture_output=True, env=env, timeout=30)
    assert r.returncode == 3, r.stderr
    errors = entries(r.stderr.decode(), "error")
    assert len(errors) == 1 and errors[0].startswith("reading archive: ") and refused in errors[0], errors
    # the whole archive is refused: not even the entries before it are stored
    assert tree(dst) == {"kept": b"k", "good/first": b"old"}
    assert sorted(os.listdir(tmp_path)) == ["dst", "dst.json"] + (["in.tar"] if through == "file" else [])


def test_directories_are_created_by_what_lies_below_them(ferni_bin, storage, env):
    dst, dst_config = storage("dst")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        d = tarfile.TarInfo("certificates")
        d.type = tarfile.DIRTYPE
        tar.addfile(d)
        f = tarfile.TarInfo("certificates/" + "long" * 40)
        f.size = 3
        tar.addfile(f, io.BytesIO(b"abc"))
    r = subprocess.run([ferni_bin, "storage", "import", "--config", dst_config, "--input", "-"],
                       input=buf.getvalue(), capture_output=True, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert tree(dst) == {"certificates/" + "long" * 40: b"abc"}


def test_cut_archive_stores_nothing(ferni_bin, storage, env):
    dst, dst_config = storage("dst")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in [("one", b"1"), ("two", b"2" * 5000)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    cut = buf.getvalue()[: 512 * 4]
    r = subprocess.run([ferni_bin, "storage", "import", "--config", dst_config, "--input", "-"], input=cut,
                       capture_output=True, env=env, timeout=30)
    assert r.returncode == 3
    assert entries(r.stderr.decode(), "error") == ["reading archive: unexpected EOF"]
    assert not dst.exists()


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["export", "--output", "-"], 1, "--config is required"),
        (["export"], 1, "--config is required"),
        (["export", "--config", "CONFIG"], 1, "--output is required"),
        (["import", "--config", "CONFIG"], 1, "--input is required"),
        (["export", "--config", "EMPTY", "--output", "-"], 1, ""),
        (["import", "--config", "EMPTY", "--input", "-"], 1, ""),
        (["export", "--config", "CONFIG", "--output", "/nonexistent/x.tar"], 1,
         "opening output file: open /nonexistent/x.tar: no such file or directory"),
        (["import", "--config", "CONFIG", "--input", "/nonexistent/x.tar"], 1,
         "opening input file: open /nonexistent/x.tar: no such file or directory"),
        (["export", "--config", "BADMODULE", "--output", "-"], 1, "unknown module: ferni.storage.nope"),
    ],
)
def test_flag_and_configuration_errors(ferni_bin, storage, env, tmp_path, args, status, message):
    src, config = storage("src")
    src.mkdir()
    (tmp_path / "empty.json").write_text("")
    (tmp_path / "bad.json").write_text(json.dumps({"storage": {"module": "nope"}}))
    subst = {"CONFIG": config, "EMPTY": str(tmp_path / "empty.json"), "BADMODULE": str(tmp_path / "bad.json")}
    r = subprocess.run([ferni_bin, "storage", *[subst.get(a, a) for a in args]], capture_output=True, env=env,
                       timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == status, r.stderr
    errors = entries(r.stderr.decode(), "error")
    assert len(errors) == 1, r.stderr
    assert message in errors[0] if message else errors[0] == ""
    assert r.stdout == b""
