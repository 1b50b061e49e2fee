#!/usr/bin/env python3
"""fleet_test.py SOURCE_DIR BUILD_DIR WORK

The collection (contrib/ansible) run by ansible-playbook against an
inventory of three controllers (all this machine, ansible_connection=local),
each with simulated instruments of its own on addresses of its own, one of
them an instrument whose restart into the main application does not take.

The simulators' logs are the witness of what reached the instruments: each
phase reads only what its run added to them.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SOURCE, BUILD, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
EXPECTED = "MAIN 2.5.1"  # the placeholder main image's version, as *IDN? shows it
FAULTY = "--ignore-restart"
# What the probe sends; anything else in a log is the updater's dialogue.
READ_ONLY = {'"*IDN?"', '":DIAG:HW:HOST:FW:MAIN?"'}

# station -> simulators: (listen address, extra flags)
STATIONS = {
    "station_a": [("127.0.1.1", []), ("127.0.1.2", [])],
    "station_b": [("127.0.2.1", []), ("127.0.2.2", [])],
    "station_c": [("127.0.3.1", []), ("127.0.3.2", [FAULTY, "main"])],
}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


class Sim:
    def __init__(self, name, address, flags):
        self.log = os.path.join(WORK, name + ".log")
        err = open(os.path.join(WORK, name + ".err"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "benchfw-sim"), "--port", "0", "--listen", address,
             "--restart-time", "0", "--log", self.log] + flags,
            stderr=err, stdin=subprocess.DEVNULL)
        port = None
        for _ in range(100):
            err.seek(0)
            m = re.search(r"listening on [0-9.]+:(\d+),", err.read())
            if m:
                port = m.group(1)
                break
            time.sleep(0.05)
        if port is None:
            raise SystemExit("benchfw-sim on %s did not listen" % address)
        self.resource = "TCPIP0::%s::%s::SOCKET" % (address, port)
        self.faulty = FAULTY in flags
        self.mark()

    def mark(self):
        self.offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def since_mark(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            f.seek(self.offset)
            return f.read()

    def commands(self):
        return re.findall(r' <- (".*?")(?:<block|$)', self.since_mark(), re.M)


def run_play(name, playbook, *args):
    """Runs ansible-playbook; returns (exit status, its output, {host: recap counts})."""
    env = dict(os.environ,
               ANSIBLE_COLLECTIONS_PATH=os.path.join(WORK, "collections"),
               ANSIBLE_RETRY_FILES_ENABLED="1",
               ANSIBLE_RETRY_FILES_SAVE_PATH=WORK,
               ANSIBLE_LOCAL_TEMP=os.path.join(WORK, "tmp"),
               ANSIBLE_HOME=os.path.join(WORK, "ansible-home"),
               ANSIBLE_FORKS="3",
               ANSIBLE_NOCOLOR="1",
               ANSIBLE_DEPRECATION_WARNINGS="0",
               PATH=BUILD + os.pathsep + os.environ["PATH"])
    started = time.monotonic()
    out = subprocess.run(
        ["ansible-playbook", "-i", os.path.join(WORK, "inventory.yml"), playbook,
         "-e", "benchfw_fleet_report_dir=" + os.path.join(WORK, "report")] + list(args),
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=150, check=False)
    seconds = time.monotonic() - started
    text = out.stdout.decode(errors="replace")
    with open(os.path.join(WORK, name + ".out"), "w") as f:
        f.write(text)
    recap = {}
    for m in re.finditer(r"^(\S+)\s+: ((?:\w+=\d+\s*)+)$", text.split("PLAY RECAP")[-1], re.M):
        recap[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    print("%s: exit %d in %.1f s, recap %s" % (name, out.returncode, seconds, json.dumps(recap)))
    if not recap:
        sys.stderr.write(text[-3000:])
        raise SystemExit("%s: no play recap (see %s.out)" % (name, name))
    return out.returncode, text, recap


def report(station):
    with open(os.path.join(WORK, "report", station + ".json")) as f:
        return {i["resource"]: i for i in json.load(f)["instruments"]}


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "collections", "ansible_collections", "benchfw"))
    os.symlink(os.path.join(SOURCE, "contrib", "ansible"),
               os.path.join(WORK, "collections", "ansible_collections", "benchfw", "fleet"))
    here = os.path.dirname(os.path.abspath(__file__))
    site = os.path.join(here, "site.yml")

    sims = {}
    try:
        for station, specs in STATIONS.items():
            sims[station] = [Sim("%s_%d" % (station, n), a, f) for n, (a, f) in enumerate(specs)]
        # Instruments the module's own checks use: one that is killed at its
        # time-out, one whose expected identity never comes.
        lone = {"timeout": Sim("timeout", "127.0.4.1", []), "mismatch": Sim("mismatch", "127.0.4.2", [])}
        every = [s for group in sims.values() for s in group]

        inventory = {"all": {"hosts": {
            station: {"ansible_connection": "local",
                      "ansible_python_interpreter": sys.executable,
                      "benchfw_fleet_install": False,
                      "benchfw_fleet_instruments": [s.resource for s in group]}
            for station, group in sims.items()}}}
        with open(os.path.join(WORK, "inventory.yml"), "w") as f:
            json.dump(inventory, f, indent=1)  # JSON is YAML

        # The module alone: resources refused before anything is sent, the
        # time-out, an expected identity that never shows.
        rc, text, stats = run_play("module", os.path.join(here, "module_checks.yml"),
                           "-e", "timeout_resource=" + lone["timeout"].resource,
                           "-e", "mismatch_resource=" + lone["mismatch"].resource)
        check(rc == 0, "module checks: ansible-playbook exited %d (see module.out)" % rc)
        killed = subprocess.run(["pgrep", "-f", "benchfw " + lone["timeout"].resource],
                                stdout=subprocess.PIPE, check=False).stdout
        check(not killed, "benchfw is still running after the module's time-out")
        stored = lone["mismatch"].since_mark()
        check("stored main image" in stored, "the mismatch instrument was not updated")

        # Check mode: every instrument would be updated; only the probe's
        # two queries reach any of them.
        rc, text, stats = run_play("check", site, "--check")
        check(rc == 0, "check mode: exit %d" % rc)
        for host in STATIONS:
            check(stats[host]["failed"] == 0, "check mode: %s failed" % host)
        for sim in every:
            sent = set(sim.commands())
            check(sent and sent <= READ_ONLY, "check mode sent %s to %s" % (sent - READ_ONLY, sim.resource))
            sim.mark()
        for sim in every:
            check('"%s: ok: benchfw would update' % sim.resource in text,
                  "check mode: the summary does not say %s would be updated" % sim.resource)

        # The first run: every instrument gets both images; the faulty one
        # fails its host with benchfw's own message, and the others finish.
        rc, text, stats = run_play("first", site)
        check(rc == 2, "first run: exit %d, not 2 (a host failed)" % rc)
        for host in ("station_a", "station_b"):
            check(stats[host]["failed"] == 0 and stats[host]["changed"] > 0,
                  "first run: %s %s" % (host, stats[host]))
        check(stats["station_c"]["failed"] == 1, "first run: station_c %s" % stats["station_c"])
        for sim in every:
            log = sim.since_mark()
            check("stored sub image" in log and "stored main image" in log,
                  "first run: %s did not store both images" % sim.resource)
            sim.mark()
        for station, group in sims.items():
            rep = report(station)
            for sim in group:
                want = "failed" if sim.faulty else "updated"
                check(rep[sim.resource]["outcome"] == want,
                      "first run: %s is %s, not %s" % (sim.resource, rep[sim.resource]["outcome"], want))
        faulty = [s for s in sims["station_c"] if s.faulty][0]
        failed = re.findall(r"^fatal: \[(\S+)\]: FAILED! => .*", text, re.M)
        check(failed == ["station_c"], "first run: failed hosts %s" % failed)
        check(re.search(r"^fatal: \[station_c\]: FAILED! => \{[^\n]*%s: FAILED: benchfw exited 1: "
                        r"Sub app is running\.  Main app expected\." % re.escape(faulty.resource),
                        text, re.M),
              "first run: station_c's failure does not carry benchfw's message")

        # Again, with the identity the carried firmware shows: the updated
        # instruments are left alone (only the probe's queries); the faulty
        # one, still in the sub application, is tried and fails again.
        rc, text, stats = run_play("again", site, "-e", json.dumps({"benchfw_fleet_expected_identity": EXPECTED}))
        for host in ("station_a", "station_b"):
            check(stats[host]["failed"] == 0 and stats[host]["changed"] == 0,
                  "second run: %s %s" % (host, stats[host]))
        check(stats["station_c"]["failed"] == 1, "second run: station_c %s" % stats["station_c"])
        for sim in every:
            sent = set(sim.commands())
            if sim.faulty:
                check("stored main image" in sim.since_mark(), "second run: the faulty instrument was not tried")
            else:
                check(sent <= READ_ONLY, "second run sent %s to %s" % (sent - READ_ONLY, sim.resource))
            sim.mark()
        for station, group in sims.items():
            rep = report(station)
            for sim in group:
                want = "failed" if sim.faulty else "current"
                check(rep[sim.resource]["outcome"] == want,
                      "second run: %s is %s, not %s" % (sim.resource, rep[sim.resource]["outcome"], want))

        # Only the failures: the retry file names station_c, and the role
        # takes only the instrument its report lists as failed.
        retry = os.path.join(WORK, "site.retry")
        if not os.path.exists(retry):
            check(False, "no retry file after a failed run")
            return 1
        with open(retry) as f:
            check(f.read().split() == ["station_c"], "the retry file does not name station_c alone")
        rc, text, stats = run_play("retry", site, "--limit", "@" + retry, "-e", "benchfw_fleet_only_failed=true")
        check(set(stats) == {"station_c"}, "retry run: hosts %s" % sorted(stats))
        for sim in every:
            touched = sim.since_mark() != ""
            check(touched == sim.faulty, "retry run: %s %s" % (
                sim.resource, "was touched" if touched else "was not tried"))
    finally:
        for sim in [s for group in sims.values() for s in group] + list(locals().get("lone", {}).values()):
            sim.proc.send_signal(signal.SIGTERM)
        for sim in [s for group in sims.values() for s in group] + list(locals().get("lone", {}).values()):
            try:
                sim.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sim.proc.kill()

    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
