"""The daemon as a service manager runs it: no terminal (standard input from
/dev/null), the password from ZENTIQ_DB_PASSWORD_FILE, readiness told over
$NOTIFY_SOCKET, and watched through /metrics and /healthz."""

import os
import socket
import subprocess
import threading
import time
import unittest
import urllib.request
from datetime import date

from daemon_support import (MESSAGE_TYPES, PATIENCE, ROWS_PER_DAY, Simulator, Subscriber, Workdir, ZENTIQ,
                            bus_day_of, create_database, daemon_arguments, daemon_environment, drop_database,
                            free_port, query, shared_server, wait_for, wait_until_quiet)
from metrics_text import parse_metrics, sample

PROMPTS = ("Enter the Database password", "Do you wish to download")


class ServiceDaemon:
    """zentiq without a terminal; its standard output and error are kept."""

    def __init__(self, server, dbname, home, password_file, server_port, notify_socket=None, extra_args=(),
                 scheme="http", tls=None):
        env = daemon_environment(home, ZENTIQ_DB_PASSWORD_FILE=password_file)
        if notify_socket:
            env["NOTIFY_SOCKET"] = notify_socket
        self.server_port = server_port
        self.scheme, self.tls = scheme, tls
        args = [ZENTIQ, *daemon_arguments(server, dbname, server_port,
                                          ["--daysinpast", "0", "--daysinfuture", "0", *extra_args])]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, text=True)
        self.output = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.output += line

    def text(self):
        with self.lock:
            return self.output

    def saved_lines(self):
        return self.text().count(" successfully saved\n")

    def wait_for_end(self):
        self.process.wait(PATIENCE)
        self.reader.join(PATIENCE)
        self.process.stdout.close()
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait_for_end()

    def get(self, path):
        try:
            with urllib.request.urlopen(f"{self.scheme}://127.0.0.1:{self.server_port}{path}", timeout=PATIENCE,
                                        context=self.tls) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read().decode()


