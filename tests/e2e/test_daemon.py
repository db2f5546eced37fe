"""The running daemon end to end: the test build of zentiq (RNP API at the
loopback simulator, pipelines every few seconds) on a pseudo-terminal,
against PostgreSQL, with real WebSocket subscribers."""

import os
import re
import socket
import subprocess
import unittest
from collections import Counter
from datetime import date, datetime, timedelta, timezone

from daemon_support import (IC_IDS, LOG_LINE, MESSAGE_TYPES, ROWS_PER_DAY, Daemon, PrivateCluster, Subscriber,
                            WithSimulatorAndDatabase, bus_day_of, drop_database, free_port, query, wait_for,
                            wait_until_quiet)

SAVED = r"^\w+ successfully saved$"


def local_today(offset_hours=None):
    if offset_hours is None:
        return date.today()
    return (datetime.now(timezone.utc) + timedelta(hours=offset_hours)).date()


def window(today, days_in_past, days_in_future):
    return [bus_day_of(today + timedelta(days=k)) for k in range(-days_in_past, days_in_future + 1)]


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(any(x == y for y in rest) for x in part)


def record_key(record):
    return (record["businessDay"], record["interconnectorDirectionAId"], record["interconnectorDirectionBId"],
            record["timeFrom"], record["direction"], float(record["flow"]))


ROW_KEY_SQL = ("SELECT business_day, interconnector_direction_a_id, interconnector_direction_b_id, time_from, "
               "direction, flow::float8 FROM nomination")


