"""Several daemons sharing one queue on a real three-node NATS JetStream
cluster (tests/support/nats_cluster.py), against the RNP simulator and a
real PostgreSQL: a subscriber moves between daemons, one daemon runs the
pipelines and another takes over, nodes die during delivery, and the
whole cluster goes away for a while.

What the stream holds is the truth of what was published: each
subscriber's batches of a type must hold the stream's batches of that type
in order, where batches may come again (redeliveries after a failure: one
right after itself, or, when every node died before acknowledgements were
stored, a run of recent ones)."""

import base64
import json
import os
import re
import time
import unittest

from daemon_support import (LOG_LINE, MESSAGE_TYPES, PATIENCE, Daemon, Subscriber, ToolSubscriber,
                            WithSimulatorAndDatabase, free_port, http_get, query, wait_for)
from metrics_text import parse_metrics, sample
from nats_cluster import NatsCluster

STREAM = "ZENTIQ"  # every message type's subject is in it
FIRING_SECONDS = 5  # the schedule of the test build
PER_FIRING = 12  # four pipelines, one day back to one ahead
RUN_FAILED = LOG_LINE + r"error: \w+: "
NOT_LEADER = "pipelines run on another daemon"
LEADS = "this daemon runs the pipelines"
RUNNING = (200, "ok\nrole: running the pipelines\n")
STANDING_BY = (200, "ok\nrole: standing by\n")
PAUSE_SECONDS = 30


def collapsed(days):
    """The sequence without immediate repeats: a batch redelivered right
    after itself counts once."""
    return [d for i, d in enumerate(days) if i == 0 or days[i - 1] != d]


def in_order_at_least_once(published, received):
    """Whether `received` holds every batch of `published` in its order,
    redeliveries aside."""
    remaining = iter(received)
    return all(any(r == p for r in remaining) for p in collapsed(published))


def days_by_type(messages):
    """{type: [businessDay of each batch, in arrival order]} of (type, batch) pairs."""
    days = {t: [] for t in MESSAGE_TYPES}
    for message_type, batch in messages:
        days[message_type].append(batch[0]["businessDay"])
    return days


