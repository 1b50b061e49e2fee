"""A small LAN of network namespaces for discovery tests and benchmarks.

One namespace holds the finder and a bridge; each simulated instrument gets
a namespace of its own, joined to the bridge by a veth pair. A broadcast or
multicast datagram the finder sends therefore really leaves one network
stack over a link and arrives at another, as it would between a PC and an
instrument on a bench LAN.

Needs root (ip netns), iproute2, and Linux bridges and veth pairs.
"""
import os
import re
import subprocess
import time

SUBNET = "10.77.0"
FINDER_ADDRESS = SUBNET + ".1"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def in_ns(ns, *args):
    ip("netns", "exec", ns, *args)


def sysctl(ns, key, value):
    in_ns(ns, "sysctl", "-q", "-w", f"{key}={value}")


class Lan:
    """The finder's namespace and one namespace per instrument.

    Instrument i (from 1) has address 10.77.0.(10+i). Every process started
    here is ended, and every namespace removed, when the context ends,
    however it ends.
    """

    def __init__(self, instruments):
        tag = f"bfw{os.getpid()}"
        self.finder = f"{tag}-f"
        self.instruments = [f"{tag}-i{i + 1}" for i in range(instruments)]
        self.processes = []

    @staticmethod
    def address(i):
        return f"{SUBNET}.{10 + i}"

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _build(self):
        for ns in [self.finder, *self.instruments]:
            ip("netns", "add", ns)
            in_ns(ns, "ip", "link", "set", "lo", "up")
            # Link-local IPv6 addresses are usable at once, without the
            # second of duplicate address detection.
            sysctl(ns, "net.ipv6.conf.default.accept_dad", "0")
            sysctl(ns, "net.ipv6.conf.all.accept_dad", "0")
        in_ns(self.finder, "ip", "link", "add", "br0", "type", "bridge")
        # Multicast reaches every port whether or not anyone joined.
        in_ns(self.finder, "ip", "link", "set", "br0", "type", "bridge", "mcast_snooping", "0")
        in_ns(self.finder, "ip", "addr", "add", FINDER_ADDRESS + "/24", "brd", "+", "dev", "br0")
        in_ns(self.finder, "ip", "link", "set", "br0", "up")
        for i, ns in enumerate(self.instruments, start=1):
            port = f"p{i}"
            ip("link", "add", port, "netns", self.finder, "type", "veth",
               "peer", "name", "eth0", "netns", ns)
            in_ns(self.finder, "ip", "link", "set", port, "master", "br0")
            in_ns(self.finder, "ip", "link", "set", port, "up")
            in_ns(ns, "ip", "addr", "add", self.address(i) + "/24", "brd", "+", "dev", "eth0")
            in_ns(ns, "ip", "link", "set", "eth0", "up")

    def start(self, ns, argv, log_path, ready=None, bound_s=15.0):
        """Starts argv in namespace ns, its output to log_path; waits, when
        `ready` is a pattern, until the output shows it."""
        log = open(log_path, "wb")
        process = subprocess.Popen(["ip", "netns", "exec", ns, *argv],
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        if ready:
            until = time.monotonic() + bound_s
            while not re.search(ready, read(log_path)):
                if process.poll() is not None or time.monotonic() > until:
                    raise RuntimeError(f"{argv[0]} did not start:\n{read(log_path)}")
                time.sleep(0.05)
        return process

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for ns in [self.finder, *self.instruments]:
            # Daemons a test forked there (a responder, say) go too.
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in pids.stdout.split():
                subprocess.run(["kill", "-9", pid], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        return False


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")
