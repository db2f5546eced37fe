"""Starting and stopping the daemon: the firing at start, the orderly stop on
SIGINT, SIGTERM and SIGHUP with the runs in progress, closed output
streams, and start-up failures that end with status 1."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from datetime import date, timedelta

import psycopg2

from daemon_support import (LOG_LINE, MESSAGE_TYPES, PATIENCE, ROWS_PER_DAY, Daemon, Subscriber,
                            WithSimulatorAndDatabase, bus_day_of, daemon_arguments, daemon_environment, free_port,
                            http_get, query, wait_for, wait_until_quiet)
from metrics_text import parse_metrics, sample
from test_service import ServiceDaemon

HOURLY = os.environ["ZENTIQ_E2E_HOURLY_BIN"]
SAVED = r"^\w+ successfully saved$"


class Lifecycle(WithSimulatorAndDatabase):
    def start(self, port=None):
        daemon = Daemon(self.server, self.dbname, self.workdir.home, port or free_port())
        self.addCleanup(daemon.kill)
        return daemon

    def start_service(self, program=None, port=None, notify_socket=None):
        path = os.path.join(self.workdir.path, "db-password")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.server["password"] + "\n")
        os.chmod(path, 0o600)
        extra = {} if program is None else {"program": program}
        daemon = ServiceDaemon(self.server, self.dbname, self.workdir.home, path, port or free_port(),
                               notify_socket, **extra)
        self.addCleanup(daemon.kill)
        return daemon

    def lock_the_table(self):
        """A transaction that holds the table nomination until released."""
        locker = psycopg2.connect(host=self.server["host"], port=self.server["port"], user=self.server["user"],
                                  password=self.server["password"], dbname=self.dbname)
        self.addCleanup(locker.close)
        with locker.cursor() as cursor:
            cursor.execute("LOCK TABLE nomination IN ACCESS EXCLUSIVE MODE")
        return locker

    def stored_days(self):
        return query(self.server, self.dbname, "SELECT count(*) FROM (SELECT DISTINCT business_day, "
                                               "interconnector_direction_a_id FROM nomination) AS days")[0][0]

    def test_a_stop_during_a_firing_stores_every_day_it_published(self):
        self.simulator.hold()
        daemon = self.start()
        daemon.wait_for_serving()
        subscriber = Subscriber(daemon.server_port, "watcher")
        self.addCleanup(subscriber.close)
        self.simulator.release()
        n = wait_until_quiet(self.simulator, daemon, [subscriber], 12, 12)

        # The store waits for the lock: the next firing publishes its first days and holds.
        locker = self.lock_the_table()
        wait_for(lambda: len(subscriber.received()) >= n + 4, f"batches published meanwhile:\n{daemon.text()}")
        os.kill(daemon.child.pid, signal.SIGTERM)
        published_at_stop, saved_at_stop = len(self.simulator.requests()), daemon.saved_lines()
        self.assertLess(saved_at_stop, published_at_stop, "the stop came while days waited to be stored")
        daemon.wait_for_text(LOG_LINE + r"received SIGTERM: stopping after the pipeline runs in progress "
                             r"\((\w+(, )?)+\), at most 1m0s \(a second signal ends at once\)$")
        time.sleep(3)
        self.assertTrue(daemon.child.isalive(), "the stop waits for the runs")
        locker.commit()

        self.assertEqual(daemon.wait_for_end(), 0)
        text = daemon.text()
        self.assertRegex(text, LOG_LINE + r"every pipeline run in progress has ended\n(.*\n)*" + LOG_LINE + "stopped\n")
        self.assertNotIn("error: ", text)
        published = len(self.simulator.requests())
        self.assertEqual(daemon.saved_lines(), published, "every requested day was published and stored")
        self.assertEqual(self.stored_days(), 12)
        print(f"\nstop during a firing: {published_at_stop - n} days published and {saved_at_stop - n} stored at "
              f"SIGTERM; at the end {published - n} published, {daemon.saved_lines() - n} stored, "
              f"{len(subscriber.received()) - n} delivered", file=sys.stderr)

    def test_runs_that_outlast_the_stop_are_cut_off_and_named(self):
        daemon = self.start()
        daemon.wait_for_text(SAVED, 12)
        locker = self.lock_the_table()
        saved = daemon.saved_lines()
        wait_for(lambda: len(self.simulator.requests()) >= saved + 4, "a firing held up by the lock")
        os.kill(daemon.child.pid, signal.SIGTERM)
        waiting = LOG_LINE + r"received SIGTERM: stopping after the pipeline runs in progress \(([\w, ]+)\)"
        daemon.wait_for_text(waiting)
        daemon.wait_for_text(LOG_LINE + r"error: pipeline runs cut off after 1m0s: ")  # the lock outlasts the stop
        self.assertEqual(daemon.wait_for_end(), 0)
        locker.rollback()
        text = daemon.text()
        cut = re.search(LOG_LINE + r"error: pipeline runs cut off after 1m0s: ([\w, ]+)\n", text).group(1)
        self.assertEqual(cut, re.search(waiting, text).group(1))
        self.assertEqual(sorted(set(cut.split(", "))), sorted(MESSAGE_TYPES))
        self.assertRegex(text, LOG_LINE + r"stopped\n$")

    def test_a_second_signal_ends_at_once(self):
        daemon = self.start()
        daemon.wait_for_text(SAVED, 12)
        self.lock_the_table()
        saved = daemon.saved_lines()
        wait_for(lambda: len(self.simulator.requests()) > saved, "a day published meanwhile")
        os.kill(daemon.child.pid, signal.SIGTERM)
        daemon.wait_for_text(r"received SIGTERM: stopping after")
        os.kill(daemon.child.pid, signal.SIGINT)
        self.assertEqual(daemon.wait_for_end(), 128 + signal.SIGINT)
        self.assertRegex(daemon.text(), LOG_LINE + r"received SIGINT again: ending at once\n")

    def test_interrupt_key_term_and_hangup_stop_in_order(self):
        ways = [("Ctrl+C", "SIGINT", lambda d: d.child.sendintr()),
                ("SIGTERM", "SIGTERM", lambda d: os.kill(d.child.pid, signal.SIGTERM)),
                ("SIGHUP", "SIGHUP", lambda d: os.kill(d.child.pid, signal.SIGHUP))]
        for way, name, send in ways:
            with self.subTest(way):
                daemon = self.start()
                daemon.wait_for_text(SAVED, 1)
                send(daemon)
                self.assertEqual(daemon.wait_for_end(), 0)
                text = daemon.text()
                self.assertRegex(text, LOG_LINE + f"received {name}: stopping")
                self.assertRegex(text, LOG_LINE + r"stopped\n$")
                self.assertNotIn("error: ", text)

    def test_a_service_tells_systemd_it_is_stopping(self):
        notify_path = os.path.join(self.workdir.path, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        self.addCleanup(notify.close)
        notify.settimeout(PATIENCE)
        daemon = self.start_service(notify_socket=notify_path)
        self.assertEqual(notify.recv(4096), b"READY=1")
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(notify.recv(4096), b"STOPPING=1")
        self.assertEqual(daemon.wait_for_end(), 0)

    def test_the_first_firing_comes_at_start_and_a_restart_repairs_the_window(self):
        """The hourly build: nothing but the firing at start can store a day
        within the test."""
        # A start while the RNP service fails: every pipeline runs, fails and
        # is known never to have succeeded.
        today = date.today()
        self.simulator.fail(bus_day_of(today), bus_day_of(today + timedelta(days=1)))  # also past midnight
        daemon = self.start_service(program=HOURLY)
        wait_for(lambda: daemon.text().count("error: ") == 4, f"four failed runs:\n{daemon.text()}")
        samples = parse_metrics(http_get(daemon.server_port, "/metrics")[1])
        self.assertGreater(sample(samples, "zentiq_start_time_seconds"), 0)
        self.assertEqual(sample(samples, "zentiq_pipeline_leader"), 1)  # the local queue: it runs every firing
        for pipeline in MESSAGE_TYPES:
            self.assertIn(("zentiq_pipeline_last_success_timestamp_seconds", frozenset({("pipeline", pipeline)})),
                          samples)
            self.assertEqual(sample(samples, "zentiq_pipeline_last_success_timestamp_seconds", pipeline=pipeline), 0)
        self.assertEqual(http_get(daemon.server_port, "/healthz")[0], 503)
        daemon.kill()  # a crash

        self.simulator.fail()
        started = time.monotonic()
        daemon = self.start_service(program=HOURLY)
        wait_for(lambda: daemon.saved_lines() >= 1, f"a stored day:\n{daemon.text()}")
        first_stored = time.monotonic() - started
        wait_for(lambda: daemon.saved_lines() == 4, f"every pipeline's day:\n{daemon.text()}")
        every_stored = time.monotonic() - started
        self.assertEqual(query(self.server, self.dbname, "SELECT count(*) FROM nomination")[0][0], 4 * ROWS_PER_DAY)
        samples = parse_metrics(http_get(daemon.server_port, "/metrics")[1])
        start_time = sample(samples, "zentiq_start_time_seconds")
        for pipeline in MESSAGE_TYPES:
            self.assertEqual(sample(samples, "zentiq_pipeline_runs_total", pipeline=pipeline, result="success"), 1)
            self.assertGreaterEqual(sample(samples, "zentiq_pipeline_last_success_timestamp_seconds",
                                           pipeline=pipeline), start_time)
        self.assertEqual(http_get(daemon.server_port, "/healthz"), (200, "ok\n"))
        print(f"\nfirst firing at start: first day stored {first_stored:.2f} s after the start, "
              f"all four pipelines {every_stored:.2f} s", file=sys.stderr)

    def test_a_closed_output_stream_is_noted_once_and_the_daemon_goes_on(self):
        cases = [("standard output", "stdout", "stderr", "standard output lost (Broken pipe): "
                  "confirmations are no longer shown"),
                 ("standard error", "stderr", "stdout", "standard error lost (Broken pipe): "
                  "log lines are no longer shown")]
        for what, closed, kept, note in cases:
            with self.subTest(what):
                port = free_port()
                password = os.path.join(self.workdir.path, "db-password")
                with open(password, "w", encoding="utf-8") as f:
                    f.write(self.server["password"] + "\n")
                os.chmod(password, 0o600)
                before = len(self.simulator.requests())
                process = subprocess.Popen(
                    [os.environ["ZENTIQ_E2E_BIN"], *daemon_arguments(self.server, self.dbname, port,
                                                                     ["--daysinpast", "0", "--daysinfuture", "0"])],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=daemon_environment(self.workdir.home, ZENTIQ_DB_PASSWORD_FILE=password))
                self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                getattr(process, closed).close()
                kept_text = []
                reader = threading.Thread(target=lambda: kept_text.append(getattr(process, kept).read()))
                reader.start()
                # Two firings: written lines after the loss fail quietly. A
                # daemon that ended meanwhile said why on the lost stream:
                # its status tells at once.
                def two_firings(process=process):
                    self.assertIsNone(process.poll(), "the daemon ended before two firings")
                    return len(self.simulator.requests()) >= before + 8
                wait_for(two_firings, "two firings")
                wait_for(lambda: http_get(port, "/healthz") == (200, "ok\n"), "a healthy daemon")
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(PATIENCE), 0)
                reader.join(PATIENCE)
                getattr(process, kept).close()
                self.assertEqual(len(re.findall(re.escape(note), kept_text[0])), 1, kept_text[0])

    def test_a_taken_port_or_queue_is_a_failure_with_its_reason(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        daemon = self.start_service(port=port)
        self.assertEqual(daemon.wait_for_end(), 1)
        self.assertRegex(daemon.text(), LOG_LINE + re.escape(f"error: message server: listen tcp :{port}: bind: "
                                                             "Address already in use") + "\n$")

        first = self.start_service()
        wait_for(lambda: "Opening MessageServer" in first.text(), "the first daemon serving")
        second = self.start_service()
        self.assertEqual(second.wait_for_end(), 1)
        self.assertRegex(second.text(), LOG_LINE + r"error: queue: .*LOCK.* \(is another zentiq running with this "
                                                   r"HOME\?\)\n$")
        self.assertTrue(first.process.poll() is None, "the first daemon goes on")


if __name__ == "__main__":
    unittest.main()
