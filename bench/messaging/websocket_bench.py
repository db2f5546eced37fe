"""Whole-process benchmark of the message server: the server (the test
harness) in one process, the subscribers (ws_load_client) in another.

  websocket_bench.py <message_server_harness> <ws_load_client> [--subscribers N]

Reports: resident memory per idle connection and processor use while idle
at the 100 ms interval; the time until every subscriber has received one
100 KB message, and the bytes per second that makes; file descriptors,
threads and memory after 1,000 connects and disconnects."""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def expect_line(process, prefix):
    line = process.stdout.readline()
    if not line.startswith(prefix):
        raise SystemExit(f"expected {prefix!r}, got {line!r}")
    return line.split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("client")
    parser.add_argument("--subscribers", type=int, default=10_000)
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="zentiq-wsbench-")
    server = subprocess.Popen([args.harness, "--interval", "100ms"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, HOME=home))
    try:
        port = expect_line(server, "port ")[1]
        pid = server.pid

        def command(line):
            server.stdin.write(line + "\n")
            server.stdin.flush()
            return server.stdout.readline().strip()

        time.sleep(1)
        base_rss, base_fds, base_threads = rss_bytes(pid), descriptors(pid), threads(pid)
        print(f"server at start: {base_rss / 2**20:.1f} MiB resident, {base_fds} descriptors, {base_threads} threads")

        n = args.subscribers
        client = subprocess.Popen([args.client, "hold", port, str(n), "idle-", "ifa_nominations"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started = time.monotonic()
        expect_line(client, "connected")
        print(f"{n} subscribers connected in {time.monotonic() - started:.2f} s")
        time.sleep(3)  # subscriptions written, allocator settled
        held_rss = rss_bytes(pid)
        print(f"resident memory with {n} idle subscribers: {held_rss / 2**20:.1f} MiB, "
              f"{(held_rss - base_rss) / n / 1024:.2f} KiB per connection")

        before = cpu_seconds(pid)
        time.sleep(args.idle_seconds)
        idle = (cpu_seconds(pid) - before) / args.idle_seconds * 100
        print(f"processor while idle over {args.idle_seconds:.0f} s: {idle:.3f} % of one core")

        body_size = 100 * 1024
        for attempt in range(3):
            server_cpu, client_cpu = cpu_seconds(pid), cpu_seconds(client.pid)
            sent = time.monotonic_ns()
            reply = command(f"publishn ifa_nominations 1 {body_size}")
            assert reply == "ok", reply
            published = time.monotonic_ns()
            _, count, total, arrived = expect_line(client, "received")
            seconds = (int(arrived) - sent) / 1e9
            print(f"100 KB message to {count} subscribers: last received after {seconds:.3f} s "
                  f"(publish took {(published - sent) / 1e9:.3f} s); {int(total) / seconds / 2**20:.0f} MiB/s; "
                  f"processor: server {cpu_seconds(pid) - server_cpu:.2f} s, "
                  f"subscribers {cpu_seconds(client.pid) - client_cpu:.2f} s")
            time.sleep(1)
        peak_rss = rss_bytes(pid)
        print(f"resident memory after the deliveries: {peak_rss / 2**20:.1f} MiB")

        client.stdin.close()
        client.wait()
        deadline = time.monotonic() + 60
        while descriptors(pid) > base_fds and time.monotonic() < deadline:
            time.sleep(0.2)
        print(f"after the subscribers left: {descriptors(pid)} descriptors, {threads(pid)} threads, "
              f"{rss_bytes(pid) / 2**20:.1f} MiB resident")

        def churn(prefix):
            subprocess.run([args.client, "churn", port, "1000", prefix], check=True, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while descriptors(pid) > base_fds and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(0.5)
            return descriptors(pid), threads(pid), rss_bytes(pid)

        # The same ids each round: new ids would add subscriptions to the
        # store, which is data, not a leak.
        churn("churn-")
        fds0, threads0, rss0 = churn("churn-")
        fds1, threads1, rss1 = churn("churn-")
        print(f"1,000 connects and disconnects: descriptors {fds0} -> {fds1}, threads {threads0} -> {threads1}, "
              f"resident {rss0 / 2**20:.2f} -> {rss1 / 2**20:.2f} MiB ({(rss1 - rss0) / 1024:+.0f} KiB)")
        command("shutdown")
        server.wait(60)
    finally:
        if server.poll() is None:
            server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