class ClusterCase(WithSimulatorAndDatabase):
    """A three-node cluster of the test's own; daemons with their own home
    folders, all on that cluster and one database."""

    def setUp(self):
        super().setUp()
        self.cluster = NatsCluster(self.workdir.path, secure=True)
        self.addCleanup(self.cluster.cleanup)
        self.cluster.start()
        self.cluster.wait_ready()

    def start_daemon(self, name):
        home = os.path.join(self.workdir.path, f"home-{name}")
        os.makedirs(home, exist_ok=True)
        daemon = Daemon(self.server, self.dbname, home, free_port(),
                        extra_args=("--queueurl", self.cluster.urls, *self.cluster.daemon_args, "--daysinpast", "1",
                                    "--daysinfuture", "1"))
        self.addCleanup(daemon.kill)
        daemon.wait_for_serving()
        return daemon

    def subscribe(self, daemon, name):
        subscriber = Subscriber(daemon.server_port, name)
        self.addCleanup(subscriber.close)
        return subscriber

    def published_days(self):
        """{type: [businessDay of each batch the stream holds, in order]}."""
        days = {t: [] for t in MESSAGE_TYPES}
        for subject, data in self.cluster.stream_messages(STREAM):
            types = [t for t in MESSAGE_TYPES if subject.endswith(t)]
            self.assertEqual(len(types), 1, f"the subject {subject} names one message type")
            days[types[0]].append(json.loads(data)[0]["businessDay"])
        return days

    def last_sequence(self):
        """The stream's last sequence number; 0 while no node answers."""
        try:
            info = self.cluster.jetstream_api(self.cluster.running()[0], f"STREAM.INFO.{STREAM}")
        except (OSError, IndexError, AssertionError):
            return 0
        return (info.get("state") or {}).get("last_seq", 0)

    def deliver_to_three_subscribers(self, failover=False):
        """Daemons a and b, subscribers one and two on a and three on b,
        all subscribed before the first firing; returns (subscribers,
        daemons) once deliveries are under way. With `failover` a runs the
        pipelines (it takes the lock before b starts) and the subscribers
        are the subscriber tool, given their daemon's address and then the
        other's, so that they move when their daemon dies."""
        self.simulator.hold()
        a = self.start_daemon("a")
        if failover:
            a.wait_for_text(re.escape(LEADS))
        b = self.start_daemon("b")
        if failover:
            def subscribe(daemon, name):
                other = b if daemon is a else a
                subscriber = ToolSubscriber([daemon.server_port, other.server_port], name)
                self.addCleanup(subscriber.close)
                return subscriber
        else:
            subscribe = self.subscribe
        subscribers = [subscribe(a, "one"), subscribe(a, "two"), subscribe(b, "three")]
        self.simulator.release()
        daemons = [a, b]
        wait_for(lambda: all(len(s.received()) >= PER_FIRING // 2 for s in subscribers),
                 "deliveries under way:\n" + "\n".join(d.text() for d in daemons))
        return subscribers, daemons

    def report_longest_gap(self, fault, subscribers, start):
        """Prints the longest gap between `start` (the fault) and the last
        batch at each subscriber; called once they have every batch."""
        gaps = [s.longest_gap(start, s.last_arrival()) for s in subscribers]
        print(f"longest gap between batches at a subscriber after {fault}: {max(gaps):.1f} s "
              f"(firings every {FIRING_SECONDS} s; per subscriber {', '.join(f'{g:.1f}' for g in gaps)})")

    def wait_for_publishes(self, more, daemons):
        n = self.last_sequence() + more
        wait_for(lambda: self.last_sequence() >= n,
                 f"{more} more batches in the stream:\n" + "\n".join(d.text() for d in daemons))

    def subscriber_record(self, subscriber_id, i=None):
        """The record of `subscriber_id` in the subscriber bucket (its key:
        the id's bytes in hexadecimal) as text, None when there is none."""
        i = self.cluster.running()[0] if i is None else i
        answer = self.cluster.jetstream_api(i, f"STREAM.MSG.GET.KV_{STREAM}-subscribers",
                                            {"last_by_subj": f"$KV.{STREAM}-subscribers.{subscriber_id.encode().hex()}"})
        if "message" not in answer:
            return None
        return base64.b64decode(answer["message"].get("data", "")).decode()

    def wait_for_records(self, name, daemon):
        """Waits until subscriber `name`'s ids ("<name>.<type>") each have
        a record whose lease a daemon holds."""
        def present():
            try:
                records = [self.subscriber_record(f"{name}.{t}") for t in MESSAGE_TYPES]
            except (OSError, AssertionError):
                return False
            return all(r is not None and "\nholder -\n" not in r for r in records)
        wait_for(present, f"the records of {name}:\n{daemon.text()}")

    def health(self, daemon):
        return http_get(daemon.server_port, "/healthz")

    def wait_for_every_batch(self, subscribers, daemons):
        """Holds the simulator (no new batch), then waits until each
        subscriber has the stream's batches of each type in order, apart
        from redeliveries."""
        self.simulator.hold()
        self.addCleanup(lambda: os.path.exists(self.simulator.hold_file) and self.simulator.release())
        state = {}

        def caught_up():
            published = self.published_days()
            state["published"] = published
            state["received"] = [days_by_type(s.received()) for s in subscribers]
            for received in state["received"]:
                for t in MESSAGE_TYPES:
                    if not in_order_at_least_once(published[t], received[t]):
                        return False
            return True

        try:
            wait_for(caught_up, "every batch at every subscriber", patience=PATIENCE)
        except AssertionError:
            self.fail(f"subscribers and stream differ:\nstream: {state.get('published')}\n"
                      f"subscribers: {state.get('received')}\n" + "\n".join(d.text() for d in daemons))
        return state["published"]


class Moving(ClusterCase):
    def test_a_subscriber_moving_to_another_daemon_gets_the_backlog_in_order(self):
        self.simulator.hold()
        a, b = self.start_daemon("a"), self.start_daemon("b")
        info = self.cluster.jetstream_api(0, f"STREAM.INFO.{STREAM}")["config"]
        self.assertEqual((info["num_replicas"], info["max_age"]), (3, 129600 * 10**9))  # the default --ttl
        present = self.subscribe(b, "present")  # connected all along: the publish order
        mover = self.subscribe(a, "mover")
        self.simulator.release()
        wait_for(lambda: len(mover.received()) >= PER_FIRING, f"a firing's batches:\n{a.text()}\n{b.text()}")
        # The mover leaves when nothing is on its way to it: a batch that
        # reached its machine but not its reader would be lost by design
        # (delivered means received by the machine).
        self.wait_for_every_batch([present, mover], [a, b])

        a.kill()  # kill -9: the mover's connections end without a word
        mover.close()
        before = days_by_type(mover.received())
        self.simulator.release()
        wait_for(lambda: len(present.received()) >= len(mover.received()) + 2 * PER_FIRING,
                 f"two more firings' batches while the mover is away:\n{b.text()}")

        again = self.subscribe(b, "mover")
        wait_for(lambda: sum(len(collapsed(d)) for d in days_by_type(again.received()).values()) >= 2 * PER_FIRING,
                 "the backlog at the other daemon")
        order = days_by_type(present.received())
        returned = days_by_type(again.received())
        for t in MESSAGE_TYPES:
            whole = collapsed(before[t] + returned[t])
            self.assertEqual(whole, collapsed(order[t])[:len(whole)],
                             f"{t}: before {before[t]}, returned {returned[t]}, present {order[t]}")


class OneExtractor(ClusterCase):
    def leader_metric(self, daemon):
        status, text = http_get(daemon.server_port, "/metrics")
        self.assertEqual(status, 200)
        return sample(parse_metrics(text), "zentiq_pipeline_leader")

    def test_one_daemon_runs_the_pipelines_and_another_takes_over_when_it_dies_during_delivery(self):
        subscribers, (leader, follower) = self.deliver_to_three_subscribers(failover=True)
        wait_for(lambda: leader.saved_lines() >= 2 * PER_FIRING, f"two firings:\n{leader.text()}")
        follower.wait_for_text(re.escape(NOT_LEADER))
        self.assertEqual(follower.count(re.escape(NOT_LEADER)), 1, "logged once")
        self.assertEqual(follower.saved_lines(), 0, follower.text())
        # Every request came from the leader: one request per batch it saved.
        wait_for(lambda: len(self.simulator.requests()) % PER_FIRING == 0
                 and len(self.simulator.requests()) == leader.saved_lines(), f"a quiet moment:\n{leader.text()}")
        self.assertEqual((self.leader_metric(leader), self.leader_metric(follower)), (1, 0))
        self.assertEqual(self.health(leader), RUNNING)
        self.assertEqual(self.health(follower), STANDING_BY)

        # kill -9 while firings go on and the subscribers are connected:
        # its database session ends, and with it the lock. The other daemon takes over within two
        # firings (the patience adds a run's time); the subscribers of the
        # dead one move to it.
        fault = time.monotonic()
        leader.kill()
        wait_for(lambda: self.health(follower) == RUNNING, f"the other daemon taking over:\n{follower.text()}",
                 patience=2 * FIRING_SECONDS + 30)
        self.assertEqual(self.leader_metric(follower), 1)
        self.wait_for_publishes(PER_FIRING, [follower])
        wait_for(lambda: all(set(s.connections().values()) == {follower.server_port} for s in subscribers),
                 f"every subscriber at the other daemon: {[s.notices for s in subscribers]}")
        self.wait_for_every_batch(subscribers, [follower])
        self.assertGreater(follower.saved_lines(), 0, follower.text())
        self.report_longest_gap("kill -9 of the daemon running the pipelines", subscribers, fault)

    def test_a_run_whose_lock_session_ends_stops_before_its_next_publish(self):
        a, b = self.start_daemon("a"), self.start_daemon("b")
        wait_for(lambda: a.saved_lines() + b.saved_lines() >= PER_FIRING, f"a firing:\n{a.text()}\n{b.text()}")
        leader = a if a.saved_lines() else b
        # The next firing's requests wait at the simulator; meanwhile the
        # lock's session is ended from the database's side, as psql would.
        self.simulator.hold()
        self.addCleanup(lambda: os.path.exists(self.simulator.hold_file) and self.simulator.release())
        time.sleep(FIRING_SECONDS + 1)
        ended = query(self.server, self.dbname,
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND granted"
                      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
        self.assertEqual(ended, [(1,)])
        self.simulator.release()
        leader.wait_for_text(r"error: pipeline lock lost: ")
        leader.wait_for_text(RUN_FAILED + "this daemon (lost|no longer holds) the pipeline lock", times=4)
        # Nothing was saved by the old leader between the loss and a lead
        # taken again at a later firing.
        after_loss = leader.text().split("error: pipeline lock lost: ", 1)[1]
        saved_before_lead = after_loss.split("this daemon runs the pipelines", 1)[0]
        self.assertNotRegex(saved_before_lead, r"(?m)^\w+ successfully saved$", leader.text())
        # Some daemon runs the next firings.
        before = a.saved_lines() + b.saved_lines()
        wait_for(lambda: a.saved_lines() + b.saved_lines() >= before + PER_FIRING,
                 f"a later firing:\n{a.text()}\n{b.text()}", patience=3 * FIRING_SECONDS + 30)


class NodeFailures(ClusterCase):
    def test_kill_a_follower_node_then_the_stream_leader_during_delivery(self):
        subscribers, daemons = self.deliver_to_three_subscribers()

        # A subscriber whose consumer lives on the dead node waits for it;
        # publishing goes on with two nodes of three.
        leader = self.cluster.wait_stream_leader(STREAM)
        follower = next(i for i in range(3) if i != leader)
        self.cluster.kill(follower)
        self.wait_for_publishes(PER_FIRING, daemons)
        self.cluster.restart(follower)
        self.cluster.wait_ready()

        leader = self.cluster.wait_stream_leader(STREAM)
        self.cluster.kill(leader)
        self.cluster.wait_stream_leader(STREAM, other_than=leader)
        self.wait_for_publishes(PER_FIRING, daemons)
        self.cluster.restart(leader)
        self.cluster.wait_ready()

        self.wait_for_every_batch(subscribers, daemons)

    def test_stop_the_stream_leader_for_30_s_during_delivery(self):
        subscribers, daemons = self.deliver_to_three_subscribers()

        # SIGSTOP: the leader keeps its connections open and answers
        # nothing. The other two elect a leader and publishing goes on.
        wait_for(lambda: self.cluster.stream_cluster(STREAM).get("leader") in self.cluster.names,
                 f"a leader of {STREAM}")
        leader = self.cluster.names.index(self.cluster.stream_cluster(STREAM)["leader"])
        paused = time.monotonic()
        self.cluster.pause(leader)
        wait_for(lambda: self.cluster.stream_cluster(STREAM).get("leader") not in (None, self.cluster.names[leader]),
                 f"another leader of {STREAM}:\n{self.cluster.logs_tail()}")
        self.wait_for_publishes(PER_FIRING, daemons)
        time.sleep(max(0.0, PAUSE_SECONDS - (time.monotonic() - paused)))

        # SIGCONT: the node catches up as a follower; delivery goes on.
        self.cluster.resume(leader)
        self.cluster.wait_ready()
        def caught_up():
            state = self.cluster.stream_cluster(STREAM)
            return state.get("leader") == self.cluster.names[leader] or any(
                r.get("name") == self.cluster.names[leader] and r.get("current") for r in state.get("replicas") or [])
        wait_for(caught_up, f"node {self.cluster.names[leader]} current again: {self.cluster.stream_cluster(STREAM)}")
        self.wait_for_publishes(PER_FIRING, daemons)
        self.wait_for_every_batch(subscribers, daemons)
        self.report_longest_gap(f"SIGSTOP of the stream leader for {PAUSE_SECONDS} s", subscribers, paused)


class StateNodeFailures(ClusterCase):
    def test_kill_the_leader_of_the_subscriber_state_then_bring_it_back_without_its_store(self):
        subscribers, daemons = self.deliver_to_three_subscribers()

        # The node that leads the bucket of subscriber records (positions,
        # types, leases) dies; another takes the lead and delivery goes on.
        bucket = f"KV_{STREAM}-subscribers"
        leader = self.cluster.wait_stream_leader(bucket)
        fault = time.monotonic()
        self.cluster.kill(leader)
        self.cluster.wait_stream_leader(bucket, other_than=leader)
        self.wait_for_publishes(PER_FIRING, daemons)
        # It comes back with an empty disk and takes its copies from the others.
        self.cluster.remove_store(leader)
        self.cluster.restart(leader)
        self.cluster.wait_ready()
        self.wait_for_publishes(PER_FIRING, daemons)
        self.wait_for_every_batch(subscribers, daemons)
        self.report_longest_gap("kill -9 of the bucket leader", subscribers, fault)
        wait_for(lambda: self.subscriber_record(f"one.{MESSAGE_TYPES[0]}", leader) is not None,
                 "the records on the node that lost its store")



class ClusterDown(ClusterCase):
    def test_the_daemons_serve_while_every_node_is_down_and_deliver_after(self):
        self.simulator.hold()
        daemon = self.start_daemon("a")
        early = self.subscribe(daemon, "early")
        self.simulator.release()
        wait_for(lambda: len(early.received()) >= PER_FIRING, f"a firing's batches:\n{daemon.text()}")

        self.cluster.kill_all()
        down = time.monotonic()
        failures = daemon.count(RUN_FAILED)
        late = self.subscribe(daemon, "late")  # its connections open while the cluster is away
        wait_for(lambda: self.health(daemon)[0] == 503 and "queue: cluster unreachable" in self.health(daemon)[1],
                 f"the health answer naming the cluster:\n{daemon.text()}")
        daemon.wait_for_text(RUN_FAILED, failures + 1)
        time.sleep(max(0.0, 20 - (time.monotonic() - down)))
        received_while_down = len(early.received())
        self.assertEqual(len(late.received()), 0)

        self.cluster.restart_all()
        self.cluster.wait_ready()
        wait_for(lambda: "queue: cluster unreachable" not in self.health(daemon)[1],
                 f"the health answer without the cluster:\n{daemon.text()}")
        self.wait_for_records("late", daemon)
        self.wait_for_publishes(PER_FIRING, [daemon])
        published = self.wait_for_every_batch([early], [daemon])
        self.assertGreater(len(early.received()), received_while_down)

        # The late subscriber's subscription began once the cluster was
        # back: it gets everything from then on.
        def late_has_the_rest():
            received = days_by_type(late.received())
            return all(len(collapsed(received[t])) >= 1 and
                       collapsed(received[t]) == collapsed(published[t])[-len(collapsed(received[t])):]
                       for t in MESSAGE_TYPES)
        wait_for(late_has_the_rest, f"the rest at the late subscriber: {days_by_type(late.received())}\n{published}")
        self.assertTrue(daemon.child.isalive())


if __name__ == "__main__":
    unittest.main()
