#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the benchfw authors.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: instrument_update
short_description: Update one bench instrument's firmware with benchfw
version_added: "0.1.0"
description:
  - Runs C(benchfw RESOURCE) on the managed host, which sends the sub and
    the main application's images to the instrument and restarts it.
  - Before and after the update it runs C(benchfw-probe RESOURCE --json),
    which sends only C(*IDN?) and the state query, and reports the
    instrument's identity and running application.
  - With O(expected_identity), an instrument that already shows it is left
    alone (V(changed=false)); only the probe's two queries reach it.
  - A resource that is not a VISA resource string fails before anything is
    sent to any instrument.
options:
  resource:
    description:
      - The instrument's VISA resource string, for example
        C(TCPIP0::192.168.0.20::5025::SOCKET), C(TCPIP0::192.168.0.20::inst0::INSTR),
        C(ASRL/dev/ttyUSB0::INSTR), C(GPIB0::17::INSTR) or
        C(USB0::0x1234::0x5678::SN000123::INSTR).
      - It must begin with one of the interface keywords C(TCPIP), C(ASRL),
        C(GPIB), C(GPIB-VXI), C(USB), C(VXI) or C(PXI) (any case, with an
        optional board number), and hold only printable ASCII without
        spaces, at most 256 characters. Aliases from the VISA library's
        configuration file are not accepted here; name the instrument by
        its resource string.
      - The probe then parses it as benchfw would; a string it cannot parse
        fails the task before anything is sent.
    type: str
    required: true
  benchfw_path:
    description:
      - The benchfw program. A bare name is looked up on the PATH of the
        managed host.
    type: str
    default: benchfw
  probe_path:
    description:
      - The benchfw-probe program. A bare name is looked up on the PATH of
        the managed host.
    type: str
    default: benchfw-probe
  expected_identity:
    description:
      - The firmware field the instrument shows in its C(*IDN?) reply once it
        runs the firmware benchfw carries, for example C(MAIN 2.5.1).
      - It matches when the reply's fourth comma-separated field, without
        its line feed and surrounding spaces, is exactly this text (case
        included), and the probe finds the main application running. A part
        of the field does not match (C(2.5.1) never matches C(MAIN 2.5.10)).
      - When it matches before the update, the module reports
        V(changed=false) and does not run benchfw.
      - When benchfw succeeds but the instrument does not show it afterwards,
        the task fails with V(changed=true), since either the text does not
        name the carried firmware or the instrument did not take it.
      - Without it, every run updates the instrument.
    type: str
  timeout:
    description:
      - Seconds benchfw may run before it is killed and the task fails.
      - An update over a LAN takes about 15 s beyond the instrument's own
        time to store each image and restart; benchfw itself gives up after
        at most 120 s without an answer at any step (three opens, two
        stores), so the default leaves a wide margin.
      - A serial line needs far more, for example C(7200) at 9600 baud (the
        images alone take about 83 minutes).
    type: int
    default: 1800
  probe_timeout:
    description:
      - Seconds each run of benchfw-probe may take before it is killed and
        the task fails.
    type: int
    default: 60
notes:
  - Check mode is supported. It runs only the probe and reports its plan;
    V(changed) says whether an update would run. It fails when the probe
    finds that benchfw could not update the instrument now, with the
    probe's reasons.
  - Runs on the host the instrument is reachable from (a controller); it
    needs Python 3 and benchfw installed there.
  - Programs are run without a shell; the resource string is passed as one
    argument.
author:
  - benchfw developers
"""

EXAMPLES = r"""
- name: Update the instrument on the bench's LAN
  benchfw.fleet.instrument_update:
    resource: TCPIP0::192.168.0.20::5025::SOCKET

- name: Update only an instrument that does not run the carried firmware yet
  benchfw.fleet.instrument_update:
    resource: TCPIP0::192.168.0.21::hislip0::INSTR
    expected_identity: MAIN 2.5.1

- name: A serial line at 9600 baud takes more than an hour
  benchfw.fleet.instrument_update:
    resource: ASRL/dev/ttyUSB0::INSTR
    timeout: 7200

- name: See what benchfw would do, and change nothing
  benchfw.fleet.instrument_update:
    resource: GPIB0::17::INSTR
  check_mode: true
  register: look

- name: Show the plan
  ansible.builtin.debug:
    var: look.plan
"""

RETURN = r"""
resource:
  description: The resource string as given.
  returned: always
  type: str
  sample: TCPIP0::192.168.0.20::5025::SOCKET
before:
  description:
    - What benchfw-probe found before the update (absent when the resource
      was refused by its pattern).
    - C(identity) is the C(*IDN?) reply without its line feed (bytes outside
      printable ASCII escaped as the probe writes them), C(application) is
      C(main), C(sub), C(unknown) or null, C(updatable) the probe's verdict,
      C(reasons) why not, and C(failure) the step that failed, if any.
  returned: when the probe ran
  type: dict
  sample:
    identity: BENCHLAB,BL-7000,SN000123,MAIN 2.5.0
    application: main
    updatable: true
    reasons: []
    failure: null
