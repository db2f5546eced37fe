"""The tools an operator meets first: the subscriber client's help and the
sandbox (scripts/sandbox, and tools/sandbox/sandbox.py under it)."""

import asyncio
import importlib
import io
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import parse_qs, urlsplit

import pexpect
import websockets

from daemon_support import PATIENCE, drop_database, free_port, shared_server

SOURCE = os.environ["ZENTIQ_SOURCE_DIR"]
BUILD = os.environ["ZENTIQ_BUILD_DIR"]
SUBSCRIBER = os.path.join(SOURCE, "tools", "subscriber", "zentiq_subscriber.py")
SANDBOX = os.path.join(SOURCE, "tools", "sandbox", "sandbox.py")
MAKE_TEST_CERTS = os.path.join(SOURCE, "tools", "rnp_simulator", "make_test_certs.sh")
sys.path.insert(0, os.path.dirname(SUBSCRIBER))
BATCH_LINE = r"subscriber \| \w+_nominations \d{4}-\d\d-\d\d \(\S+\) \d+ records flow A-DA="


def caught_signals(pid):
    """The signals the process has handlers of its own for."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return set()
    return {n for n in (signal.SIGINT, signal.SIGTERM) if mask & (1 << (n - 1))}


def wait_for_the_script(process):
    """Waits until the script itself runs: the interpreter's own start (its
    handler for SIGINT in place) is over, and the script has taken SIGINT
    back (or gone on to its clean-up handlers)."""
    seen_interpreter = False

    def script_runs():
        nonlocal seen_interpreter
        caught = caught_signals(process.pid)
        seen_interpreter = seen_interpreter or caught == {signal.SIGINT}
        return not process.isalive() or (seen_interpreter and caught != {signal.SIGINT})

    deadline = time.monotonic() + PATIENCE
    while not script_runs():
        if time.monotonic() > deadline:
            raise AssertionError("the sandbox script never started")
        time.sleep(0.001)


class DaemonStandIn:
    """A WebSocket server on a loopback port of its own that sends each
    connection one batch (a record whose flow is the connection's number)
    and closes it, noting the subscriberId each asked with."""

    def __init__(self, ssl_context=None):
        self.subscriber_ids = []
        self.loop = asyncio.new_event_loop()
        self.port = None
        ready = threading.Event()

        async def serve(connection, path):
            self.subscriber_ids.append(parse_qs(urlsplit(path).query)["subscriberId"][0])
            record = {"businessDay": "2026-01-01T22:00:00.000Z", "direction": "A-DA",
                      "flow": len(self.subscriber_ids)}
            await connection.send(json.dumps([record]))
            await connection.close()

        async def run():
            self.stopped = asyncio.Event()
            async with websockets.serve(serve, "127.0.0.1", 0, ssl=ssl_context) as server:
                self.port = server.sockets[0].getsockname()[1]
                ready.set()
                await self.stopped.wait()

        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(run(),), daemon=True)
        self.thread.start()
        if not ready.wait(PATIENCE):
            raise AssertionError("the stand-in never listened")

    def close(self):
        self.loop.call_soon_threadsafe(self.stopped.set)
        self.thread.join(PATIENCE)


class Subscriber(unittest.TestCase):
    def test_several_addresses_are_tried_in_turn(self):
        """The first address refuses (a daemon that died); after each
        ended connection the client moves to the next address, round the
        list, with the same id."""
        stand_in = DaemonStandIn()
        self.addCleanup(stand_in.close)
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
            dead = closed.getsockname()[1]
            client = pexpect.spawn("/usr/bin/python3", [
                SUBSCRIBER, "--id", "app", "--types", "ifa_nominations",
                "--url", f"ws://127.0.0.1:{dead}/, ws://127.0.0.1:{stand_in.port}/"],
                encoding="utf-8", timeout=PATIENCE)
            self.addCleanup(client.close, True)
            client.expect(rf"ifa_nominations at 127\.0\.0\.1:{dead}: .*; retrying")
            client.expect_exact(f"connected for ifa_nominations to 127.0.0.1:{stand_in.port}")
            client.expect_exact("ifa_nominations 2026-01-02 (2026-01-01T22:00:00.000Z) 1 records flow A-DA=1")
            client.expect_exact(f"ifa_nominations at 127.0.0.1:{stand_in.port}: the connection ended; reconnecting")
            client.expect(rf"ifa_nominations at 127\.0\.0\.1:{dead}: .*; retrying")
            client.expect_exact("ifa_nominations 2026-01-02 (2026-01-01T22:00:00.000Z) 1 records flow A-DA=2")
        self.assertEqual(stand_in.subscriber_ids[:2], ["app.ifa_nominations"] * 2)

    def test_a_daemon_it_cannot_trust_ends_it_with_the_reason(self):
        """A certificate that does not chain to --ca (self-signed here) is
        the operator's to mend: status 2 and why, not retries for ever."""
        certs = tempfile.mkdtemp(prefix="zentiq-subscriber-certs.")
        self.addCleanup(shutil.rmtree, certs)
        subprocess.run(["sh", MAKE_TEST_CERTS, certs], check=True, stdout=subprocess.DEVNULL)
        untrusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        untrusted.load_cert_chain(os.path.join(certs, "untrusted.pem"), os.path.join(certs, "untrusted.key"))
        stand_in = DaemonStandIn(untrusted)
        self.addCleanup(stand_in.close)
        client = subprocess.run(["/usr/bin/python3", SUBSCRIBER, "--id", "app", "--types", "ifa_nominations",
                                 "--url", f"wss://127.0.0.1:{stand_in.port}/", "--ca", os.path.join(certs, "ca.pem")],
                                capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(client.returncode, 2, client.stderr)
        self.assertRegex(client.stderr, rf"subscriber: ifa_nominations: the certificate of the daemon at "
                                        rf"127\.0\.0\.1:{stand_in.port} is not trusted \(.+\); give its CA with --ca")
        self.assertEqual(stand_in.subscriber_ids, [])

    def test_a_business_day_reads_as_its_date_beside_the_instant(self):
        """The instant at which the day begins (22:00 or 23:00 UTC the
        evening before, or midnight UTC) gives the day's date; anything
        else is shown as it came."""
        subscriber = importlib.import_module("zentiq_subscriber")
        cases = [
            ("2026-12-29T22:00:00.000Z", "2026-12-30 (2026-12-29T22:00:00.000Z)"),
            ("2026-12-31T23:00:00.000Z", "2027-01-01 (2026-12-31T23:00:00.000Z)"),
            ("2024-02-28T22:00:00.000Z", "2024-02-29 (2024-02-28T22:00:00.000Z)"),
            ("2026-06-15T00:00:00.000Z", "2026-06-15 (2026-06-15T00:00:00.000Z)"),
            ("9999-12-31T22:00:00.000Z", "9999-12-31T22:00:00.000Z"),  # no day after it
            ("2026-12-29", "2026-12-29"),
            (None, "None"),
        ]
        for business_day, shown in cases:
            with self.subTest(business_day=business_day):
                batch = [{"businessDay": business_day, "direction": "A-DA", "flow": 2},
                         {"businessDay": business_day, "direction": "A-DA", "flow": 0.5}]
                self.assertEqual(subscriber.summary("ifa_nominations", batch),
                                 f"ifa_nominations {shown} 2 records flow A-DA=2.5")

    def test_help_explains_the_websocket_interface(self):
        done = subprocess.run(["/usr/bin/python3", SUBSCRIBER, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        for needed in ("ws://localhost:8080/?subscriberId=my-app&messageTypes=ifa_nominations",
                       "one text message per batch", "at least once", "--raw"):
            self.assertIn(needed, done.stdout)


class Sandbox(unittest.TestCase):
    def setUp(self):
        self.server = shared_server()
        # The sandbox's fixed database name, on the test command's server.
        self.addCleanup(drop_database, self.server, "zentiq_sandbox")

    def test_an_early_interrupt_prints_no_traceback_and_leaves_nothing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZENTIQ_TEST_PG")}
        env.update(ZENTIQ_TEST_PGHOST=self.server["host"], ZENTIQ_TEST_PGPORT=str(self.server["port"]),
                   ZENTIQ_TEST_PGUSER=self.server["user"], ZENTIQ_TEST_PGPASSWORD=self.server["password"])
        args = [SANDBOX, "--zentiq", os.path.join(BUILD, "tools", "sandbox", "zentiq_sandbox"),
                "--simulator", os.path.join(BUILD, "tools", "rnp_simulator", "rnp_simulator"),
                "--certs", os.path.join(BUILD, "tools", "sandbox", "certs"), "--subscriber", SUBSCRIBER,
                "--simulator-port", str(free_port())]
        # From the moment the script takes over the interrupt (Python's own
        # handler is gone), at steps through its start.
        for delay in (0, 0.02, 0.05, 0.1, 0.2, 0.4, 0.8):
            with self.subTest(delay=delay):
                before = set(os.listdir("/tmp"))
                sandbox = pexpect.spawn("/usr/bin/python3", args, env=env, encoding="utf-8", timeout=PATIENCE)
                wait_for_the_script(sandbox)
                time.sleep(delay)
                sandbox.sendintr()
                sandbox.expect(pexpect.EOF)
                sandbox.close()
                drop_database(self.server, "zentiq_sandbox")
                self.assertNotIn("Traceback", sandbox.before)
                self.assertNotIn("Exception", sandbox.before)
                self.assertFalse({n for n in set(os.listdir("/tmp")) - before if n.startswith("zentiq-sandbox.")})

    @unittest.skipUnless(os.getuid() == 0, "the sandbox's own network needs root")
    def test_the_sandbox_runs_on_a_loopback_of_its_own(self):
        sandbox = pexpect.spawn(os.path.join(SOURCE, "scripts", "sandbox"), cwd=SOURCE, encoding="utf-8",
                                timeout=PATIENCE * 3)  # scripts/sandbox builds first: done already
        self.addCleanup(lambda: sandbox.isalive() and sandbox.kill(signal.SIGKILL))
        sandbox.expect(r"subscribers at wss://127\.0\.0\.1:(\d+)/ with a token")
        port = int(sandbox.match.group(1))
        sandbox.expect(r"daemon log: (\S+) \(")
        log = sandbox.match.group(1)
        sandbox.expect_exact("network: a namespace of the sandbox's own with loopback only")
        sandbox.expect(r"nsenter --net=(/proc/\d+/ns/net) ")
        namespace = sandbox.match.group(1)
        sandbox.expect_exact("A-DA is side A's day-ahead nominations")
        sandbox.expect(BATCH_LINE)
        with socket.socket() as outside:  # this machine's loopback is not the sandbox's
            self.assertNotEqual(outside.connect_ex(("127.0.0.1", port)), 0)
        # A daemon's error shows beside the subscriber's lines: a subscriber
        # without a token, inside the sandbox's network.
        intruder = subprocess.run(
            ["nsenter", f"--net={namespace}", "/usr/bin/python3", SUBSCRIBER, "--id", "intruder",
             "--types", "ifa_nominations", "--url", f"wss://127.0.0.1:{port}/",
             # scripts/sandbox runs the Release build, whatever build runs this test.
             "--ca", os.path.join(SOURCE, "build", "release", "tools", "sandbox", "certs", "ca.pem")],
            capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(intruder.returncode, 2, intruder.stderr)
        sandbox.expect(r"zentiq +\| \S+ \S+ websocket upgrade error: unauthorized subscriber intruder\.ifa_nominations")
        seen = sandbox.before
        sandbox.sendintr()
        sandbox.expect(pexpect.EOF)
        sandbox.close()
        self.assertEqual(sandbox.exitstatus, 0)
        self.assertNotIn("Traceback", sandbox.before)
        # The routine lines only in the log, which holds every line.
        self.assertNotIn("successfully saved", seen + sandbox.before)
        with open(log, encoding="utf-8") as f:
            logged = f.read()
        self.assertRegex(logged, r"(?m)^\w+_nominations successfully saved$")
        self.assertRegex(logged, r"(?m)^\S+ \S+ websocket upgrade error: unauthorized subscriber intruder")
        self.assertRegex(logged, r"(?m)^\S+ \S+ stopped$")

    def test_the_cluster_sandbox_carries_on_through_a_failover_and_leaves_nothing(self):
        before = set(os.listdir("/tmp"))
        seen = io.StringIO()
        sandbox = pexpect.spawn(os.path.join(SOURCE, "scripts", "sandbox"), ["--cluster"], cwd=SOURCE,
                                encoding="utf-8", timeout=PATIENCE * 3)  # scripts/sandbox builds first: done already
        sandbox.logfile_read = seen
        self.addCleanup(lambda: sandbox.isalive() and sandbox.kill(signal.SIGKILL))
        sandbox.expect(r"subscribers at wss://127\.0\.0\.1:(\d+)/ and wss://127\.0\.0\.1:(\d+)/ with a token")
        port_b = sandbox.match.group(2)
        sandbox.expect(r"daemon log: \S+, (\S+zentiq-b\.log) \(")
        log_b = sandbox.match.group(1)
        pids = {}
        for part in ("NATS node n0", "NATS node n1", "NATS node n2", "daemon a", "daemon b"):
            sandbox.expect(rf"kill -9 (\d+)   # {part} ")
            pids[part] = int(sandbox.match.group(1))
        sandbox.expect(BATCH_LINE)

        os.kill(pids["daemon a"], signal.SIGKILL)
        os.kill(pids["NATS node n1"], signal.SIGKILL)
        for part in ("node n1", "daemon a"):
            sandbox.expect(rf"{part} is back: kill -9 (\d+)")
            pids[part + " again"] = int(sandbox.match.group(1))
        sandbox.expect(BATCH_LINE)
        sandbox.sendintr()
        sandbox.expect(pexpect.EOF)
        sandbox.close()

        text = seen.getvalue()
        self.assertEqual(sandbox.exitstatus, 0, text)
        self.assertNotIn("Traceback", text)
        for part in ("node n1", "daemon a"):
            self.assertIn(f"{part} ended; starting it again in 10 s", text)
        self.assertRegex(text, rf"subscriber: connected for \w+ to 127\.0\.0\.1:{port_b}")
        with open(log_b, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"(?m)^\S+ \S+ stopped$")
        self.assertEqual([pid for pid in pids.values() if os.path.exists(f"/proc/{pid}")], [])
        self.assertFalse({n for n in set(os.listdir("/tmp")) - before if n.startswith("zentiq-sandbox.")})


if __name__ == "__main__":
    unittest.main()