class DaemonTest(WithSimulatorAndDatabase):
    def start(self, extra_args=(), tz=None, server=None, password=None):
        daemon = Daemon(server or self.server, self.dbname, self.workdir.home, free_port(), extra_args,
                        tz=tz, password=password)
        self.addCleanup(daemon.kill)
        return daemon

    def subscribe(self, daemon, name):
        subscriber = Subscriber(daemon.server_port, name)
        self.addCleanup(subscriber.close)
        return subscriber

    def rows(self, sql, server=None):
        return query(server or self.server, self.dbname, sql)

    def wait_until_quiet(self, daemon, subscribers, per_firing, at_least):
        return wait_until_quiet(self.simulator, daemon, subscribers, per_firing, at_least)

    def test_a_firing_publishes_and_stores_every_day_and_the_next_one_updates(self):
        first_day = local_today()
        self.simulator.hold()
        daemon = self.start()
        daemon.wait_for_serving()
        subscriber = self.subscribe(daemon, "all")
        self.simulator.release()
        n = self.wait_until_quiet(daemon, [subscriber], 12, 12)  # four pipelines, one day back to one ahead

        # Each firing publishes one message per day and pipeline, each the day's records.
        received = subscriber.received()[:n]
        counts = Counter((t, batch[0]["businessDay"]) for t, batch in received)
        expected = [{(t, d) for t in MESSAGE_TYPES for d in window(today, 1, 1)}
                    for today in {first_day, local_today()}]
        self.assertIn(set(counts), expected)
        self.assertEqual(set(counts.values()), {n // 12})
        for message_type, batch in received:
            self.assertEqual(len(batch), ROWS_PER_DAY, message_type)

        # The table holds exactly the records that were published.
        published = sorted({record_key(r) for _, batch in received for r in batch})
        self.assertEqual(len(published), 12 * ROWS_PER_DAY)
        self.assertEqual(sorted(self.rows(ROW_KEY_SQL)), published)

        # Later firings update the same rows.
        self.wait_until_quiet(daemon, [subscriber], 12, n + 12)
        self.assertEqual(self.rows("SELECT count(*), count(*) FILTER (WHERE updated_at > created_at) "
                                   "FROM nomination"), [(len(published), len(published))])
        self.assertEqual(daemon.count(r"error:"), 0, daemon.text())

    def test_the_window_runs_from_days_in_past_to_days_in_future_in_the_local_zone(self):
        # Zones without summer time, east and west of UTC, in POSIX form.
        for tz, offset_hours in [("<+09>-9", 9), ("<-10>10", -10)]:
            with self.subTest(tz=tz):
                before = len(self.simulator.requests())
                first_day = local_today(offset_hours)
                daemon = self.start(["--daysinpast", "2", "--daysinfuture", "1"], tz=tz)
                daemon.wait_for_text(SAVED, 4 * 4)
                daemon.kill()
                requests = self.simulator.requests()[before:]
                windows = [window(today, 2, 1) for today in {first_day, local_today(offset_hours)}]
                for name, ic_id in IC_IDS.items():
                    days = [d for i, d in requests if i == ic_id]
                    # A later run may overlap the first: the first run's
                    # offsets -2, -1, 0, 1 are in order among the requests.
                    self.assertTrue(any(days[0] == w[0] and is_subsequence(w, days) and set(days) <= set(w)
                                        for w in windows), f"{name}: {days} for {windows}")

    def test_a_failing_day_ends_the_run_keeps_earlier_days_and_the_next_firing_retries(self):
        today = local_today()
        days = window(today, 2, 1)
        self.simulator.fail(days[1])  # offset -1
        daemon = self.start(["--daysinpast", "2", "--daysinfuture", "1"])
        failure = LOG_LINE + r"error: (\w+): the request to /Nominations/GetCrossBorderOverviewValues failed with 500$"
        daemon.wait_for_text(failure, 4)
        self.assertEqual(set(re.findall(failure, daemon.text(), re.M)), set(MESSAGE_TYPES))
        self.assertEqual(self.rows("SELECT DISTINCT business_day FROM nomination"), [(days[0],)])
        self.assertFalse({d for _, d in self.simulator.requests()} & set(days[2:]),
                         "no day after the failing one is requested")

        self.simulator.fail()
        stored = lambda: sorted(self.rows("SELECT DISTINCT business_day FROM nomination"))
        wait_for(lambda: stored() == [(d,) for d in days], f"every day stored:\n{daemon.text()}")

    def test_postgresql_stopped_and_back_costs_firings_not_the_daemon(self):
        cluster = PrivateCluster(self.workdir.path)
        self.addCleanup(cluster.close)
        query(cluster.settings(), "postgres", f'CREATE DATABASE "{self.dbname}"')
        daemon = self.start(server=cluster.settings())
        daemon.wait_for_text(SAVED, 12)

        cluster.stop()
        errors = daemon.count(r"error: \w+: ")
        daemon.wait_for_text(LOG_LINE + r"error: \w+: ", errors + 4)
        self.assertTrue(daemon.child.isalive())

        cluster.start()
        errors = daemon.count(r"error: \w+: ")
        saved = daemon.count(SAVED)
        daemon.wait_for_text(SAVED, saved + 12)
        self.assertEqual(daemon.count(r"error: \w+: "), errors, "the first firing after the return succeeds")
        self.assertEqual(self.rows("SELECT count(*) FROM nomination", server=cluster.settings()),
                         [(4 * 3 * ROWS_PER_DAY,)])

    def test_a_password_with_quote_backslash_blank_and_equals_sign_connects(self):
        role = "e2e_role_" + self.dbname[4:]
        password = "it's a \\ \"pass\"=word"
        query(self.server, "postgres", f'CREATE ROLE "{role}" LOGIN PASSWORD %s', (password,))
        self.addCleanup(query, self.server, "postgres", f'DROP ROLE IF EXISTS "{role}"')
        self.addCleanup(drop_database, self.server, self.dbname)  # before the role that owns it
        query(self.server, "postgres", f'ALTER DATABASE "{self.dbname}" OWNER TO "{role}"')
        daemon = self.start(server=dict(self.server, user=role, password=password))
        daemon.wait_for_serving()
        daemon.wait_for_text(SAVED, 1)
        self.assertNotIn("Error", daemon.text())
        self.assertNotIn("pass\"=word", daemon.text())

    def test_a_wrong_password_is_fatal(self):
        daemon = self.start(password="not-the-password")
        self.assertEqual(daemon.wait_for_end(), 1)
        text = daemon.text()
        self.assertRegex(text, LOG_LINE + r"Error connecting to Database: .*password authentication failed")
        self.assertNotIn("not-the-password", text)

    def test_help_touches_no_database(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        for args in [[], ["run", "--help", "-N", "x", "-H", "127.0.0.1", "-P", str(port)]]:
            with self.subTest(args=args):
                done = subprocess.run([os.environ["ZENTIQ_E2E_BIN"], *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0)
                self.assertIn("USAGE", done.stdout)
        listener.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            listener.accept()

    def test_a_subscriber_that_was_away_gets_its_backlog_in_publish_order(self):
        self.simulator.hold()
        daemon = self.start()
        daemon.wait_for_serving()
        present = self.subscribe(daemon, "present")  # connected all along: the publish order
        away = self.subscribe(daemon, "away")
        self.simulator.release()
        n = self.wait_until_quiet(daemon, [present, away], 12, 12)
        away.close()
        before = {t: [b[0]["businessDay"] for m, b in away.received() if m == t] for t in MESSAGE_TYPES}
        self.wait_until_quiet(daemon, [present], 12, n + 24)  # two firings while away

        again = self.subscribe(daemon, "away")
        wait_for(lambda: len(again.received()) >= 24, "the backlog")
        for message_type in MESSAGE_TYPES:
            returned = [b[0]["businessDay"] for m, b in again.received() if m == message_type]
            order = [b[0]["businessDay"] for m, b in present.received() if m == message_type]
            self.assertGreaterEqual(len(returned), 6, message_type)
            whole = before[message_type] + returned
            self.assertEqual(whole, order[:len(whole)], message_type)

if __name__ == "__main__":
    unittest.main()
