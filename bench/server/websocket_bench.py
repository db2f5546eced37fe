"""Whole-process benchmark of the message server: the server (the test
harness) in one process, the subscribers spread over several ws_load_client
processes (--client-processes, 8 by default, each from a loopback address
of its own), so that the subscribers are not the limit: every fan-out line
gives the client processes' processor time beside the server's.

  websocket_bench.py <message_server_harness> <ws_load_client> <bare_sender> [--subscribers N]

Reports: resident memory per idle connection and processor use while idle
at the 100 ms interval; the time until every subscriber has received one
100 KB message, and the bytes per second that makes, with the longest
/healthz answer meanwhile; the same fan-out from a bare sender (no queue,
one thread, non-blocking writes: the physical limit) and with subscribers
that acknowledge each message (zentiq-ack); file descriptors, threads and
memory after 1,000 connects and disconnects; the size of the subscriber
queues' store after 20,000 one-off ids, 100 publishes and a cleanup; and
TLS beside plain (each on a fresh server): memory per
idle connection and the 100 KB fan-out, /healthz over https meanwhile.
Last, the table of server threads: 100 KB to 1,000 and to 10,000
subscribers, plain and TLS, with 1, 2, 4 and the default number of server
threads, each the median of three rounds and its ratio to the
single-threaded plain bare sender measured in the same run, and to the
bare sender of the same transport on as many threads (plain and TLS, the
TLS one OpenSSL writing to each socket directly)."""

import argparse
import base64
import contextlib
import http.client
import multiprocessing
import os
import socket
import statistics
import shutil
import ssl
import subprocess
import tempfile
import threading
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from tls_flood import flood_handshakes  # noqa: E402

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


class Clients:
    """The subscribers, spread over `processes` ws_load_client processes
    (ids <prefix><process>-<i>), each connecting from a loopback address of
    its own (127.0.1.<process + 1>), as subscribers on separate machines
    would: the server's limits per source then see one source per process."""

    def __init__(self, client, mode, port, count, prefix, message_type, extra=(), processes=4):
        shares = [count // processes + (1 if i < count % processes else 0) for i in range(processes)]
        self.count = count
        self.processes = [subprocess.Popen([client, "--from", f"127.0.1.{i + 1}", mode, str(port), str(share),
                                            f"{prefix}{i}-", message_type, *extra],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                          for i, share in enumerate(shares) if share > 0]

    def wait_connected(self):
        for process in self.processes:
            expect_line(process, "connected")

    def wait_round(self):
        """(subscribers, bytes, steady-clock ns of the last arrival) of one
        round, once every process has had it."""
        lines = [expect_line(process, "received") for process in self.processes]
        return (sum(int(line[1]) for line in lines), sum(int(line[2]) for line in lines),
                max(int(line[3]) for line in lines))

    def cpu_seconds(self):
        return sum(cpu_seconds(process.pid) for process in self.processes)

    def close(self):
        for process in self.processes:
            process.stdin.close()
        for process in self.processes:
            process.wait()


class Harness:
    """The message server harness serving a fresh home directory."""

    def __init__(self, path, *args):
        self.home = tempfile.mkdtemp(prefix="zentiq-wsbench-")
        self.process = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, HOME=self.home))
        self.port = expect_line(self.process, "port ")[1]
        self.pid = self.process.pid

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.command("shutdown")
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
        shutil.rmtree(self.home, ignore_errors=True)


