"""How a running instance ends: interrupts, SIGTERM, the admin endpoint's
/stop and the stop command, with their exit codes and the PID file."""
import os
import signal
import socket
import stat

import pytest

from conftest import Admin, free_port


def interrupt(proc, **_):
    os.kill(proc.pid, signal.SIGINT)


def interrupt_twice(proc, address, **_):
    # Two interrupts sent back to back can merge into one before delivery, so
    # the first exit is held up by a request still being received, and the
    # second interrupt comes while it waits.
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as slow:
        slow.sendall(f"POST /load HTTP/1.1\r\nHost: {address}\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{".encode())
        assert proc.wait_logged("received request")
        os.kill(proc.pid, signal.SIGINT)
        assert proc.wait_logged("exiting; byeee!! 👋")
        os.kill(proc.pid, signal.SIGINT)
        proc.wait()


def terminate(proc, **_):
    os.kill(proc.pid, signal.SIGTERM)


def post_stop(proc, admin, **_):
    reply = admin.request("POST", "/stop")
    assert (reply.status, reply.body) == (200, ""), reply


def stop_command(proc, run_ferni, address, **_):
    r = run_ferni("stop", "--address", address)
    assert (r.returncode, r.stdout) == (0, ""), r.stderr


def pidfile_gone(proc, pidfile, **_):
    pidfile.unlink()
    os.kill(proc.pid, signal.SIGINT)


@pytest.mark.parametrize(
    "listen, end, code, last",
    [
        ("tcp", interrupt, 0, "shutdown complete"),
        ("tcp", terminate, 0, "shutdown complete"),
        ("tcp", post_stop, 0, "shutdown complete"),
        ("unix", post_stop, 0, "shutdown complete"),
        ("unix", stop_command, 0, "shutdown complete"),
        ("tcp", interrupt_twice, 2, "force quit"),
        ("tcp", pidfile_gone, 3, "unclean shutdown"),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_exit_codes(ferni_run, run_ferni, tmp_path, listen, end, code, last):
    if listen == "unix":
        address = f"unix/{tmp_path / 'admin.sock'}"
        admin = Admin(unix_socket=tmp_path / "admin.sock")
    else:
        address = f"127.0.0.1:{free_port()}"
        admin = Admin(address)
    pidfile = tmp_path / "ferni.pid"
    proc = ferni_run({"admin": {"listen": address}, "apps": {"events": {}}}, "--pidfile", str(pidfile))
    assert pidfile.read_text() == f"{proc.pid}\n"
    assert stat.S_IMODE(pidfile.stat().st_mode) == 0o600

    end(proc, admin=admin, run_ferni=run_ferni, address=address, pidfile=pidfile)
    assert proc.wait() == code, proc.stderr()
    log = proc.log()
    assert log[-1]["msg"] == last, proc.stderr()
    assert "exiting; byeee!! 👋" in proc.messages()
    if code == 2:
        return  # a forced quit cleans nothing up
    assert not pidfile.exists()
    assert log[-1]["exit_code"] == code
    if end is pidfile_gone:
        failure = next(e for e in log if e["msg"] == "cleaning up PID file:")
        assert failure["pidfile"] == str(pidfile)
    if end in (interrupt, terminate):
        assert log[-1]["signal"] == ("SIGTERM" if end is terminate else "SIGINT")
    if listen == "unix":
        assert not (tmp_path / "admin.sock").exists()
