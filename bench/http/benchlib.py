"""Helpers shared by the load benchmarks of this folder: CPU sets, ports,
the peers' tools, the load generators (wrk, h2load), CPU and memory
accounting of a server's process tree, counting a process's connections to
a port, and starting and stopping pinned servers."""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESPONDER_SRC = "/work/shared/probe/responder.c"
LAT_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


class Skip(Exception):
    """A row or a server that cannot be measured; its text is printed."""


# ---- helpers -------------------------------------------------------------

def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        else:
            cpus.add(int(part))
    if not cpus:
        raise ValueError("empty CPU list: %r" % text)
    return cpus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise Skip("exited with status %s before listening on %d" % (proc.returncode, port))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise Skip("did not start listening on %d" % port)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 200000) if hard != resource.RLIM_INFINITY else 200000
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))


def find_tool(name):
    return shutil.which(name) or next((p for p in ("/usr/sbin/" + name, "/sbin/" + name) if os.path.exists(p)), None)


# The CPUs this process may use before a bench pins itself to its clients'.
MACHINE_CPUS = os.sched_getaffinity(0)


def build_ferni(build_dir):
    """A profile-guided Release ferni, built (and trained when the sources
    changed) in build_dir by scripts/build-pgo. The build and its training
    get every CPU, even when the calling bench has pinned itself already."""
    print("building ferni (Release, profile-guided) in %s ..." % build_dir, file=sys.stderr)
    out = subprocess.check_output([os.path.join(ROOT, "scripts", "build-pgo")],
                                  env=dict(os.environ, FERNI_PGO_BUILD_DIR=build_dir),
                                  preexec_fn=lambda: os.sched_setaffinity(0, MACHINE_CPUS))
    return out.decode().strip().splitlines()[-1]


def add_servers_arg(ap, names):
    ap.add_argument("--servers", default=",".join(names),
                    help="comma-separated servers to start (%s); the others are left out" % ",".join(names))


def chosen_servers(args, names):
    want = set(args.servers.split(","))
    if want - set(names):
        sys.exit("unknown servers: %s (known: %s)" % (",".join(sorted(want - set(names))), ",".join(names)))
    return want


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, ()))
    return out


def process_tree_cpu(pid):
    """User and system CPU seconds used so far by pid (all its threads) and
    its child processes."""
    tick = os.sysconf("SC_CLK_TCK")
    user = system = 0.0
    for p in descendants(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11]) / tick
            system += int(fields[12]) / tick
        except (OSError, IndexError):
            pass
    return user, system


