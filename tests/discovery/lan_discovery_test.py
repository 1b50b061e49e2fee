#!/usr/bin/env python3
"""Instruments found across a real link, by every client we have and two
we did not write.

Three simulated instruments, each in a network namespace of its own and
each announcing different services by mDNS, sit on a bridge with the finder:

  10.77.0.11  raw socket 5025 and VXI-11   (_scpi-raw, _vxi-11, _lxi;
                                            also answers broadcast GETPORT)
  10.77.0.12  raw socket 5025 and HiSLIP on 4881 (_scpi-raw, _hislip)
  10.77.0.13  raw socket 5025                     (_scpi-raw)

From the finder's namespace, viFindRsrc (through a C program, through
pyvisa over our library, and through benchfw-probe list) must name each of
their resources exactly once, within the call's bound; the VXI-11 instrument
is found both by broadcast and by mDNS and still listed once. An expression
that cannot match a TCPIP name must send nothing. lxi-tools checks the
simulator's side: `lxi discover` (broadcast) and `lxi discover -m` (mDNS,
through an avahi daemon in the finder's namespace) list it.

  lan_discovery_test.py --sim SIM --finder FIND_NAMES [--library LIBVISA.so]
                        [--probe BENCHFW_PROBE] [--median N]

--median N only measures: viFindRsrc("TCPIP?*") N times, printing each
time and the median (the benchmark).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lan import Lan, read  # noqa: E402

EXPECTED = sorted([
    "TCPIP0::10.77.0.11::5025::SOCKET",
    "TCPIP0::10.77.0.11::inst0::INSTR",
    "TCPIP0::10.77.0.12::5025::SOCKET",
    "TCPIP0::10.77.0.12::hislip0,4881::INSTR",
    "TCPIP0::10.77.0.13::5025::SOCKET",
])
# The call listens for about one second; a busy machine or a sanitizer
# build may add to that, but never another whole listening period.
BOUND_S = 2.5

INSTRUMENTS = [
    ["--vxi11", "--mdns", "bench-a"],
    ["--hislip", "--hislip-port", "4881", "--mdns", "bench-b"],
    ["--mdns", "bench-c"],
]

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=br0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
"""

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f"\n{detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)


def run_in(lan, argv, bound_s=60):
    started = time.monotonic()
    result = subprocess.run(["ip", "netns", "exec", lan.finder, *argv], capture_output=True,
                            text=True, errors="replace", timeout=bound_s)
    return result, time.monotonic() - started


def find_names(lan, finder, expr):
    result, took = run_in(lan, [finder, expr])
    return result.stdout.split(), took, result


def start_instruments(lan, sim, scratch):
    logs = []
    for i, extra in enumerate(INSTRUMENTS, start=1):
        log = os.path.join(scratch, f"instrument{i}.log")
        out = os.path.join(scratch, f"instrument{i}.out")
        lan.start(lan.instruments[i - 1],
                  [sim, "--listen", lan.address(i), "--port", "5025", "--log", log, *extra],
                  out, ready=r"listening on")
        logs.append(log)
    return logs


def mdns_lines(logs):
    return sum(len(re.findall(r"mdns", read(log), re.IGNORECASE)) for log in logs
               if os.path.exists(log))


def check_c(lan, finder, logs):
    names, took, result = find_names(lan, finder, "TCPIP?*")
    check(sorted(names) == EXPECTED, "viFindRsrc names each resource once",
          f"found: {names}\nexpected: {EXPECTED}\n{result.stderr}")
    check(took < BOUND_S, f"viFindRsrc returned within {BOUND_S} s ({took:.2f} s)")
    before = mdns_lines(logs)
    names, took, result = find_names(lan, finder, "ASRL?*")
    # The instruments log each query they answer: the search above shows
    # up there, this one must not.
    check(before > 0 and not any(n.startswith("TCPIP") for n in names)
          and mdns_lines(logs) == before,
          "an expression that cannot match TCPIP sends no query", result.stderr)


def check_pyvisa(lan, library):
    script = ("import json, sys, pyvisa\n"
              "rm = pyvisa.ResourceManager(sys.argv[1])\n"
              "print(json.dumps(list(rm.list_resources('TCPIP?*'))))\n")
    result, _ = run_in(lan, ["/usr/bin/python3", "-c", script, library])
    try:
        names = json.loads(result.stdout)
    except ValueError:
        names = None
    check(names is not None and sorted(names) == EXPECTED,
          "pyvisa through our library lists the same names",
          f"{result.stdout}\n{result.stderr}")


def check_probe(lan, probe):
    result, took = run_in(lan, [probe, "list", "--json", "TCPIP?*"])
    try:
        listed = json.loads(result.stdout)
        names = sorted(entry["resource"] for entry in listed["resources"])
    except (ValueError, KeyError, TypeError):
        names = None
    check(names == EXPECTED, "benchfw-probe list names them", f"{result.stdout}\n{result.stderr}")


def check_lxi_broadcast(lan):
    result, _ = run_in(lan, ["lxi", "discover", "-t", "2"])
    check("10.77.0.11" in result.stdout, "lxi discover (broadcast) finds the VXI-11 instrument",
          result.stdout + result.stderr)


def check_lxi_mdns(lan, scratch):
    conf = os.path.join(scratch, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write(AVAHI_CONF)
    # avahi talks to its clients over the system bus: both get a private
    # /run in this mount namespace, so nothing of the host's is touched.
    script = f"""
mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon || exit 1
dbus-daemon --system --fork || exit 1
avahi-daemon -f {conf} --no-drop-root --no-chroot --no-rlimits -D || exit 1
for i in $(seq 100); do avahi-daemon -c && break; sleep 0.1; done
lxi discover -m -t 3; rc=$?
avahi-daemon -k; kill "$(cat /run/dbus/pid)"
exit $rc
"""
    result, _ = run_in(lan, ["unshare", "--mount", "sh", "-c", script])
    out = result.stdout + result.stderr
    check(all(lan.address(i) in out for i in (1, 2, 3)),
          "lxi discover -m (mDNS) finds all three instruments", out)


def measure(lan, finder, runs):
    times = []
    for _ in range(runs):
        names, took, _ = find_names(lan, finder, "TCPIP?*")
        times.append(took)
        print(f"{took * 1000:.0f} ms, {len(names)} names")
    print(f"median of {runs}: {statistics.median(times) * 1000:.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--finder", required=True)
    parser.add_argument("--library")
    parser.add_argument("--probe")
    parser.add_argument("--median", type=int)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="lan-discovery-")
    try:
        with Lan(len(INSTRUMENTS)) as lan:
            logs = start_instruments(lan, args.sim, scratch)
            if args.median:
                measure(lan, args.finder, args.median)
                return 0
            check_c(lan, args.finder, logs)
            if args.library:
                check_pyvisa(lan, args.library)
            if args.probe:
                check_probe(lan, args.probe)
            check_lxi_broadcast(lan)
            check_lxi_mdns(lan, scratch)
            for i, process in enumerate(lan.processes, start=1):
                check(process.poll() is None, f"instrument {i} still runs")
    finally:
        if failures:
            for name in sorted(os.listdir(scratch)):
                print(f"--- {name}\n{read(os.path.join(scratch, name))[-3000:]}")
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
