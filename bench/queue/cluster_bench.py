"""The queue on a three-node JetStream cluster against the local queue, in
one run: the server (the test harness, with --queueurl for the cluster) in
one process, the subscribers (ws_load_client) in four others, each opening
25 connections at once, the cluster's nats-server nodes in three more.

  cluster_bench.py <message_server_harness> <ws_load_client> [--idle N] [--fan-out N[,N...]]

Reports for each queue: the time until `idle` distinct subscribers are
connected and subscribed, resident memory per idle connection (the
server's, and for the cluster the nodes' as well: the records' cost), processor use
of server and nodes while idle, and the time until the last of the fan-out
subscribers has one 100 KB message (three rounds), and has four published
one after the other (three rounds); on the cluster each round starts once
the confirms of the round before are stored."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "server"))  # the server benchmark's clients and harness

from nats_cluster import NatsCluster  # noqa: E402
from websocket_bench import Clients, Harness, cpu_seconds, fan_out, rss_bytes  # noqa: E402


def records(cluster):
    """Keys in the bucket of subscriber records (the daemon's heartbeat
    among them), as the cluster counts them."""
    info = cluster.jetstream_api(0, "STREAM.INFO.KV_ZENTIQ-subscribers")
    return info.get("state", {}).get("messages", 0)


def wait_for_confirms(label, cluster):
    """Waits (at most 120 s) until the bucket of subscriber records has
    taken no write for half a second: the confirms of the round before
    are stored. A firing comes an hour after the one before; without this
    a round would measure the confirms of the one before it as well."""
    started = time.monotonic()
    last = None
    while time.monotonic() < started + 120:
        sequence = cluster.jetstream_api(0, "STREAM.INFO.KV_ZENTIQ-subscribers").get("state", {}).get("last_seq")
        if sequence == last:
            break
        last = sequence
        time.sleep(0.5)
    print(f"{label}: the round's confirms were stored within {time.monotonic() - started:.1f} s after the pause",
          flush=True)


def burst(label, server, client, subscribers, size=4, rounds=3, settle=None):
    """`rounds` times: `size` 100 KB messages published one after the other
    (a firing of the four pipelines), and the time until every subscriber
    has all of them. A subscriber's next message waits for the confirm of
    the one before, so this shows what a confirm costs. Between rounds, a
    second's pause and settle() if given."""
    for _ in range(rounds):
        sent = time.monotonic_ns()
        server.command(f"publishn ifa2_nominations {size} {100 * 1024}")
        for _ in range(size):
            arrived = client.wait_round()[2]
        print(f"{label}: {size} messages of 100 KB to {subscribers} subscribers: last received after "
              f"{(arrived - sent) / 1e9:.3f} s", flush=True)
        time.sleep(1)
        if settle:
            settle()


def measure(label, harness_path, client_path, idle, fan_out_counts, idle_seconds, cluster=None):
    node_pids = [cluster.pid(i) for i in range(3)] if cluster else []
    extra = ["--queueurl", cluster.urls] if cluster else []
    with Harness(harness_path, "--interval", "100ms", *extra) as server:
        time.sleep(2)
        base_server = rss_bytes(server.pid)
        base_nodes = sum(rss_bytes(p) for p in node_pids)

        started = time.monotonic()
        client = Clients(client_path, "hold", server.port, idle, "idle-", "ifa_nominations")
        client.wait_connected()
        if cluster:
            # Each connection opened once its record was stored: this only
            # confirms the count (looked at often, not to round the time up).
            deadline = time.monotonic() + 600  # bounded
            while records(cluster) < idle + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
        print(f"{label}: {idle} subscribers connected and subscribed in {time.monotonic() - started:.2f} s",
              flush=True)
        time.sleep(5)  # allocators and stores settle
        server_bytes = rss_bytes(server.pid) - base_server
        node_bytes = sum(rss_bytes(p) for p in node_pids) - base_nodes
        per_connection = (server_bytes + node_bytes) / idle / 1024
        print(f"{label}: memory per idle connection {per_connection:.2f} KiB (server "
              f"{server_bytes / idle / 1024:.2f} KiB" + (f", nodes {node_bytes / idle / 1024:.2f} KiB" if cluster
                                                           else "") + ")", flush=True)

        before_server = cpu_seconds(server.pid)
        before_nodes = [cpu_seconds(p) for p in node_pids]
        time.sleep(idle_seconds)
        server_idle = (cpu_seconds(server.pid) - before_server) / idle_seconds * 100
        nodes_idle = sum(cpu_seconds(p) - b for p, b in zip(node_pids, before_nodes)) / idle_seconds * 100
        print(f"{label}: processor while idle over {idle_seconds:.0f} s: server {server_idle:.3f} %"
              + (f", nodes {nodes_idle:.3f} % (all three) of one core" if cluster else " of one core"), flush=True)
        client.close()

        subscribed = idle
        for count in fan_out_counts:
            fanning = Clients(client_path, "hold", server.port, count, f"fan{count}-", "ifa2_nominations")
            fanning.wait_connected()
            subscribed += count
            if cluster:
                deadline = time.monotonic() + 600
                while records(cluster) < subscribed + 1 and time.monotonic() < deadline:
                    time.sleep(0.5)
            time.sleep(3)
            settle = (lambda: wait_for_confirms(label, cluster)) if cluster else None
            fan_out(f"{label}", lambda: server.command(f"publishn ifa2_nominations 1 {100 * 1024}"), fanning,
                    pid=server.pid, port=server.port, settle=settle)
            burst(label, server, fanning, count, settle=settle)
            fanning.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("client")
    parser.add_argument("--idle", type=int, default=10_000)
    parser.add_argument("--fan-out", default="1000,10000", help="subscriber counts, comma-separated")
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()
    fan_outs = [int(n) for n in args.fan_out.split(",")]
    measure("local queue", args.harness, args.client, args.idle, fan_outs, args.idle_seconds)
    with NatsCluster(max_file=4 << 30) as cluster:
        cluster.wait_ready()
        measure("JetStream queue", args.harness, args.client, args.idle, fan_outs, args.idle_seconds, cluster)


if __name__ == "__main__":
    main()