def process_tree_rss(pid):
    """Resident memory in bytes of pid and every process below it."""
    total = 0
    for p in descendants(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except (OSError, ValueError):
            pass
    return total


def sent_bytes_to(port, pids):
    """Bytes sent so far on each ESTABLISHED TCP connection from any of pids
    to the local port, by the connection's local address."""
    out = subprocess.run(["ss", "-Htnpi", "state", "established", "dport", "=", ":%d" % port],
                         capture_output=True, text=True).stdout
    want, sent, conn = set(pids), {}, None
    for line in out.splitlines():
        if not line.startswith(("\t", " ")):  # a connection's first line; its details follow
            fields = line.split()
            mine = any(int(p) in want for p in re.findall(r"pid=(\d+)", line))
            conn = fields[2] if mine and len(fields) > 2 else None
            if conn:
                sent[conn] = 0
        elif conn:
            m = re.search(r"bytes_sent:(\d+)", line)
            if m:
                sent[conn] = int(m.group(1))
    return sent


def make_cert(tmp):
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    subprocess.check_call(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for path in (key, cert):
        os.chmod(path, 0o644)  # the peers' workers run as another user
    return cert, key


# ---- load generators -----------------------------------------------------

def header_args(headers):
    out = []
    for h in headers:
        out += ["-H", h]
    return out


def run_wrk(cpus, url, threads, connections, duration, headers=(), script=None):
    cmd = ["taskset", "-c", cpus, "wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % duration,
           "--latency"] + header_args(headers) + (["-s", script] if script else []) + [url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise Skip("wrk failed: %s" % out.strip().replace("\n", " | ")[:300])
    rps = float(m.group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * LAT_UNITS[m.group(2)] if m else float("nan")
    errors = "; ".join(e.strip() for e in re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: [^\n]*", out))
    return {"rps": rps, "requests": requests, "lat": (p99,), "errors": errors}


def run_h2load(cpus, url, threads, clients, streams, duration, headers=()):
    cmd = ["taskset", "-c", cpus, "h2load", "-t", str(threads), "-c", str(clients), "-m", str(streams),
           "-D", str(duration)] + header_args(headers) + [url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60).stdout
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    if not m:
        raise Skip("h2load failed: %s" % out.strip().replace("\n", " | ")[-300:])
    rps = float(m.group(1))
    req = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    m = re.search(r"^time for request:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", out, re.M)
    lat = (float(m.group(5)) * LAT_UNITS[m.group(6)], float(m.group(3)) * LAT_UNITS[m.group(4)]) if m else \
        (float("nan"), float("nan"))
    errors = []
    if req.group(2) != "0" or req.group(3) != "0":
        errors.append("%s failed, %s errored" % (req.group(2), req.group(3)))
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if codes and any(codes.group(i) != "0" for i in (2, 3, 4)):
        errors.append(codes.group(0))
    # The threads' lines may interleave: one h2 line is enough.
    protocols = re.findall(r"Application protocol: (\S+)", out)
    if protocols and not any(p.startswith("h2") for p in protocols):
        errors.append("not HTTP/2: " + protocols[0])
    return {"rps": rps, "requests": int(req.group(1)), "lat": lat, "errors": "; ".join(errors)}


# ---- servers -------------------------------------------------------------

class Server:
    def __init__(self, name, stop_signal=signal.SIGTERM):
        self.name = name
        self.proc = None
        self.stop_signal = stop_signal
        self.urls = {}       # row key -> URL
        self.skipped = {}    # row key -> reason
        self.note = ""
        self.logs = []       # access log files, for the bytes-per-request check

    @property
    def pid(self):
        return self.proc.pid


def spawn(cmd, cpus, out_path, env=None, cwd=None):
    with open(out_path, "w") as out:
        return subprocess.Popen(["taskset", "-c", cpus] + cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env, cwd=cwd, start_new_session=True)


def stop(proc, sig=signal.SIGTERM):
    """Stops a server started here (its own process group) and waits."""
    if proc is None:
        return
    try:
        if proc.poll() is None:
            os.killpg(proc.pid, sig)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        else:
            os.killpg(proc.pid, signal.SIGKILL)  # children left behind, if any
    except ProcessLookupError:
        pass


def await_ports(srv, ports):
    """Waits until srv listens on every port; stops it when it does not."""
    try:
        for p in ports:
            wait_port(p, srv.proc)
    except Skip:
        stop(srv.proc, srv.stop_signal)
        raise


def last_error(text):
    msg = ""
    for line in text.splitlines():
        if line.startswith("{"):
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("level") in ("error", "fatal"):
                msg = entry.get("msg", "") + (": " + entry["error"] if "error" in entry else "")
        elif line.strip() and not msg:
            msg = line.strip()
    return msg or text.strip()[-300:]


def ferni_env(tmp):
    """An environment for a ferni started by a benchmark: its own home."""
    home = os.path.join(tmp, "ferni-home")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "FERNI_ADMIN")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
    return env


def launch_ferni(exe, tmp, cpus, config):
    """Runs ferni pinned to cpus on a JSON configuration until it says it
    serves; returns (process, its log so far) or raises Skip with its error."""
    conf = os.path.join(tmp, "ferni.json")
    with open(conf, "w") as f:
        json.dump(config, f)
    err = os.path.join(tmp, "ferni.err")
    proc = spawn([exe, "run", "--config", conf], cpus, err, env=ferni_env(tmp), cwd=tmp)
    end = time.time() + 15
    while time.time() < end and proc.poll() is None and "serving initial configuration" not in open(err).read():
        time.sleep(0.05)
    text = open(err).read()
    if proc.poll() is None and "serving initial configuration" in text:
        return proc, text
    stop(proc)
    raise Skip(last_error(text))


def processors_note(text, ncpus):
    """What ferni's log says of the event loops it sized, with a warning
    when that is not one per server CPU."""
    m = re.search(r"processors: using (\d+)", text)
    used = int(m.group(1)) if m else None
    note = "processors: using %s" % used if used is not None else "no 'processors: using' line in its log"
    if used != ncpus:
        note += "  WARNING: expected %d" % ncpus
    return note


def compile_c(tmp, src, name, *libs):
    """Builds one C source into tmp/name; the executable's path."""
    exe = os.path.join(tmp, name)
    r = subprocess.run(["gcc", "-O2", "-o", exe, src] + list(libs), capture_output=True, text=True)
    if r.returncode != 0:
        raise Skip("compiling %s failed: %s" % (src, r.stderr.strip()[:300]))
    return exe


def start_responder(tmp, cpus, ncpus, mode):
    exe = compile_c(tmp, RESPONDER_SRC, "responder", "-luring", "-lpthread")
    port = free_port()
    proc = spawn([exe, str(port), mode[0], str(ncpus)], cpus, os.path.join(tmp, "responder.out"))
    try:
        wait_port(port, proc)
    except Skip:
        stop(proc, signal.SIGKILL)
        raise
    return proc, "http://127.0.0.1:%d/" % port


def host_cpu_times():
    """The host's CPU time so far: (all, stolen) in clock ticks, from the
    first line of /proc/stat. A hypervisor that takes CPU from this machine
    counts it as stolen; runs during which much was stolen are noisy."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    return sum(fields), fields[7]


def stolen_share(before, after):
    total = after[0] - before[0]
    return (after[1] - before[1]) / total if total > 0 else 0.0


def paired_ratios(mine, theirs):
    """Per round, mine over the best of theirs (rounds run side by side, so a
    host that slows down between rounds weighs on both): the median and the
    range. mine is a list of requests/s, theirs a list of such lists."""
    ratios = []
    for i, m in enumerate(mine):
        peers = [t[i] for t in theirs if i < len(t) and t[i] > 0]
        if peers:
            ratios.append(m / max(peers))
    if not ratios:
        return None
    ratios.sort()
    return ratios[(len(ratios) - 1) // 2], ratios[0], ratios[-1]


def round_order(names, rnd):
    """The servers in the order round rnd runs them: each round starts one
    further along, so that no server always runs first in a row (straight
    after the last row's load) or always straight after the same rival."""
    names = list(names)
    if not names:
        return names
    k = rnd % len(names)
    return names[k:] + names[:k]


def pick(results):
    """The median run by requests/s (lower middle for an even count) and the
    spread of the rounds."""
    ok = sorted(results, key=lambda r: r["rps"])
    mid = ok[(len(ok) - 1) // 2]
    spread = (ok[-1]["rps"] - ok[0]["rps"]) / mid["rps"] if mid["rps"] > 0 else 0.0
    return mid, spread


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
