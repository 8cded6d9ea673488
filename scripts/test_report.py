#!/usr/bin/env python3
"""Reads what ctest left after ./test's run and says what a pass hides.

    test_report.py CTEST_OUTPUT JUNIT_FILE

CTEST_OUTPUT is ctest's console output of a run with --repeat until-pass:2,
JUNIT_FILE what --output-junit wrote for it. Prints every test that did not
run (skipped by the test itself, or never started) with the reason it gave,
and every test that failed and then passed on its retry. Exits 1 when a
test did not run, when no test ran at all (a filter that matches nothing),
or when the results cannot be read: ./test installs every
peer program the tests need, so a test that skips there is a fault of the
machine or of the test, not a pass.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

# "12/345 Test  #12: system/A.B ......   Passed    1.23 sec", and the same
# without the count for a repeated run. A name may hold blanks ("...  #
# GetParam() = X"); the result follows the last run of dots.
RESULT = re.compile(r"^\s*(?:\d+/\d+ )?Test\s+#(\d+): (.*\S)\s+[\d.]+ sec\s*$")
DOTS = re.compile(r"\s*\.{3,}\s*")
# GoogleTest's "file:line: Skipped" and "file:line: Failure" lines.
SKIPPED = re.compile(r"^\S+:\d+: Skipped$")
FAILURE = re.compile(r"^\S+:\d+: Failure$")
MOST_LINES = 12


def retried_passes(console):
    """The tests whose last result is a pass after one that was not."""
    names, results = {}, {}
    for line in console.splitlines():
        match = RESULT.match(line)
        if not match:
            continue
        parts = DOTS.split(match.group(2))
        if len(parts) < 2:
            continue
        names[match.group(1)] = parts[0]
        results.setdefault(match.group(1), []).append(parts[-1])
    return sorted(names[number] for number, seen in results.items()
                  if seen[-1] == "Passed" and any(s != "Passed" for s in seen[:-1]))


def block_after(lines, start, end):
    """The lines after lines[start] up to the first that `end` accepts."""
    out = []
    for line in lines[start + 1:]:
        if end(line):
            break
        out.append(line)
    while out and not out[-1].strip():
        out.pop()
    return out


def skip_reason(case):
    """Why a test that did not run did not: GoogleTest's skip message, a
    failure before the test began (its suite's set-up), or ctest's word."""
    output = case.findtext("system-out") or ""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if FAILURE.match(line):
            return ["its suite's set-up failed:"] + block_after(lines, at, lambda l: l.startswith("["))
    for at, line in enumerate(lines):
        if SKIPPED.match(line):
            return block_after(lines, at, lambda l: l.startswith("[  SKIPPED ]")) or ["(no message)"]
    skipped = case.find("skipped")
    return [skipped.get("message", "") if skipped is not None else case.get("status", "")]


def not_run(junit):
    """(name, reason lines) of every test case that did not run; disabled
    tests are not among them."""
    out = []
    for case in junit.iter("testcase"):
        if case.get("status") == "notrun":
            out.append((case.get("name"), skip_reason(case)))
    return out


def main(arguments):
    if len(arguments) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(arguments[1], encoding="utf-8", errors="replace") as f:
            console = f.read()
        junit = ElementTree.parse(arguments[2])
    except (OSError, ElementTree.ParseError) as error:
        print(f"test report: cannot read the results: {error}")
        return 1
    cases = list(junit.iter("testcase"))
    if all(c.get("status") == "disabled" for c in cases):
        print()
        held = f" ({len(cases)} disabled)" if cases else ""
        print(f"test report: no test ran{held}, which fails this run.")
        return 1
    skipped = not_run(junit)
    retried = retried_passes(console)
    disabled = [c.get("name") for c in cases if c.get("status") == "disabled"]

    print()
    if skipped:
        print(f"Tests that did not run ({len(skipped)}), which fails this run:")
        for name, reason in skipped:
            print(f"  {name}")
            for line in reason[:MOST_LINES]:
                print(f"      {line}")
            if len(reason) > MOST_LINES:
                print(f"      ... {len(reason) - MOST_LINES} more lines in the JUnit file {arguments[2]}")
    else:
        print("No test skipped.")
    if retried:
        print(f"Tests that passed only on their retry ({len(retried)}):")
        for name in retried:
            print(f"  {name}")
    else:
        print("No test passed only on its retry.")
    if disabled:
        print(f"Disabled, run by hand: {', '.join(disabled)}")
    return 1 if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
