"""zentiq.exe as a Windows service under wine's Service Control Manager:
installed by its own command, started and stopped through the manager (sc),
stopping in order, and removed again. The daemon talks to the PostgreSQL
server of scripts/with-test-postgres."""
import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.request
import uuid

import psycopg2

from ports import free_port
from test_program import WINE, WINDOWS_PROGRAM, wine_environment

WINESERVER = "/usr/lib/wine/wineserver64"


def postgres(sql):
    connection = psycopg2.connect(host=os.environ["ZENTIQ_TEST_PGHOST"], port=os.environ["ZENTIQ_TEST_PGPORT"],
                                  user=os.environ["ZENTIQ_TEST_PGUSER"], password=os.environ["ZENTIQ_TEST_PGPASSWORD"],
                                  dbname="postgres")
    connection.autocommit = True
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
    finally:
        connection.close()


class WindowsService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.TemporaryDirectory(prefix="zentiq-wine-service.")
        cls.env = wine_environment(cls.prefix.name)
        subprocess.run([WINE, "wineboot", "-i"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        # wineboot returns while the prefix's own services still settle
        # (one made meanwhile can be lost): let that server end first. The
        # services live in the server's session, so the next one must
        # outlast each command.
        subprocess.run([WINESERVER, "-w"], env=cls.env, timeout=120)
        subprocess.run([WINESERVER, "-p"], env=cls.env, stderr=subprocess.DEVNULL, timeout=30)
        # The first command of the session starts the prefix's own
        # processes, which live on: they must not hold a captured output.
        subprocess.run([WINE, "sc", "query"], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        drive = os.path.join(cls.prefix.name, "drive_c")
        cls.password_file = os.path.join(drive, "ProgramData", "Zentiq", "db-password")
        users = os.path.join(drive, "users")
        cls.log = os.path.join(users, os.listdir(users)[0] if os.listdir(users) else "root", "Zentiq", "zentiq.log")

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINESERVER, "-k"], env=cls.env, stderr=subprocess.DEVNULL, timeout=30)
        cls.prefix.cleanup()

    def wine(self, *args, timeout=120):
        return subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def state(self):
        """The service's state and exit codes as sc query shows them."""
        query = self.wine("sc", "query", "Zentiq").stdout
        fields = dict(re.findall(r"^\s*(STATE|WIN32_EXIT_CODE|SERVICE_EXIT_CODE)\s*:\s*(\d+)", query, re.MULTILINE))
        return {name: int(value) for name, value in fields.items()}

    def wait_for_state(self, wanted, seconds=90):
        deadline = time.monotonic() + seconds
        while (state := self.state()).get("STATE") != wanted:
            if time.monotonic() > deadline:
                self.fail(f"the service stays in {state}, not {wanted}; its log:\n{self.read_log()}")
            time.sleep(0.5)
        return state

    def read_log(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, seconds=90):
        deadline = time.monotonic() + seconds
        while text not in self.read_log():
            if time.monotonic() > deadline:
                self.fail(f"{text!r} is not in the service's log:\n{self.read_log()}")
            time.sleep(0.5)

    def test_installed_started_stopped_in_order_and_removed(self):
        database = "service_" + uuid.uuid4().hex[:12]
        postgres(f'CREATE DATABASE "{database}"')
        self.addCleanup(postgres, f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        port = free_port()
        run_flags = ["--dbname", database, "--dbhost", os.environ["ZENTIQ_TEST_PGHOST"],
                     "--dbport", os.environ["ZENTIQ_TEST_PGPORT"], "--dbuser", os.environ["ZENTIQ_TEST_PGUSER"],
                     "--serverport", str(port), "--daysinpast", "0", "--daysinfuture", "0"]

        # A command line that run refuses installs nothing.
        refused = self.wine(WINDOWS_PROGRAM, "service", "install", *run_flags, "--port", "1")
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("flag provided but not defined: -port", refused.stderr)
        self.assertNotIn("STATE", self.wine("sc", "query", "Zentiq").stdout)

        installed = self.wine(WINDOWS_PROGRAM, "service", "install", *run_flags)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertIn("The service Zentiq is installed", installed.stdout)
        again = self.wine(WINDOWS_PROGRAM, "service", "install", *run_flags)
        self.assertEqual(again.returncode, 1)
        self.assertIn("the service Zentiq is installed already", again.stderr)
        self.assertTrue(os.path.isdir(os.path.dirname(self.password_file)))

        # Without its password file the start fails, says why in the log and
        # tells the manager.
        self.wine("sc", "start", "Zentiq")
        self.wait_for_log("Error running CLI App: password file")
        self.assertEqual(self.wait_for_state(1)["SERVICE_EXIT_CODE"], 1)

        with open(self.password_file, "w") as secret:
            secret.write(os.environ["ZENTIQ_TEST_PGPASSWORD"] + "\n")
        os.chmod(self.password_file, 0o600)
        self.wine("sc", "start", "Zentiq")
        self.wait_for_state(4)
        # It serves (the pipelines cannot fetch: the RNP origin of this build
        # is the placeholder).
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as metrics:
            self.assertEqual(metrics.status, 200)
        self.assertNotIn(os.environ["ZENTIQ_TEST_PGPASSWORD"], self.read_log())

        self.wine("sc", "stop", "Zentiq")
        stopped = self.wait_for_state(1)
        self.assertEqual((stopped["WIN32_EXIT_CODE"], stopped["SERVICE_EXIT_CODE"]), (0, 0), self.read_log())
        log = self.read_log()
        self.assertRegex(log, r"received the service stop request: stopping")
        self.assertTrue(log.rstrip().endswith("stopped"), log)

        removed = self.wine(WINDOWS_PROGRAM, "service", "remove")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertNotIn("STATE", self.wine("sc", "query", "Zentiq").stdout)
        missing = self.wine(WINDOWS_PROGRAM, "service", "remove")
        self.assertEqual((missing.returncode, missing.stderr.split(": ", 1)[-1]),
                         (1, "Error running CLI App: the service Zentiq is not installed\n".split(": ", 1)[-1]))

    def test_the_service_command_line_is_refused_outside_the_manager(self):
        cases = [(["service", "run", "--dbname", "x"], "service run is what the Service Control Manager starts"),
                 (["service"], "usage: service install [run flags] | service remove"),
                 (["service", "remove", "now"], "usage: service install [run flags] | service remove")]
        for args, message in cases:
            with self.subTest(args=args):
                ran = self.wine(WINDOWS_PROGRAM, *args)
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertIn("Error running CLI App: " + message, ran.stderr)


if __name__ == "__main__":
    unittest.main()