class HealthProbe:
    """Asks /healthz every 10 ms on a new connection while it runs; keeps
    every answer's time (seconds) and the longest."""

    def __init__(self, port, tls=None):
        self.port, self.longest, self.answers, self.tls = port, 0.0, 0, tls
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        deadline = time.monotonic() + 120  # bounded, whatever happens
        while not self._stop.is_set() and time.monotonic() < deadline:
            started = time.monotonic()
            connection = (http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=self.tls)
                          if self.tls else http.client.HTTPConnection("127.0.0.1", self.port, timeout=30))
            connection.request("GET", "/healthz")
            connection.getresponse().read()
            connection.close()
            self.times.append(time.monotonic() - started)
            self.longest = max(self.longest, self.times[-1])
            self.answers += 1
            self._stop.wait(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def fan_out(name, send, clients, rounds=3, pid=None, port=None, tls=None, settle=None):
    """`rounds` times: send() one 100 KB message, wait until the clients
    have it on every connection; prints each round. Between rounds, a
    second's pause and then settle() if given (what the round left to do
    after the last arrival, such as confirms, is then done before the next
    round starts). Returns the median time in seconds."""
    times = []
    for _ in range(rounds):
        server_cpu = cpu_seconds(pid) if pid else 0
        client_cpu = clients.cpu_seconds()
        with HealthProbe(port, tls) if port else contextlib.nullcontext() as probe:
            sent = time.monotonic_ns()
            send()
            count, total, arrived = clients.wait_round()
        seconds = (arrived - sent) / 1e9
        times.append(seconds)
        line = f"{name}: 100 KB message to {count} subscribers: last received after {seconds:.3f} s; " \
               f"{total / seconds / 2**20:.0f} MiB/s"
        if pid:
            line += f"; server processor {cpu_seconds(pid) - server_cpu:.2f} s"
        line += f"; {len(clients.processes)} client processes {clients.cpu_seconds() - client_cpu:.2f} s"
        if probe:
            line += f"; longest /healthz answer {probe.longest * 1000:.1f} ms ({probe.answers} answers)"
        print(line, flush=True)
        time.sleep(1)
        if settle:
            settle()
    return statistics.median(times)


def bare_sender_fan_out(args, subscribers, thread_counts=(1,), tls_files=None):
    """The bare sender's fan-out to `subscribers`, from each number of
    threads in turn, plain or (with `tls_files`: certs folder) TLS:
    {threads: median seconds}."""
    extra = ["--tls", os.path.join(tls_files, "server.pem"), os.path.join(tls_files, "server.key")] \
        if tls_files else []
    sender = subprocess.Popen([args.bare_sender, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    medians = {}
    try:
        port = expect_line(sender, "port ")[1]
        clients = Clients(args.client, "hold-tls" if tls_files else "hold", port, subscribers, "bare-",
                          "ifa_nominations", [os.path.join(tls_files, "ca.pem")] if tls_files else [],
                          processes=args.client_processes)
        clients.wait_connected()
        time.sleep(1)
        for threads in thread_counts:
            def send():
                sender.stdin.write(f"send {100 * 1024} {threads}\n")
                sender.stdin.flush()
                expect_line(sender, "sent ")

            medians[threads] = fan_out(f"{'TLS ' if tls_files else ''}bare sender, {threads} "
                                       f"thread{'s' if threads > 1 else ''}", send, clients)
        clients.close()
    finally:
        sender.kill()
        sender.wait()
    return medians


def store_after_cleanup(args):
    """subs.db after 20,000 one-off ids, 100 publishes and one cleanup."""
    with Harness(args.harness, "--interval", "100ms", "--ttl", "2") as server:
        subs = os.path.join(server.home, "Zentiq", "subs.db")
        subprocess.run([args.client, "churn", server.port, "20000", "once-"], check=True, stdout=subprocess.DEVNULL)
        before = folder_bytes(subs)
        assert server.command("publishn ifa_nominations 100 1") == "ok"
        published = folder_bytes(subs)
        waiting = server.command("waiting")
        time.sleep(2.5)
        started = time.monotonic()
        assert server.command("vacuum") == "ok"
        cleaned = time.monotonic() - started
        print(f"subs.db: {before / 2**20:.2f} MiB with 20,000 one-off ids, {published / 2**20:.2f} MiB after "
              f"100 publishes ({waiting}), {folder_bytes(subs) / 2**20:.2f} MiB after one cleanup past the time "
              f"to live ({server.command('waiting')}; the cleanup took {cleaned:.2f} s)", flush=True)


def tls_beside_plain(args):
    """Plain and TLS, each on a fresh server: memory per idle connection
    and the 100 KB fan-out."""
    workdir = tempfile.mkdtemp(prefix="zentiq-wsbench-tls-")
    try:
        certs = os.path.join(workdir, "certs")
        subprocess.run(["/bin/sh", args.make_test_certs, certs, "2"], check=True, capture_output=True)
        for label, server_args, mode, tls in [
            ("plain", [], "hold", None),
            ("TLS", ["--tlscert", os.path.join(certs, "server.pem"), "--tlskey", os.path.join(certs, "server.key")],
             "hold-tls", ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))),
        ]:
            home = os.path.join(workdir, label)
            os.mkdir(home)
            server = subprocess.Popen([args.harness, "--interval", "100ms", *server_args], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                      env=dict(os.environ, HOME=home))
            try:
                port = expect_line(server, "port ")[1]
                pid = server.pid

                def command(line):
                    server.stdin.write(line + "\n")
                    server.stdin.flush()
                    return server.stdout.readline().strip()

                time.sleep(1)
                base_rss = rss_bytes(pid)
                n = args.subscribers
                client = Clients(args.client, mode, port, n, "idle-", "ifa_nominations",
                                 [os.path.join(certs, "ca.pem")] if tls else [], processes=args.client_processes)
                started = time.monotonic()
                client.wait_connected()
                connected_in = time.monotonic() - started
                time.sleep(3)
                held_rss = rss_bytes(pid)
                print(f"{label}: {n} subscribers connected in {connected_in:.2f} s; resident memory "
                      f"{held_rss / 2**20:.1f} MiB, {(held_rss - base_rss) / n / 1024:.2f} KiB per idle connection",
                      flush=True)
                fan_out(f"{label} server", lambda: command(f"publishn ifa_nominations 1 {100 * 1024}"), client,
                        pid=pid, port=port, tls=tls)
                print(f"{label}: resident memory after the deliveries: {rss_bytes(pid) / 2**20:.1f} MiB", flush=True)
                client.close()
                command("shutdown")
                server.wait(60)
            finally:
                if server.poll() is None:
                    server.kill()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def server_fan_out(args, subscribers, threads, tls_files):
    """The median fan-out of a fresh server with `threads` threads (0: its
    default), plain or (with `tls_files`: certs folder) TLS."""
    extra = ["--tlscert", os.path.join(tls_files, "server.pem"), "--tlskey",
             os.path.join(tls_files, "server.key")] if tls_files else []
    with Harness(args.harness, "--interval", "100ms", "--threads", str(threads), *extra) as server:
        tls = ssl.create_default_context(cafile=os.path.join(tls_files, "ca.pem")) if tls_files else None
        clients = Clients(args.client, "hold-tls" if tls_files else "hold", server.port, subscribers, "t-",
                          "ifa_nominations", [os.path.join(tls_files, "ca.pem")] if tls_files else [],
                          processes=args.client_processes)
        clients.wait_connected()
        time.sleep(2)
        label = f"{'TLS' if tls_files else 'plain'} server, {threads or 'default'} threads"
        median = fan_out(label, lambda: server.command(f"publishn ifa_nominations 1 {100 * 1024}"), clients,
                         pid=server.pid, port=server.port, tls=tls)
        clients.close()
    return median


def subscriber_opening(port, tls, subscriber_id):
    """Seconds from the connect of a new wss:// subscriber to its 101."""
    started = time.monotonic()
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as raw, \
            tls.wrap_socket(raw, server_hostname="localhost") as stream:
        stream.sendall(f"GET /?subscriberId={subscriber_id}&messageTypes=ifa_nominations HTTP/1.1\r\n"
                       f"Host: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply and len(reply) < 65536:
            chunk = stream.recv(4096)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        raise AssertionError(f"subscriber {subscriber_id} was not upgraded: {reply[:80]!r}")
    return time.monotonic() - started


def handshake_flood(args, seconds=10):
    """One client (one process, from 127.0.0.2) floods the TLS port with
    ClientHellos on new connections for `seconds`, holding its newest 1,000
    open; meanwhile /healthz over https is asked every 10 ms and a new
    wss:// subscriber opens every half second. Then the first /healthz
    after the flood."""
    workdir = tempfile.mkdtemp(prefix="zentiq-wsbench-flood-")
    try:
        certs = os.path.join(workdir, "certs")
        subprocess.run(["/bin/sh", args.make_test_certs, certs, "2"], check=True, capture_output=True)
        tls = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        with Harness(args.harness, "--interval", "100ms", "--tlscert", os.path.join(certs, "server.pem"),
                     "--tlskey", os.path.join(certs, "server.key")) as server:
            processes = multiprocessing.get_context("spawn")
            sent, answered = processes.Value("q", 0), processes.Value("q", 0)
            flooder = processes.Process(target=flood_handshakes, args=(int(server.port), seconds, 1000, sent),
                                        kwargs={"answered": answered})
            flooder.start()
            openings = []
            try:
                time.sleep(0.5)  # under way
                with HealthProbe(server.port, tls) as probe:
                    while flooder.is_alive() and len(openings) < 4 * seconds:
                        openings.append(subscriber_opening(server.port, tls, f"flood-{len(openings)}"))
                        time.sleep(0.5)
            finally:
                flooder.join(seconds + 60)
                if flooder.is_alive():
                    flooder.kill()
            with HealthProbe(server.port, tls) as after:
                while not after.answers:
                    time.sleep(0.01)
        def ms(values, q):
            return statistics.quantiles(values, n=100)[q - 1] * 1000 if len(values) > 1 else values[0] * 1000
        print(f"TLS handshake flood from one client for {seconds} s ({sent.value} ClientHellos, {answered.value} "
              f"answered with a ServerHello): https /healthz "
              f"answered {probe.answers} times, median {ms(probe.times, 50):.1f} ms, 99th percentile "
              f"{ms(probe.times, 99):.1f} ms, longest {probe.longest * 1000:.1f} ms; {len(openings)} new wss:// "
              f"subscribers opened, median {ms(openings, 50):.1f} ms, longest {max(openings) * 1000:.1f} ms; "
              f"right after the flood /healthz took {after.times[0] * 1000:.1f} ms", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def threads_table(args):
    """100 KB to 1,000 and 10,000 subscribers, plain and TLS, by server
    threads, as ratios to the single-threaded plain bare sender measured in
    the same run, and to the bare sender of the same transport on as many
    threads (the TLS one is OpenSSL writing to each socket directly: what
    TLS itself costs on this machine)."""
    workdir = tempfile.mkdtemp(prefix="zentiq-wsbench-threads-")
    default_threads = min(os.cpu_count() or 1, 16)
    thread_counts = (1, 2, 4, default_threads)
    try:
        certs = os.path.join(workdir, "certs")
        subprocess.run(["/bin/sh", args.make_test_certs, certs, "2"], check=True, capture_output=True)
        rows = []
        for subscribers in (1000, 10_000):
            bare = {None: bare_sender_fan_out(args, subscribers, thread_counts),
                    certs: bare_sender_fan_out(args, subscribers, thread_counts, certs)}
            for tls_files in (None, certs):
                transport = "TLS" if tls_files else "plain"
                for threads in thread_counts:
                    median = server_fan_out(args, subscribers, 0 if threads == default_threads else threads,
                                            tls_files)
                    rows.append((subscribers, f"server, {transport}", threads, median, median / bare[None][1],
                                 median / bare[tls_files][threads]))
                for threads in thread_counts:
                    median = bare[tls_files][threads]
                    rows.append((subscribers, f"bare, {transport}", threads, median, median / bare[None][1], 1.0))
        print(f"{'subscribers':>11} {'sender':>13} {'threads':>7} {'median s':>9} {'x plain bare (1 thread)':>24} "
              f"{'x bare (same)':>14}")
        for subscribers, label, threads, median, ratio, same in rows:
            print(f"{subscribers:>11} {label:>13} {threads:>7} {median:>9.3f} {ratio:>24.2f} {same:>14.2f}",
                  flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("client")
    parser.add_argument("bare_sender")
    parser.add_argument("--subscribers", type=int, default=10_000)
    parser.add_argument("--idle-seconds", type=float, default=20)
    parser.add_argument("--make-test-certs", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                   "..", "tools", "rnp_simulator",
                                                                   "make_test_certs.sh"))
    parser.add_argument("--only-tls", action="store_true", help="only the comparison of TLS with plain")
    parser.add_argument("--only-threads", action="store_true", help="only the table of server threads")
    parser.add_argument("--only-flood", action="store_true", help="only the TLS handshake flood")
    parser.add_argument("--client-processes", type=int, default=8)
    args = parser.parse_args()
    if args.only_tls:
        tls_beside_plain(args)
        return
    if args.only_threads:
        threads_table(args)
        return
    if args.only_flood:
        handshake_flood(args)
        return

    with Harness(args.harness, "--interval", "100ms") as server:
        port, pid, command = server.port, server.pid, server.command

        time.sleep(1)
        base_rss, base_fds, base_threads = rss_bytes(pid), descriptors(pid), threads(pid)
        print(f"server at start: {base_rss / 2**20:.1f} MiB resident, {base_fds} descriptors, {base_threads} threads")

        n = args.subscribers
        client = Clients(args.client, "hold", port, n, "idle-", "ifa_nominations", processes=args.client_processes)
        started = time.monotonic()
        client.wait_connected()
        print(f"{n} subscribers connected in {time.monotonic() - started:.2f} s")
        time.sleep(3)  # subscriptions written, allocator settled
        held_rss = rss_bytes(pid)
        print(f"resident memory with {n} idle subscribers: {held_rss / 2**20:.1f} MiB, "
              f"{(held_rss - base_rss) / n / 1024:.2f} KiB per connection")

        before = cpu_seconds(pid)
        time.sleep(args.idle_seconds)
        idle = (cpu_seconds(pid) - before) / args.idle_seconds * 100
        print(f"processor while idle over {args.idle_seconds:.0f} s: {idle:.3f} % of one core")

        fan_out("server", lambda: command(f"publishn ifa_nominations 1 {100 * 1024}"), client, pid=pid, port=port)
        peak_rss = rss_bytes(pid)
        print(f"resident memory after the deliveries: {peak_rss / 2**20:.1f} MiB")
        client.close()
        deadline = time.monotonic() + 60
        while descriptors(pid) > base_fds and time.monotonic() < deadline:
            time.sleep(0.2)
        print(f"after the subscribers left: {descriptors(pid)} descriptors, {threads(pid)} threads, "
              f"{rss_bytes(pid) / 2**20:.1f} MiB resident")

        # Subscribers that acknowledge each message, on a type of their own.
        acking = Clients(args.client, "hold-ack", port, n, "ack-", "ifa2_nominations",
                         processes=args.client_processes)
        acking.wait_connected()
        time.sleep(3)
        fan_out("server, zentiq-ack", lambda: command(f"publishn ifa2_nominations 1 {100 * 1024}"), acking,
                pid=pid, port=port)
        acking.close()
        while descriptors(pid) > base_fds and time.monotonic() < deadline + 60:
            time.sleep(0.2)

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
    bare_sender_fan_out(args, args.subscribers)
    store_after_cleanup(args)
    tls_beside_plain(args)
    handshake_flood(args)
    threads_table(args)


if __name__ == "__main__":
    main()
