#!/usr/bin/python3
"""Whole-process figures of the daemon, beside a throwaway PostgreSQL server
(run through scripts/with-test-postgres, as scripts/bench does):

  daemon_bench.py BUILD_DIR [--idle-seconds 60] [--starts 5] [--firings 5]

- start-up: the time from typing the password (the Enter key) to the
  server's opening line: database connection, table check, queue opening;
- idle: processor time of the idle daemon (release build, hourly schedule,
  no subscribers) over --idle-seconds of wall time, and its resident memory;
- one firing of the four pipelines over yesterday to tomorrow, end to end,
  and the share of each step (bench/etl/pipeline_bench against the RNP
  simulator).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import time

import pexpect
import psycopg2


def server():
    return dict(host=os.environ["ZENTIQ_TEST_PGHOST"], port=os.environ["ZENTIQ_TEST_PGPORT"],
                user=os.environ["ZENTIQ_TEST_PGUSER"], password=os.environ["ZENTIQ_TEST_PGPASSWORD"])


def create_database(name):
    connection = psycopg2.connect(dbname="postgres", **server())
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(f'CREATE DATABASE "{name}"')
    connection.close()


def start_daemon(zentiq, home, dbname):
    """Starts zentiq, types the password; gives the child and the seconds
    from the Enter key to the opening line."""
    s = server()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZENTIQ_")}
    env["HOME"] = home
    child = pexpect.spawn(zentiq, ["run", "-N", dbname, "-H", s["host"], "-P", s["port"], "-U", s["user"],
                                   "-s", "0"], env=env, encoding="utf-8", timeout=60, echo=False)
    child.expect_exact("Enter the Database password:")
    while termios.tcgetattr(child.child_fd)[3] & termios.ECHO:
        time.sleep(0.001)
    child.send(s["password"])
    started = time.perf_counter()
    child.send("\r")
    child.expect(r"Opening MessageServer on 0\.0\.0\.0:\d+")
    return child, time.perf_counter() - started


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                found[name] = int(value.split()[0])
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--firings", type=int, default=5)
    args = parser.parse_args()
    zentiq = os.path.join(args.build, "src", "zentiq")
    workdir = tempfile.mkdtemp(prefix="zentiq-bench.")
    try:
        home = os.path.join(workdir, "home")
        os.mkdir(home)
        create_database("bench_daemon")
        times = []
        child = None
        for _ in range(args.starts):
            if child is not None:
                child.close(force=True)
            child, seconds = start_daemon(zentiq, home, "bench_daemon")
            times.append(seconds * 1000)
        print(f"password to opening line: median {sorted(times)[len(times) // 2]:.1f} ms over {len(times)} starts "
              f"(first, with table creation: {times[0]:.1f} ms; min {min(times):.1f}, max {max(times):.1f})")

        time.sleep(2)
        before = cpu_seconds(child.pid)
        wall = time.monotonic()
        time.sleep(args.idle_seconds)
        used = cpu_seconds(child.pid) - before
        wall = time.monotonic() - wall
        memory = memory_kib(child.pid)
        print(f"idle: {used:.2f} s of processor time in {wall:.0f} s = {100 * used / wall:.3f} % of one core; "
              f"resident {memory['VmRSS'] / 1024:.1f} MiB (peak {memory['VmHWM'] / 1024:.1f} MiB)")
        child.close(force=True)

        certs = os.path.join(args.build, "tests", "e2e", "certs")
        log = open(os.path.join(workdir, "simulator.log"), "w")
        simulator = subprocess.Popen(
            [os.path.join(args.build, "tools", "rnp_simulator", "rnp_simulator"), "--cert",
             os.path.join(certs, "server.pem"), "--key", os.path.join(certs, "server.key"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            port = simulator.stdout.readline().strip()
            create_database("bench_firing")
            env = dict(os.environ, HOME=home, ZENTIQ_BENCH_DBNAME="bench_firing")
            done = subprocess.run(
                [os.path.join(args.build, "bench", "etl", "pipeline_bench"), f"https://127.0.0.1:{port}",
                 os.path.join(certs, "ca.pem"), str(args.firings)],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            print(re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Opening MessageServer.*\n", "", done.stderr, flags=re.M),
                  end="")
            if done.returncode != 0:
                return done.returncode
        finally:
            simulator.terminate()
            simulator.wait()
            log.close()
        return 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
