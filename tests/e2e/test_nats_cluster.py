"""The tests' JetStream cluster (tests/support/nats_cluster.py): it forms,
a stream it holds survives the loss of its leader, a node comes back on its
own ports and store, and nothing is left behind."""

import os
import tempfile
import unittest

from nats_cluster import NatsCluster

STREAM = "NATS_CLUSTER_TEST"


class Cluster(unittest.TestCase):
    def test_a_new_leader_after_a_kill_and_nothing_left_behind(self):
        folder = tempfile.mkdtemp(prefix="zentiq-nats-test.")
        self.addCleanup(os.rmdir, folder)
        with NatsCluster(folder) as cluster:
            self.assertEqual(cluster.urls.count("nats://127.0.0.1:"), 3)
            cluster.wait_ready()
            made = cluster.jetstream_api(0, f"STREAM.CREATE.{STREAM}",
                                         {"name": STREAM, "subjects": ["nats_cluster_test.>"], "num_replicas": 3})
            self.assertNotIn("error", made)
            leader = cluster.wait_stream_leader(STREAM)

            cluster.kill(leader)
            self.assertIsNone(cluster.pid(leader))
            successor = cluster.wait_stream_leader(STREAM, other_than=leader)
            self.assertNotEqual(successor, leader)

            cluster.restart(leader)
            cluster.wait_ready()
            self.assertEqual(cluster.running(), [0, 1, 2])
            info = cluster.jetstream_api(leader, f"STREAM.INFO.{STREAM}")
            self.assertEqual(info["config"]["num_replicas"], 3)
            self.assertEqual(len(info["cluster"]["replicas"]), 2)
        self.assertTrue(all(p.poll() is not None for p in cluster.processes))
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()
