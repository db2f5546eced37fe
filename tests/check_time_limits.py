"""Fails unless every test that CTest knows has a time limit of its own, and
a short one: a test that hangs must fail within minutes, not after CTest's
default of 25 minutes.

usage: check_time_limits.py CTEST BUILD_DIR MAX_SECONDS"""

import json
import subprocess
import sys


def main():
    ctest, build_dir, max_seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    listing = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True, timeout=60)
    tests = json.loads(listing.stdout)["tests"]
    problems = []
    for test in tests:
        limits = [float(p["value"]) for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or limits[0] <= 0:
            problems.append(f"{test['name']}: no time limit")
        elif limits[0] > max_seconds:
            problems.append(f"{test['name']}: time limit {limits[0]:g} s is above {max_seconds:g} s")
    if len(tests) < 2:
        problems.append(f"only {len(tests)} test(s) listed")
    for problem in problems:
        print(problem)
    print(f"{len(tests)} tests, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
