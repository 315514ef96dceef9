#!/usr/bin/python3
"""Lists every test CTest counted as skipped, with the reason the test gave.

Usage: list_skipped.py LABEL=JUNIT.xml ...   (the files of `ctest --output-junit`)
A skipped GoogleTest program shows each of its skipped cases and the message
of its GTEST_SKIP(); another skipped test shows CTest's own reason.
"""
import re
import sys
import xml.etree.ElementTree as ET


def skipped_cases(output):
    """(case, reason) for each "[  SKIPPED ] Case" block of a GoogleTest output."""
    cases = []
    reason = []
    collecting = False
    for line in output.splitlines():
        if line.startswith("[ RUN      ]"):
            reason, collecting = [], False
        elif re.search(r": Skipped$", line):
            collecting = True
        elif line.startswith("[  SKIPPED ]"):
            name = line[len("[  SKIPPED ]"):].strip()
            name = re.sub(r" \(\d+ ms\)$", "", name)
            if "tests, listed below" not in name and not re.match(r"^\d+ tests?,", name):
                cases.append((name, " ".join(r.strip() for r in reason if r.strip()) or "no reason given"))
            reason, collecting = [], False
        elif collecting:
            reason.append(line)
    # The summary at the end repeats every case without a reason.
    seen, unique = set(), []
    for name, why in cases:
        if name not in seen and why != "no reason given":
            seen.add(name)
            unique.append((name, why))
    return unique or cases[:1]


def main(args):
    total = 0
    for arg in args:
        label, _, path = arg.partition("=")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            print(f"  {label}: no CTest results ({e})")
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is None:
                continue
            output = case.findtext("system-out") or ""
            cases = skipped_cases(output)
            if not cases:
                total += 1
                print(f"  {label}: {case.get('name')}: {skipped.get('message', 'skipped')}")
            for name, why in cases:
                total += 1
                print(f"  {label}: {case.get('name')} / {name}: {why}")
    if total == 0:
        print("  none")


if __name__ == "__main__":
    main(sys.argv[1:])
