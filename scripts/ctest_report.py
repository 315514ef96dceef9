#!/usr/bin/python3
"""Ends a test run with what its pass/fail count hides: every test CTest
skipped (with the reason the test gave), every test that failed and then
passed when run again (a flake, with the lines of its first run that say
what failed: each GoogleTest failure, else the last lines of its output),
and every test that failed twice.

Usage: ctest_report.py LABEL=RESULTS.xml[,RERUN.xml] ...
RESULTS.xml is the `ctest --output-junit` file of the run, RERUN.xml that of
`ctest --rerun-failed` after it (absent when nothing failed).
Exits 1 when any test failed or was flaky, else 0.
"""
import re
import sys
import xml.etree.ElementTree as ET

FAILURE_TAIL_LINES = 15
# Lines kept after each "file:line: Failure" and in all, so that a flake that
# failed many checks still fits on a screen.
FAILURE_CONTEXT_LINES = 8
FAILURE_LINES_IN_ALL = 60
GTEST_FAILURE = re.compile(r":\d+: Failure$")
GTEST_MARKER = re.compile(r"^\[ *[A-Z]+ *\]")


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


def load(path):
    """{test name: testcase element} of one junit file, or None when unreadable."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        return None, str(e)
    return {case.get("name"): case for case in root.iter("testcase")}, None


def failed(case):
    return case.find("failure") is not None or case.find("error") is not None


def what_failed(case):
    """Each GoogleTest failure of a case's output with the lines that explain
    it, in the case's own order; the output's last lines when it names none
    (a sanitizer's report, a crash)."""
    lines = (case.findtext("system-out") or "").rstrip().splitlines()
    kept = []
    for i, line in enumerate(lines):
        if not GTEST_FAILURE.search(line):
            continue
        kept.append(line)
        for following in lines[i + 1:i + 1 + FAILURE_CONTEXT_LINES]:
            if GTEST_FAILURE.search(following) or GTEST_MARKER.match(following):
                break
            kept.append(following)
    if not kept:
        return lines[-FAILURE_TAIL_LINES:] or ["(no output)"]
    if len(kept) > FAILURE_LINES_IN_ALL:
        kept = kept[:FAILURE_LINES_IN_ALL] + ["(more failures left out)"]
    return kept


def report(runs):
    skipped, flaky, failing = [], [], []
    for label, first_path, rerun_path in runs:
        first, error = load(first_path)
        if first is None:
            failing.append(f"{label}: no CTest results ({error})")
            continue
        rerun = {}
        if rerun_path:
            rerun, _ = load(rerun_path)
            rerun = rerun or {}
        for name, case in first.items():
            skip = case.find("skipped")
            if skip is not None:
                cases = skipped_cases(case.findtext("system-out") or "")
                if not cases:
                    skipped.append(f"{label}: {name}: {skip.get('message', 'skipped')}")
                skipped.extend(f"{label}: {name} / {sub}: {why}" for sub, why in cases)
            elif failed(case):
                again = rerun.get(name)
                if again is None:
                    failing.append(f"{label}: {name} (not run again)")
                elif failed(again) or again.find("skipped") is not None:
                    failing.append(f"{label}: {name}")
                else:
                    flaky.append((f"{label}: {name}", what_failed(case)))

    print("== skipped tests")
    for line in skipped or ["none"]:
        print(f"  {line}")
    print("== flaky tests (failed, then passed when run again)")
    if not flaky:
        print("  none")
    for name, lines in flaky:
        print(f"  {name}")
        for line in lines:
            print(f"    | {line}")
    print("== failed tests (failed when run again too)")
    for line in failing or ["none"]:
        print(f"  {line}")
    return 1 if flaky or failing else 0


def main(args):
    runs = []
    for arg in args:
        label, _, paths = arg.partition("=")
        first, _, rerun = paths.partition(",")
        runs.append((label, first, rerun or None))
    return report(runs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