after:
  description: What benchfw-probe found after the update, in the form of RV(before).
  returned: when benchfw ran and the probe could run afterwards
  type: dict
  sample:
    identity: BENCHLAB,BL-7000,SN000123,MAIN 2.5.1
    application: main
    updatable: true
    reasons: []
    failure: null
plan:
  description: The steps benchfw would run, as benchfw-probe reports them.
  returned: when the probe ran
  type: list
  elements: dict
  sample:
    - {action: send_image, app: sub, bytes: 1032640, wait_ms: null}
    - {action: restart, app: sub, bytes: null, wait_ms: null}
outcome:
  description:
    - C(updated) (benchfw ran and succeeded), C(current) (the instrument
      already showed O(expected_identity); nothing sent), C(would_update)
      (check mode), or C(failed).
    - Kept in the result of a failed task too, so that a caller that
      collects results with O(ignore_errors) or C(failed_when) still sees it.
  returned: always
  type: str
  sample: updated
updated:
  description: benchfw ran and exited 0.
  returned: always
  type: bool
skipped_reason:
  description: Why benchfw did not run (the expected identity was already shown).
  returned: when benchfw did not run because the instrument already shows O(expected_identity)
  type: str
rc:
  description: benchfw's exit status.
  returned: when benchfw ran and exited by itself (not killed at O(timeout))
  type: int
stderr:
  description: benchfw's standard error, whole.
  returned: always
  type: str
  sample: "Open VISA\nOpen Instrument(TCPIP0::192.168.0.20::5025::SOCKET)\n..."
stderr_lines:
  description: RV(stderr) split into lines.
  returned: always
  type: list
  elements: str
duration:
  description: Seconds benchfw ran (0 when it did not run).
  returned: always
  type: float
  sample: 15.4
msg:
  description:
    - What happened. On a failure of benchfw, its exit status and its own
      last messages (for example C(Main app is running.  Sub app expected.)
      then C(VISA error)).
  returned: always
  type: str
"""

import json
import os
import re
import signal
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule

# Interface keywords benchfw's VISA library knows, each with its optional
# board number; ASRL also takes a device path (ASRL/dev/ttyUSB0::INSTR).
# Only printable ASCII without spaces follows, so nothing that reaches the
# programs' command lines can look like an option or carry a control byte.
_RESOURCE = re.compile(
    r"\A(?:(?:TCPIP|GPIB-VXI|GPIB|USB|VXI|PXI|ASRL)[0-9]*::|ASRL/)[\x21-\x7e]+\Z",
    re.IGNORECASE,
)
_RESOURCE_MAX = 256

# benchfw's progress lines; every other line it writes is one of its
# messages (a failed check, an error entry, "VISA error").
_PROGRESS = re.compile(
    r"\A(?:Open VISA\Z|Open Instrument\(|\*IDN\? = |:DIAG:HW:HOST:FW:MAIN\? = |Update (?:sub|main) app \()"
)
# How many of benchfw's last messages a failure message carries.
_MESSAGE_LINES = 3


def _run(argv, timeout):
    """Runs argv without a shell; returns (rc, stdout, stderr, seconds).

    rc is None when the program was killed at the time-out. The program gets
    a session of its own so that the kill reaches anything it started.
    """
    started = time.monotonic()
    proc = subprocess.Popen(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=timeout)
        rc = proc.returncode
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = proc.communicate()
        rc = None
    seconds = time.monotonic() - started
    return (
        rc,
        out.decode("utf-8", errors="backslashreplace"),
        err.decode("utf-8", errors="backslashreplace"),
        round(seconds, 3),
    )


def _reply_text(value):
    if not isinstance(value, str):
        return None
    return value[:-1] if value.endswith("\n") else value


def _view(report):
    """The part of the probe's report the task returns."""
    return {
        "identity": _reply_text(report.get("identity")),
        "application": report.get("application"),
        "updatable": report.get("updatable") is True,
        "reasons": report.get("reasons") or [],
        "failure": report.get("failure"),
    }


def firmware_field(identity):
    """The fourth comma-separated field of an *IDN? reply, trimmed, or None."""
    if not isinstance(identity, str):
        return None
    fields = _reply_text(identity).split(",")
    if len(fields) < 4:
        return None
    return fields[3].strip()


def shows_expected(report, expected):
    return report.get("application") == "main" and firmware_field(report.get("identity")) == expected


