#!/usr/bin/env python3
"""Runs every benchmark and prints one table.

    bench/bench.py BUILD_DIR [--runs N] [--markdown FILE] [--slow-serial] [--only serial|pyvisa|size|link]

Each figure is a median over several runs; each speed is also a ratio
against a baseline measured in the same run, so that noise between machines
cancels. Targets are printed beside the figures they apply to.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXED_WAITS_S = 15.0  # the updater's waits after its two restart commands
MAIN_IMAGE = 3740624
SUB_IMAGE = 1032640

rows = []  # (group, what, figure, ratio, target, met)


def row(group, what, figure, ratio="", target="", met=None):
    rows.append((group, what, figure, ratio, target, "" if met is None else ("yes" if met else "NO")))


def start_named_sim(build, extra, named, what):
    """A simulator with `extra` flags; (process, the first group of the
    `named` pattern in its standard error)."""
    proc = subprocess.Popen([os.path.join(build, "benchfw-sim"), "--port", "0", "--restart-time", "0", *extra],
                            stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        m = re.search(named, line)
        if m:
            return proc, m.group(1)
        if not line and proc.poll() is not None:
            break
    proc.kill()
    sys.exit(f"benchfw-sim did not {what}")


def start_sim(build, extra=()):
    proc, port = start_named_sim(build, extra, r"listening on .*:(\d+)", "start listening")
    return proc, int(port)


def stop_sim(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def watch_peak_rss(pid, result):
    """Keeps the process's own high-water mark (VmHWM, KiB) until it exits.

    rusage's ru_maxrss would also count the memory of the forking Python
    process before exec, so the kernel's per-image figure is read instead."""
    while True:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        result[pid] = int(line.split()[1])
        except OSError:
            return
        time.sleep(0.02)


