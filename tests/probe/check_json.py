#!/usr/bin/env python3
"""check_json.py report|list FILE

Checks that FILE holds one JSON document with exactly the fields
benchfw-probe's man page documents, each of its documented type (a
field that may be null is named with None among its types). Prints
each difference; exits 1 when there is one.
"""
import json
import sys

STRING, INT, NUMBER, BOOL = str, int, (int, float), bool
NULL = type(None)

FAILURE = {"step": (STRING,), "status": (INT, NULL), "text": (STRING,)}
IMAGE = {"app": (STRING,), "bytes": (INT,), "sha256": (STRING,)}
STEP = {"action": (STRING,), "app": (STRING, NULL), "bytes": (INT, NULL),
        "wait_ms": (INT, NULL)}
DURATION = {"seconds": (NUMBER,), "wait_ms": (INT,), "transfer_bytes": (INT,),
            "transfer_seconds": (NUMBER,), "bytes_per_second": (NUMBER,),
            "rate_assumed": (BOOL,), "rate_basis": (STRING,), "round_trips": (INT,),
            "round_trip_ms": (NUMBER,)}
REPORT = {
    "resource": (STRING,), "interface": (STRING, NULL), "identity": (STRING, NULL),
    "state_reply": (STRING, NULL), "application": (STRING, NULL),
    "failure": (FAILURE, NULL), "images": ([IMAGE],), "rehearsal_build": (BOOL,),
    "plan": ([STEP], NULL), "duration": (DURATION, NULL), "updatable": (BOOL,),
    "reasons": ([STRING],),
}
ROW = {"resource": (STRING,), "interface": (STRING, NULL), "identity": (STRING, NULL),
       "failure": (FAILURE, NULL)}
LISTING = {"expression": (STRING,), "bound_ms": (INT,), "resources": ([ROW],)}

ENUMS = {
    "interface": {"TCPIP", "ASRL", "GPIB", "USB", "VXI", "GPIB-VXI", "PXI", "other"},
    "application": {"main", "sub", "unknown"},
    "step": {"parse", "open", "identity", "state", "bound"},
    "action": {"send_image", "restart", "wait", "check"},
    "app": {"main", "sub"},
}

problems = []


def fits(value, kind, where):
    if isinstance(kind, dict):
        if not isinstance(value, dict):
            return False
        check_object(value, kind, where)
        return True
    if isinstance(kind, list):
        if not isinstance(value, list):
            return False
        for i, item in enumerate(value):
            if not fits(item, kind[0], f"{where}[{i}]"):
                problems.append(f"{where}[{i}]: {item!r} is not of its type")
        return True
    if kind is INT or kind == NUMBER:  # JSON's true is no number
        return isinstance(value, kind) and not isinstance(value, bool)
    return isinstance(value, kind)


def check_object(obj, fields, where):
    for name in sorted(set(obj) - set(fields)):
        problems.append(f"{where}.{name}: not documented")
    for name, kinds in fields.items():
        if name not in obj:
            problems.append(f"{where}.{name}: missing")
            continue
        value = obj[name]
        if not any(fits(value, kind, f"{where}.{name}") for kind in kinds):
            problems.append(f"{where}.{name}: {value!r} is none of its documented types")
        elif isinstance(value, str) and name in ENUMS and value not in ENUMS[name]:
            problems.append(f"{where}.{name}: {value!r} is not a documented value")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("report", "list"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[2], "rb") as f:
        text = f.read().decode("utf-8")
    document = json.loads(text)
    check_object(document, REPORT if sys.argv[1] == "report" else LISTING, "$")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