class _Probe:
    def __init__(self, module, path, timeout):
        self.module = module
        self.path = path
        self.timeout = timeout

    def look(self, resource, result):
        """The probe's JSON report; fails the task when there is none."""
        rc, out, err, _ = _run([self.path, resource, "--json"], self.timeout)
        if rc is None:
            self.module.fail_json(
                msg="benchfw-probe did not finish within %d s" % self.timeout,
                probe_stderr=err,
                **result
            )
        try:
            report = json.loads(out)
        except ValueError:
            report = None
        # 0: updatable, 1: not (the report says why); anything else is a
        # usage error or a crash, and its report cannot be trusted.
        if rc not in (0, 1) or not isinstance(report, dict):
            self.module.fail_json(
                msg="benchfw-probe exited %s without a report" % rc,
                probe_stderr=err,
                **result
            )
        return report


def _failure_lines(stderr):
    lines = [line for line in stderr.splitlines() if line.strip()]
    messages = [line for line in lines if not _PROGRESS.match(line)]
    return (messages or lines)[-_MESSAGE_LINES:]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            resource=dict(type="str", required=True),
            benchfw_path=dict(type="str", default="benchfw"),
            probe_path=dict(type="str", default="benchfw-probe"),
            expected_identity=dict(type="str"),
            timeout=dict(type="int", default=1800),
            probe_timeout=dict(type="int", default=60),
        ),
        supports_check_mode=True,
    )
    p = module.params
    resource = p["resource"]
    result = dict(
        changed=False,
        resource=resource,
        updated=False,
        outcome="failed",
        stderr="",
        stderr_lines=[],
        duration=0.0,
    )

    if len(resource) > _RESOURCE_MAX or not _RESOURCE.match(resource):
        module.fail_json(
            msg="not a VISA resource string: %r (expected e.g. TCPIP0::192.168.0.20::5025::SOCKET)"
            % resource,
            **result
        )
    if p["timeout"] <= 0 or p["probe_timeout"] <= 0:
        module.fail_json(msg="timeout and probe_timeout must be positive", **result)
    expected = p["expected_identity"]
    if expected is not None and expected.strip() == "":
        module.fail_json(msg="expected_identity is empty", **result)
    if expected is not None:
        expected = expected.strip()

    def program(path):
        if os.sep in path:
            if not os.access(path, os.X_OK):
                module.fail_json(msg="%s is not an executable program" % path, **result)
            return path
        return module.get_bin_path(path, required=True)

    probe = _Probe(module, program(p["probe_path"]), p["probe_timeout"])
    benchfw = program(p["benchfw_path"])

    before = probe.look(resource, result)
    result["before"] = _view(before)
    result["plan"] = before.get("plan")
    failure = before.get("failure") or {}
    if failure.get("step") == "parse":
        module.fail_json(
            msg="not a VISA resource string: %r (%s)" % (resource, failure.get("text")), **result
        )

    if expected is not None and shows_expected(before, expected):
        result["outcome"] = "current"
        result["skipped_reason"] = "the instrument already shows %r" % expected
        result["msg"] = "%s already runs the expected firmware (%s); nothing sent" % (
            resource,
            expected,
        )
        module.exit_json(**result)

    if module.check_mode:
        if not result["before"]["updatable"]:
            module.fail_json(
                msg="benchfw could not update %s now: %s"
                % (resource, "; ".join(result["before"]["reasons"]) or "no reason given"),
                **result
            )
        result["changed"] = True
        result["outcome"] = "would_update"
        result["msg"] = "benchfw would update %s (%d steps)" % (
            resource,
            len(result["plan"] or []),
        )
        module.exit_json(**result)

    rc, _, err, seconds = _run([benchfw, resource], p["timeout"])
    result.update(changed=True, stderr=err, stderr_lines=err.splitlines(), duration=seconds)
    # (Ansible takes a non-zero rc for a failure: it is set only when
    # benchfw exited by itself.)
    if rc is not None:
        result["rc"] = rc
    if rc is None:
        module.fail_json(
            msg="benchfw did not finish within %d s and was killed; the instrument may be "
            "in the sub application (running benchfw again resumes)" % p["timeout"],
            **result
        )
    if rc != 0:
        module.fail_json(
            msg="benchfw exited %d: %s" % (rc, " / ".join(_failure_lines(err)) or "(no message)"),
            **result
        )
    result["updated"] = True

    # benchfw's own check is the verdict on the update; the look afterwards
    # only reports what the instrument now says.
    after_rc, out, _, _ = _run([probe.path, resource, "--json"], p["probe_timeout"])
    try:
        after = json.loads(out) if after_rc in (0, 1) else None
    except ValueError:
        after = None
    if isinstance(after, dict):
        result["after"] = _view(after)
    if expected is not None and not (isinstance(after, dict) and shows_expected(after, expected)):
        shown = result.get("after", {}).get("identity")
        module.fail_json(
            msg="benchfw updated %s, but it does not show %r afterwards (its identity: %r)"
            % (resource, expected, shown),
            **result
        )
    result["outcome"] = "updated"
    result["msg"] = "benchfw updated %s in %.1f s" % (resource, seconds)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