def run_updates(build, count):
    """Runs `count` updates at once, each against its own simulator.

    Returns (wall seconds of the batch, list of (cpu seconds, peak RSS KiB))."""
    sims = [start_sim(build) for _ in range(count)]
    try:
        start = time.monotonic()
        procs = [subprocess.Popen([os.path.join(build, "benchfw"), f"TCPIP0::127.0.0.1::{port}::SOCKET"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _, port in sims]
        peaks = {}
        watchers = [threading.Thread(target=watch_peak_rss, args=(p.pid, peaks)) for p in procs]
        for w in watchers:
            w.start()
        usage = []
        for p in procs:
            # The zombie stays readable in /proc until it is reaped here.
            _, status, ru = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            if p.returncode != 0:
                sys.exit(f"benchfw exited with {p.returncode}")
            usage.append((ru.ru_utime + ru.ru_stime, peaks.get(p.pid, 0)))
        for w in watchers:
            w.join()
        wall = time.monotonic() - start
    finally:
        for proc, _ in sims:
            stop_sim(proc)
    return wall, usage


def bench_transfer(build, runs):
    # Sender and peer share one core, so each figure is the CPU cost of the
    # path rather than luck in how the scheduler spreads two threads over
    # two cores; each run is itself a median of 101 transfers.
    # The VXI-11 peers' portmappers take port 111: a private network namespace.
    # HiSLIP against a peer of its own, and a query's round trip over each
    # transport to one benchfw-sim against a plain socket to its raw port.
    samples, trips = {}, {}
    netns = os.path.join(SOURCE, "tests", "netns", "run_in_netns.sh")
    for _ in range(runs):
        out = subprocess.run(["taskset", "-c", "0", netns, os.path.join(build, "transfer_bench"), "101"],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"transfer\s+(.+?)\s+([\d.]+) ms\s+([\d.]+) MB/s\s+ratio ([\d.]+)", line)
            if m:
                samples.setdefault(m.group(1), []).append((float(m.group(2)), float(m.group(3)),
                                                           float(m.group(4))))
            m = re.match(r"roundtrip\s+(.+?)\s+([\d.]+) us\s+ratio ([\d.]+)", line)
            if m:
                trips.setdefault(m.group(1), []).append((float(m.group(2)), float(m.group(3))))
    targets = {"VISA raw socket": 0.90, "VXI-11 maxRecvSize 1048576": 0.80,
               "HiSLIP maxMessage 1048576": 0.90}
    for path, values in samples.items():
        ms = statistics.median(v[0] for v in values)
        mbps = statistics.median(v[1] for v in values)
        ratio = statistics.median(v[2] for v in values)
        target = targets.get(path)
        row("transfer", f"main image, {path}", f"{ms:.2f} ms, {mbps:.0f} MB/s", f"{ratio:.2f} of plain socket",
            f">= {target:.2f}" if target else ("baseline" if path.startswith("plain") else ""),
            (ratio >= target) if target else None)
    for path, values in trips.items():
        us = statistics.median(v[0] for v in values)
        ratio = statistics.median(v[1] for v in values)
        row("round trip", f"*IDN? write and read, {path}", f"{us:.1f} us", f"{ratio:.2f} of plain socket",
            "baseline" if path.startswith("plain") else "", None)


def bench_update(build, runs):
    walls, cpus, rss = [], [], []
    for _ in range(runs):
        wall, usage = run_updates(build, 1)
        walls.append(wall)
        cpus.append(usage[0][0])
        rss.append(usage[0][1])
    beyond = statistics.median(walls) - FIXED_WAITS_S
    row("update", "wall time beyond the 15 s of fixed waits", f"{beyond * 1000:.0f} ms",
        f"{statistics.median(walls) / FIXED_WAITS_S:.3f} of the fixed waits", "<= 300 ms", beyond <= 0.3)
    cpu = statistics.median(cpus)
    row("update", "CPU time of benchfw (user + system)", f"{cpu * 1000:.1f} ms", "", "<= 50 ms", cpu <= 0.05)
    peak = statistics.median(rss)
    images_kib = (MAIN_IMAGE + SUB_IMAGE) / 1024
    row("update", "peak resident memory of benchfw", f"{peak / 1024:.1f} MiB",
        f"{peak / images_kib:.2f} of the two images", f"<= {(images_kib + 4096) / 1024:.1f} MiB",
        peak <= images_kib + 4096)
    return statistics.median(walls)


def bench_many(build, runs, one_wall):
    for count in (8, 32):
        walls = [run_updates(build, count)[0] for _ in range(runs)]
        ratio = statistics.median(walls) / one_wall
        target = "<= 1.20" if count == 32 else ""
        row("many", f"{count} updates at once", f"{statistics.median(walls):.2f} s",
            f"{ratio:.3f} of one update", target, ratio <= 1.2 if count == 32 else None)


def start_serial_sim(build, baud):
    """A simulator whose serial line runs at `baud`; (process, resource)."""
    proc, path = start_named_sim(build, ["--serial", "--baud", str(baud)],
                                 r"serial line (/dev/pts/\d+) ", "name its serial line")
    return proc, f"ASRL{path}::INSTR"


def bench_serial(build, bauds):
    # One run per speed: the simulated line sets the pace, not the machine.
    # The images are nearly every byte on the line; at 10 bits a byte
    # (start, 8 data, stop) they take their count x 10 / baud seconds.
    for baud in bauds:
        proc, resource = start_serial_sim(build, baud)
        try:
            start = time.monotonic()
            done = subprocess.run([os.path.join(build, "benchfw"), resource],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.monotonic() - start
        finally:
            stop_sim(proc)
        if done.returncode != 0:
            sys.exit(f"benchfw over the serial line at {baud} baud exited with {done.returncode}")
        limit = (MAIN_IMAGE + SUB_IMAGE) * 10 / baud + FIXED_WAITS_S
        row("serial", f"whole update, {baud} baud (limit {limit:.1f} s)", f"{wall:.1f} s",
            f"{wall / limit:.3f} of the line limit", "<= 1.02", wall / limit <= 1.02)


def bench_pyvisa(build, runs):
    # pyvisa over our library (loaded by path, as any VISA library) against
    # pyvisa over its pure-Python backend, the same simulator, alternating.
    # Client and simulator share one core, as in the transfer rows: spread
    # over two, the figures jump with where the scheduler puts the threads.
    netns = os.path.join(SOURCE, "tests", "netns", "run_in_netns.sh")
    library = os.path.join(build, "visa", "libbenchfw_visa.so")
    out = subprocess.run(["taskset", "-c", "0", netns, "/usr/bin/python3", os.path.join(SOURCE, "bench", "pyvisa_bench.py"),
                          os.path.join(build, "benchfw-sim"), library, "2000", str(runs)],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for line in out.splitlines():
        m = re.match(r"pyvisa (\S+) (\S+) (\d+)", line)
        if m:
            rates[(m.group(1), m.group(2))] = int(m.group(3))
    for kind in ("SOCKET", "VXI-11"):
        theirs, ours = rates[("pyvisa-py", kind)], rates[("benchfw_visa", kind)]
        row("pyvisa", f"*IDN? round trips, {kind}, pyvisa-py", f"{theirs} /s", "1.00", "baseline")
        row("pyvisa", f"*IDN? round trips, {kind}, our library", f"{ours} /s",
            f"{ours / theirs:.2f} of pyvisa-py", "> 1.00", ours > theirs)


def bench_build(source, runs):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cmake", "-S", source, "-B", tmp, *generator, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBENCHFW_BUILD_TESTS=OFF", "-DBENCHFW_PLACEHOLDER_IMAGES=ON"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", tmp, "--target", "benchfw"], check=True, capture_output=True)
        payload_dir = os.path.join(tmp, "src", "payload")
        embed, relink = [], []
        for _ in range(runs):
            # The payload from clean: generate both images, assemble, link.
            for f in os.listdir(payload_dir):
                if f.endswith(".bin"):
                    os.remove(os.path.join(payload_dir, f))
            start = time.monotonic()
            subprocess.run(["cmake", "--build", tmp, "--target", "benchfw"], check=True, capture_output=True)
            embed.append(time.monotonic() - start)
            # Baseline: relinking benchfw with nothing else to do.
            os.remove(os.path.join(tmp, "benchfw"))
            start = time.monotonic()
            subprocess.run(["cmake", "--build", tmp, "--target", "benchfw"], check=True, capture_output=True)
            relink.append(time.monotonic() - start)
        e, r = statistics.median(embed), statistics.median(relink)
        row("build", "payload from clean (generate, assemble, link)", f"{e:.2f} s", f"{e / r:.1f} x a bare relink",
            "<= about 2 s", e <= 2.5)
        size = os.path.getsize(os.path.join(tmp, "benchfw"))
        extra = size - MAIN_IMAGE - SUB_IMAGE
        row("build", "benchfw size beyond the two images", f"{extra / 1024:.0f} KiB",
            f"{size / (MAIN_IMAGE + SUB_IMAGE):.3f} of the images", "", None)


def bench_package(source):
    """What a release build weighs: the executable beyond its images, and the
    Debian package packed and installed. Built as the package test builds
    it, with the placeholder images given as image files (a release build
    in every other respect: the images' sizes are the real ones)."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    with tempfile.TemporaryDirectory() as tmp:
        images = os.path.join(tmp, "images")
        rehearsal = os.path.join(tmp, "rehearsal")
        subprocess.run(["cmake", "-S", source, "-B", rehearsal, *generator, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBENCHFW_BUILD_TESTS=OFF", "-DBENCHFW_PLACEHOLDER_IMAGES=ON"],
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", rehearsal, "--target", "benchfw_payload"],
                       check=True, capture_output=True)
        os.makedirs(images)
        for app in ("main", "sub"):
            shutil.copy(os.path.join(rehearsal, "src", "payload", f"{app}_placeholder.bin"),
                        os.path.join(images, f"{app}.bin"))
        build = os.path.join(tmp, "release")
        subprocess.run(["cmake", "-S", source, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                        "-DCMAKE_INSTALL_PREFIX=/usr", "-DBENCHFW_BUILD_TESTS=OFF",
                        "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON",
                        f"-DBENCHFW_MAIN_IMAGE={images}/main.bin", f"-DBENCHFW_SUB_IMAGE={images}/sub.bin"],
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2), "--target", "benchfw",
                        "benchfw-sim", "benchfw_visa", "benchfw_visa_shared"], check=True, capture_output=True)
        size = os.path.getsize(os.path.join(build, "benchfw"))
        images_size = MAIN_IMAGE + SUB_IMAGE
        row("size", "benchfw (release) beyond the two images", f"{(size - images_size) / 1024:.0f} KiB",
            f"{size / images_size:.3f} of the images", "", None)
        subprocess.run(["cpack", "-G", "DEB"], cwd=build, check=True, capture_output=True)
        deb = next(os.path.join(build, f) for f in os.listdir(build) if f.endswith(".deb"))
        unpacked = os.path.join(tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        installed = sum(os.lstat(os.path.join(d, f)).st_size
                        for d, _, files in os.walk(unpacked) for f in files)
        packaged = os.path.getsize(os.path.join(unpacked, "usr", "bin", "benchfw"))
        row("size", "benchfw as packaged (stripped) beyond the images",
            f"{(packaged - images_size) / 1024:.0f} KiB", f"{packaged / images_size:.3f} of the images", "", None)
        mib = 1024 * 1024
        row("size", "Debian package, packed", f"{os.path.getsize(deb) / mib:.2f} MiB",
            f"{os.path.getsize(deb) / images_size:.3f} of the images", "", None)
        row("size", "Debian package, installed (file sizes)", f"{installed / mib:.2f} MiB",
            f"{installed / images_size:.3f} of the images", "", None)


def table():
    head = ("group", "what", "median", "ratio", "target", "met")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--markdown")
    ap.add_argument("--slow-serial", action="store_true",
                    help="also update over a 115200-baud serial line (about 7 minutes)")
    ap.add_argument("--only", choices=["serial", "pyvisa", "size", "link"],
                    help="run only this group (link: the library's paths and whole updates, "
                         "what bench/compare.sh sets side by side)")
    args = ap.parse_args()
    bauds = ([115200] if args.slow_serial else []) + [921600]
    if args.only == "serial":
        bench_serial(args.build, bauds)
    elif args.only == "pyvisa":
        bench_pyvisa(args.build, args.runs)
    elif args.only == "size":
        bench_package(SOURCE)
    else:
        bench_transfer(args.build, args.runs)
        one = bench_update(args.build, args.runs)
        bench_many(args.build, max(3, args.runs // 2), one)
        if args.only != "link":
            bench_serial(args.build, bauds)
        bench_pyvisa(args.build, args.runs)
        if args.only != "link":
            bench_build(SOURCE, args.runs)
            bench_package(SOURCE)
    text = table()
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