class ServiceMode(unittest.TestCase):
    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)
        self.server = shared_server()
        self.dbname = create_database(self.server)
        self.addCleanup(drop_database, self.server, self.dbname)

    def password_file(self, content, mode=0o600, name="db-password"):
        path = os.path.join(self.workdir.path, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def start(self, password_file, notify_socket=None):
        daemon = ServiceDaemon(self.server, self.dbname, self.workdir.home, password_file, free_port(), notify_socket)
        self.addCleanup(daemon.kill)
        return daemon

    def assert_refused(self, password_file, message_pattern):
        daemon = self.start(password_file)
        self.assertEqual(daemon.wait_for_end(), 1)
        text = daemon.text()
        # The last line says why; before it at most the update check's line.
        lines = text.splitlines()
        self.assertLessEqual(len(lines), 2, text)
        self.assertRegex(lines[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + message_pattern + "$")
        for prompt in PROMPTS:
            self.assertNotIn(prompt, text)
        self.assertNotIn(self.server["password"], text)

    def test_refuses_a_password_file_it_must_not_trust(self):
        missing = os.path.join(self.workdir.path, "nowhere")
        cases = [
            ("missing", missing, r'Error running CLI App: password file ".*nowhere": No such file or directory'),
            ("empty", self.password_file("", name="empty"), r'Error running CLI App: password file ".*" is empty'),
            ("empty first line", self.password_file("\nsecret\n", name="blank-first"), r'Error running CLI App: password file ".*" is empty'),
            ("world-readable", self.password_file(self.server["password"], 0o644, "world"),
             r'Error running CLI App: password file ".*" has group or world access; '
             r'permissions should be u=rw \(0600\) or less'),
            ("group-readable", self.password_file(self.server["password"], 0o640, "group"),
             r'Error running CLI App: password file ".*" has group or world access; '
             r'permissions should be u=rw \(0600\) or less'),
            ("a folder", self.workdir.home, r'Error running CLI App: password file ".*" is not a regular file'),
            ("wrong password", self.password_file("not-the-password\n", name="wrong"),
             r"Error connecting to Database: .*password authentication failed.*"),
        ]
        for name, path, pattern in cases:
            with self.subTest(name):
                self.assert_refused(path, pattern)

    def test_serves_with_a_good_file_tells_readiness_and_counts_what_it_did(self):
        simulator = Simulator(self.workdir.path)
        self.addCleanup(simulator.stop)
        notify_path = os.path.join(self.workdir.path, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        self.addCleanup(notify.close)

        daemon = self.start(self.password_file(self.server["password"] + "\nignored second line\n"), notify_path)
        notify.settimeout(PATIENCE)
        self.assertEqual(notify.recv(4096), b"READY=1")
        self.assertIn(f"Opening MessageServer on 0.0.0.0:{daemon.server_port}", daemon.text())
        subscriber = Subscriber(daemon.server_port, "watcher")
        self.addCleanup(subscriber.close)

        wait_until_quiet(simulator, daemon, [subscriber], 4, 8)  # two firings of one day each
        status, text = daemon.get("/metrics")
        self.assertEqual(status, 200)
        samples = parse_metrics(text)
        firings = len(simulator.requests()) // 4

        stored = query(self.server, self.dbname, "SELECT count(*) FROM nomination")[0][0]
        self.assertEqual(stored, 4 * ROWS_PER_DAY)  # one day per pipeline, updated by later firings
        for pipeline in MESSAGE_TYPES:
            self.assertEqual(sample(samples, "zentiq_pipeline_runs_total", pipeline=pipeline, result="success"),
                             firings)
            self.assertEqual(sample(samples, "zentiq_pipeline_runs_total", pipeline=pipeline, result="failure"), 0)
            self.assertEqual(sample(samples, "zentiq_pipeline_days_stored_total", pipeline=pipeline), firings)
            self.assertEqual(sample(samples, "zentiq_pipeline_records_stored_total", pipeline=pipeline),
                             firings * ROWS_PER_DAY)
            self.assertEqual(sample(samples, "zentiq_messages_published_total", message_type=pipeline), firings)
            self.assertLess(abs(time.time() - sample(samples, "zentiq_pipeline_last_success_timestamp_seconds",
                                                     pipeline=pipeline)), 60)
            self.assertGreater(sample(samples, "zentiq_pipeline_last_run_duration_seconds", pipeline=pipeline), 0)
        self.assertEqual(sample(samples, "zentiq_messages_delivered_total"), len(subscriber.received()))
        self.assertEqual(sample(samples, "zentiq_subscribers_connected"), len(MESSAGE_TYPES))
        self.assertEqual(sample(samples, "zentiq_subscriber_queue_keys"), 0)
        self.assertEqual(daemon.get("/healthz"), (200, "ok\n"))
        for secret in (self.server["password"], self.dbname, "watcher"):
            self.assertNotIn(secret, text)

        # A failing day shows in the failure counter and in the health.
        simulator.fail(bus_day_of(date.today()))
        wait_for(lambda: daemon.get("/healthz")[1].count("last run failed") == len(MESSAGE_TYPES),
                 f"every pipeline unhealthy:\n{daemon.text()}")
        status, health = daemon.get("/healthz")
        self.assertEqual(sorted(health.splitlines()),
                         [f"pipeline {p}: last run failed at extract: the request to "
                          f"/Nominations/GetCrossBorderOverviewValues failed with 500" for p in sorted(MESSAGE_TYPES)])
        samples = parse_metrics(daemon.get("/metrics")[1])
        for pipeline in MESSAGE_TYPES:
            self.assertGreater(sample(samples, "zentiq_pipeline_run_failures_total", pipeline=pipeline, step="extract"),
                               0)
            self.assertGreater(sample(samples, "zentiq_pipeline_runs_total", pipeline=pipeline, result="failure"), 0)

        # Healthy again once a run succeeds.
        simulator.fail()
        wait_for(lambda: daemon.get("/healthz") == (200, "ok\n"), f"a healthy report:\n{daemon.text()}")
        for prompt in PROMPTS:
            self.assertNotIn(prompt, daemon.text())
        self.assertNotIn(self.server["password"], daemon.text())


if __name__ == "__main__":
    unittest.main()
