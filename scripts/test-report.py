#!/usr/bin/python3
"""Reads one test stage's results for scripts/test: the GoogleTest XML reports that each test
executable wrote into XML_DIR and ctest's log. Prints the stage's ten slowest test cases, then, on
its last line, "PASSED FAILED": test cases that passed and failed; an executable that failed without
a failed case in its report (a crash, a sanitizer's report, a time-out) counts as one failure.
Failed cases are named with the first lines of their failure, and an executable that failed without
a failed case with the end of its output: a run's summary alone then tells what broke."""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET


def main():
    xml_dir, ctest_log = sys.argv[1], sys.argv[2]
    cases = []
    failures = []
    failed_in = set()
    passed = failed = 0
    for path in sorted(glob.glob(os.path.join(xml_dir, "*.xml"))):
        exe = os.path.splitext(os.path.basename(path))[0]
        try:
            root = ET.parse(path).getroot()
        except (ET.ParseError, OSError):
            continue
        for case in root.iter("testcase"):
            if case.get("result", "completed") == "skipped" or case.find("skipped") is not None:
                continue
            name = "%s.%s" % (case.get("classname", "?"), case.get("name", "?"))
            try:
                seconds = float(case.get("time", "0").rstrip("s"))
            except ValueError:
                seconds = 0.0
            cases.append((seconds, exe, name))
            failure = case.find("failure")
            if failure is not None:
                failed += 1
                failed_in.add(exe)
                text = failure.get("message") or failure.text or ""
                failures.append((exe, name, text.strip().splitlines()[:8]))
            else:
                passed += 1
    try:
        with open(ctest_log, errors="replace") as f:
            log = f.read()
    except OSError:
        log = ""
    # "  3/41 Test  #7: engine_part_tests ........***Failed  12.3 sec" (and time-outs, exceptions)
    for m in re.finditer(r"Test +#\d+: (\S+) \.+\*+\s*([^\n]*)", log):
        if m.group(1) not in failed_in:
            failed += 1
            # ctest --output-on-failure prints the executable's output after its result line.
            rest = log[m.end():]
            following = re.search(r"^\s*\d+/\d+ Test +#", rest, re.M)
            output = rest[:following.start()] if following else rest
            failures.append((m.group(1), "(%s; no failed case in its report)" % m.group(2).strip(),
                             output.strip().splitlines()[-30:]))
    if failures:
        print("failed test cases:")
        for exe, name, lines in failures[:20]:
            print("  %s (%s)" % (name, exe))
            for line in lines:
                print("      " + line)
    if not re.search(r"tests passed, \d+ tests? failed out of \d+", log):
        failed += 1  # ctest itself did not finish
    cases.sort(reverse=True)
    print("ten slowest test cases:")
    for seconds, exe, name in cases[:10]:
        print("  %8.1f s  %s (%s)" % (seconds, name, exe))
    print(passed, failed)


if __name__ == "__main__":
    main()
