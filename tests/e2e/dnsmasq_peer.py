"""dnsmasq as a DNS server on a loopback port for the tests: records from
its command line, the queries it logged, and restarts on the same port with
other records."""
import subprocess

from conftest import free_port, port_open, wait_for


class Dnsmasq:
    def __init__(self, folder, records, port=None):
        self.folder = folder
        self.port = port or free_port()
        self.log_path = folder / "dnsmasq.log"
        self.log = open(self.log_path, "a")
        self.proc = None
        self.start(records)

    def start(self, records):
        args = ["dnsmasq", "--no-daemon", f"--port={self.port}", "--listen-address=127.0.0.1", "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--conf-file=/dev/null", f"--pid-file={self.folder / 'dnsmasq.pid'}",
                "--log-queries", "--log-facility=-", "--user=root", "--local-ttl=1", *records]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        assert wait_for(lambda: self.proc.poll() is not None or port_open(self.port)), "dnsmasq did not start"
        assert self.proc.poll() is None, self.log_path.read_text()

    def restart(self, records):
        """The same port with other records (and an empty cache)."""
        self.terminate()
        self.start(records)

    def queries(self):
        """(type, name) of the queries dnsmasq logged, e.g. ("A", "up.test")."""
        out = []
        for line in self.log_path.read_text().splitlines():
            parts = line.split()
            for i, word in enumerate(parts):
                if word.startswith("query[") and i + 1 < len(parts):
                    out.append((word[len("query["):-1], parts[i + 1]))
        return out

    def terminate(self):
        self.proc.terminate()
        self.proc.wait(10)

    def stop(self):
        self.terminate()
        self.log.close()
