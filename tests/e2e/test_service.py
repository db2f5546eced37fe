"""The daemon as a service manager runs it: no terminal (standard input from
/dev/null), the password from ZENTIQ_DB_PASSWORD_FILE, readiness told over
$NOTIFY_SOCKET, and watched through /metrics and /healthz."""

import os
import socket
import struct
import subprocess
import threading
import time
import unittest
from datetime import date

from daemon_support import (MESSAGE_TYPES, PATIENCE, ROWS_PER_DAY, Simulator, Subscriber, WithDatabase, ZENTIQ,
                            bus_day_of, daemon_arguments, daemon_environment, free_port, http_get, query, wait_for,
                            wait_for_server, wait_until_quiet)
from metrics_text import parse_metrics, sample

PROMPTS = ("Enter the Database password", "Do you wish to download")

# Tags of POSIX ACL entries as the kernel stores them (linux/posix_acl.h).
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
ACL_UNDEFINED_ID = 0xFFFFFFFF
NOBODY = 65534


class ServiceDaemon:
    """zentiq without a terminal; its standard output and error are kept."""

    def __init__(self, server, dbname, home, password_file, server_port, notify_socket=None, extra_env=None,
                 program=ZENTIQ, extra_args=(), scheme="http", tls=None):
        env = daemon_environment(home, ZENTIQ_DB_PASSWORD_FILE=password_file, **(extra_env or {}))
        if notify_socket:
            env["NOTIFY_SOCKET"] = notify_socket
        self.server_port = server_port
        self.scheme, self.tls = scheme, tls
        args = [program, *daemon_arguments(server, dbname, server_port,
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

    def wait_for_text(self, fragment):
        """Until the output holds `fragment`: a line may still be in the pipe
        when what it reports shows elsewhere."""
        wait_for(lambda: fragment in self.text(), f"{fragment!r} in:\n{self.text()}")

    def wait_for_serving(self):
        wait_for_server(self)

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
        return http_get(self.server_port, path, self.scheme, self.tls)


class ServiceMode(WithDatabase):
    def password_file(self, content, mode=0o600, name="db-password"):
        path = os.path.join(self.workdir.path, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def start(self, password_file, notify_socket=None, extra_env=None):
        daemon = ServiceDaemon(self.server, self.dbname, self.workdir.home, password_file, free_port(), notify_socket,
                               extra_env)
        self.addCleanup(daemon.kill)
        return daemon

    def with_acl(self, path, *entries, mode=0o600):
        """`path` with its mode and an access ACL of (tag, permissions, id)
        entries besides those that the mode gives, set as the kernel stores
        it (what `setfacl` writes)."""
        os.chmod(path, mode)
        base = [(ACL_USER_OBJ, (mode >> 6) & 7, ACL_UNDEFINED_ID), (ACL_OTHER, mode & 7, ACL_UNDEFINED_ID)]
        if not any(tag == ACL_GROUP_OBJ for tag, _, _ in entries):
            base.append((ACL_GROUP_OBJ, (mode >> 3) & 7, ACL_UNDEFINED_ID))
        acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in sorted(base + list(entries)))
        try:
            os.setxattr(path, "system.posix_acl_access", acl)
        except OSError as e:
            self.skipTest(f"the file system takes no ACL: {e}")
        return path

    def assert_refused(self, password_file, message_pattern, extra_env=None):
        daemon = self.start(password_file, extra_env=extra_env)
        self.assertEqual(daemon.wait_for_end(), 1)
        text = daemon.text()
        # The last line says why; before it at most the update check's line,
        # and none for a refused file, which is read before that check.
        lines = text.splitlines()
        self.assertLessEqual(len(lines), 1 if "password file" in message_pattern else 2, text)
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
            # Opening a FIFO waits for a writer unless told not to.
            ("a FIFO", self.fifo(), r'Error running CLI App: password file ".*" is not a regular file'),
            ("a device", "/dev/zero", r'Error running CLI App: password file ".*" is not a regular file'),
            ("larger than 64 KiB", self.password_file("x" * 65536 + "\n", name="large"),
             r'Error running CLI App: password file ".*" is larger than 64 KiB'),
            # An ACL that grants another user, or the group, read access.
            ("ACL for another user",
             self.with_acl(self.password_file(self.server["password"], name="acl-other"),
                           (ACL_USER, 4, NOBODY), (ACL_MASK, 4, ACL_UNDEFINED_ID)),
             r'Error running CLI App: password file ".*" has group or world access; '
             r'permissions should be u=rw \(0600\) or less'),
            ("ACL for the group",
             self.with_acl(self.password_file(self.server["password"], name="acl-group"),
                           (ACL_GROUP, 4, NOBODY), (ACL_MASK, 4, ACL_UNDEFINED_ID)),
             r'Error running CLI App: password file ".*" has group or world access; '
             r'permissions should be u=rw \(0600\) or less'),
            # The wrong password shows that the file itself was taken.
            ("wrong password", self.password_file("not-the-password\n", name="wrong"),
             r"Error connecting to Database: .*password authentication failed.*"),
            # As setfacl leaves a file whose only named entry is its owner
            # (ls shows -r--r-----+): nobody else may read it.
            ("ACL for the owner alone",
             self.with_acl(self.password_file("not-the-password\n", name="acl-owner"),
                           (ACL_USER, 4, os.getuid()), (ACL_MASK, 4, ACL_UNDEFINED_ID), mode=0o400),
             r"Error connecting to Database: .*password authentication failed.*"),
            # Entries that the mask cancels grant nothing.
            ("ACL masked to nothing",
             self.with_acl(self.password_file("not-the-password\n", name="acl-masked"),
                           (ACL_USER, 4, NOBODY), (ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID),
                           (ACL_MASK, 0, ACL_UNDEFINED_ID)),
             r"Error connecting to Database: .*password authentication failed.*"),
        ]
        for name, path, pattern in cases:
            with self.subTest(name):
                self.assert_refused(path, pattern)

    def test_takes_a_credential_as_systemd_254_hands_it_over(self):
        """0400 with an ACL for the service's user, which may not be the
        owner: taken inside $CREDENTIALS_DIRECTORY, refused elsewhere."""
        credentials = os.path.join(self.workdir.path, "credentials")
        os.mkdir(credentials, 0o700)
        for folder, pattern in [
            (credentials, r"Error connecting to Database: .*password authentication failed.*"),
            (self.workdir.path, r'Error running CLI App: password file ".*" has group or world access; '
                                r'permissions should be u=rw \(0600\) or less'),
        ]:
            with self.subTest(folder=os.path.basename(folder)):
                path = os.path.join(folder, "db-password")
                with open(path, "w", encoding="utf-8") as f:
                    f.write("not-the-password\n")
                self.with_acl(path, (ACL_USER, 4, NOBODY), (ACL_MASK, 4, ACL_UNDEFINED_ID), mode=0o400)
                self.assert_refused(path, pattern, extra_env={"CREDENTIALS_DIRECTORY": credentials})

    def fifo(self):
        path = os.path.join(self.workdir.path, "fifo")
        os.mkfifo(path, 0o600)
        return path

    def test_serves_with_a_good_file_tells_readiness_and_counts_what_it_did(self):
        simulator = Simulator(self.workdir.path)
        self.addCleanup(simulator.stop)
        notify_path = os.path.join(self.workdir.path, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        self.addCleanup(notify.close)

        simulator.hold()
        daemon = self.start(self.password_file(self.server["password"] + "\nignored second line\n"), notify_path)
        notify.settimeout(PATIENCE)
        self.assertEqual(notify.recv(4096), b"READY=1")
        daemon.wait_for_serving()
        subscriber = Subscriber(daemon.server_port, "watcher")
        self.addCleanup(subscriber.close)
        simulator.release()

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
        # Only our own words: the cause, which may name hosts, the database
        # or SQL, is in the log alone.
        self.assertEqual(sorted(health.splitlines()),
                         [f"pipeline {p}: last run failed at extract (see the log)" for p in sorted(MESSAGE_TYPES)])
        for p in MESSAGE_TYPES:
            daemon.wait_for_text(f"error: {p}: the request to /Nominations/GetCrossBorderOverviewValues "
                                 "failed with 500")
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
