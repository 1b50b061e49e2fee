#!/usr/bin/python3
"""*IDN? round trips per second through pyvisa, over our library and over
pyvisa-py, against one benchfw-sim, in one run (run in a private network
namespace: the VXI-11 portmapper takes port 111).

    pyvisa_bench.py BENCHFW_SIM LIBRARY QUERIES RUNS

Prints one line per backend and resource:
    pyvisa <backend> <resource> <queries per second, median of RUNS>
"""
import re
import statistics
import subprocess
import sys
import time

import pyvisa


def start_sim(sim):
    proc = subprocess.Popen([sim, "--port", "0", "--vxi11", "--restart-time", "0"],
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 20
    port, vxi11 = None, False
    while time.monotonic() < deadline and not (port and vxi11):
        line = proc.stderr.readline()
        m = re.search(r"listening on .*:(\d+)", line)
        port = port or (m and m.group(1))
        vxi11 = vxi11 or "VXI-11 on" in line
    if not (port and vxi11):
        proc.kill()
        sys.exit("benchfw-sim did not start")
    return proc, int(port)


def rate(inst, queries):
    for _ in range(20):
        inst.query("*IDN?")
    start = time.perf_counter()
    for _ in range(queries):
        inst.query("*IDN?")
    return queries / (time.perf_counter() - start)


def main():
    sim, library, queries, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    proc, port = start_sim(sim)
    try:
        backends = {"benchfw_visa": pyvisa.ResourceManager(library), "pyvisa-py": pyvisa.ResourceManager("@py")}
        resources = {"SOCKET": f"TCPIP0::127.0.0.1::{port}::SOCKET", "VXI-11": "TCPIP0::127.0.0.1::inst0::INSTR"}
        samples = {}
        for _ in range(runs):
            # Alternating, so that a slow stretch of the machine costs both alike.
            for kind, resource in resources.items():
                for name, rm in backends.items():
                    inst = rm.open_resource(resource)
                    inst.timeout = 5000
                    inst.read_termination = "\n"
                    samples.setdefault((name, kind), []).append(rate(inst, queries))
                    inst.close()
        for (name, kind), values in samples.items():
            print(f"pyvisa {name} {kind} {statistics.median(values):.0f}")
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
