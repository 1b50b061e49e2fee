#!/usr/bin/env python3
"""Many instruments on many controllers through the Ansible role.

  bench/ansible_fleet.py BUILD_DIR [--hosts 3] [--per-host 4] [--parallel 4] [--runs 3] [--poll 2]

Starts HOSTS x PER_HOST benchfw-sim instruments (--restart-time 0), each
controller's on loopback addresses of its own, and runs the role
benchfw.fleet.update_fleet (tests/ansible/site.yml) on HOSTS controllers of
an inventory that are all this machine (ansible_connection=local). Prints,
per run, the play's wall time against the longest single update in the same
run (benchfw's own run time, as the module measured it), and the play's
overhead beyond it. Needs a rehearsal build (BUILD_DIR) and ansible-core.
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

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_sim(build, work, name, address):
    err_path = os.path.join(work, name + ".err")
    err = open(err_path, "w")
    proc = subprocess.Popen(
        [os.path.join(build, "benchfw-sim"), "--port", "0", "--listen", address, "--restart-time", "0"],
        stderr=err, stdin=subprocess.DEVNULL)
    for _ in range(100):
        with open(err_path) as f:
            m = re.search(r"listening on [0-9.]+:(\d+),", f.read())
        if m:
            return proc, "TCPIP0::%s::%s::SOCKET" % (address, m.group(1))
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("benchfw-sim on %s did not listen" % address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--hosts", type=int, default=3)
    ap.add_argument("--per-host", type=int, default=4)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--poll", type=int, default=2, help="benchfw_fleet_poll, seconds")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="ansible-fleet-")
    os.makedirs(os.path.join(work, "collections", "ansible_collections", "benchfw"))
    os.symlink(os.path.join(SOURCE, "contrib", "ansible"),
               os.path.join(work, "collections", "ansible_collections", "benchfw", "fleet"))
    sims = []
    try:
        hosts = {}
        for h in range(args.hosts):
            resources = []
            for i in range(args.per_host):
                proc, resource = start_sim(build, work, "h%d_%d" % (h, i), "127.0.%d.%d" % (20 + h, 1 + i))
                sims.append(proc)
                resources.append(resource)
            hosts["station_%d" % h] = {
                "ansible_connection": "local",
                "ansible_python_interpreter": sys.executable,
                "benchfw_fleet_install": False,
                "benchfw_fleet_parallel": args.parallel,
                "benchfw_fleet_poll": args.poll,
                "benchfw_fleet_instruments": resources,
            }
        inventory = os.path.join(work, "inventory.yml")
        with open(inventory, "w") as f:
            json.dump({"all": {"hosts": hosts}}, f)
        env = dict(os.environ,
                   ANSIBLE_COLLECTIONS_PATH=os.path.join(work, "collections"),
                   ANSIBLE_HOME=os.path.join(work, "home"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
                   ANSIBLE_RETRY_FILES_ENABLED="0",
                   ANSIBLE_FORKS=str(max(5, args.hosts)),
                   PATH=build + os.pathsep + os.environ["PATH"])
        rows = []
        for run in range(args.runs):
            report = os.path.join(work, "report%d" % run)
            started = time.monotonic()
            out = subprocess.run(
                ["ansible-playbook", "-i", inventory, os.path.join(SOURCE, "tests", "ansible", "site.yml"),
                 "-e", "benchfw_fleet_report_dir=" + report],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, check=False)
            wall = time.monotonic() - started
            if out.returncode != 0:
                sys.stderr.write(out.stdout.decode(errors="replace")[-4000:])
                raise SystemExit("run %d: ansible-playbook exited %d" % (run, out.returncode))
            durations = []
            for name in hosts:
                with open(os.path.join(report, name + ".json")) as f:
                    for item in json.load(f)["instruments"]:
                        if item["outcome"] != "updated":
                            raise SystemExit("run %d: %s: %s" % (run, item["resource"], item["msg"]))
                        durations.append(float(item["duration"]))
            longest = max(durations)
            rows.append((wall, statistics.median(durations), longest, sum(durations)))
            print("run %d: %d updates on %d controllers, %d at once: play %.2f s; one update: median %.2f s, "
                  "longest %.2f s; play / longest update %.3f; overhead %.2f s; updates one after another "
                  "would take %.1f s" % (run + 1, len(durations), args.hosts, args.parallel, wall,
                                         statistics.median(durations), longest, wall / longest,
                                         wall - longest, sum(durations)))
        wall = statistics.median(r[0] for r in rows)
        longest = statistics.median(r[2] for r in rows)
        print("median of %d runs: play %.2f s, longest update %.2f s, ratio %.3f, overhead %.2f s" %
              (len(rows), wall, longest, wall / longest, wall - longest))
    finally:
        for proc in sims:
            proc.terminate()
        for proc in sims:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
