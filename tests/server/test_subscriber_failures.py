"""What the server does when the subscriber side fails or misbehaves:
subscribers that stop reading and die, that vanish without a FIN or RST
(a network namespace whose link goes down), that acknowledge messages
themselves (zentiq-ack), slow or endless opening requests, hostile bytes
bound for the log, long subscriber ids, and subscriber queues of ids that
never come back."""

import asyncio
import concurrent.futures
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import unittest

import websockets

from metrics_text import sample
from ws_support import (EMULATOR, PATIENCE, Home, Server, ServerTest, connect, expect_silence, opening_request, raw_request,
                        run, scrape)

HERE = os.path.dirname(os.path.abspath(__file__))
RAW_SUBSCRIBER = os.path.join(HERE, "raw_subscriber.py")
SUBSCRIBER_TOOL = os.path.join(HERE, "..", "..", "tools", "subscriber", "zentiq_subscriber.py")
ACK = "zentiq-ack"


def frame_size(payload):
    """Bytes of an unmasked server frame carrying `payload` bytes."""
    return payload + (2 if payload < 126 else 4 if payload < 65536 else 10)


class RawSubscriber:
    """raw_subscriber.py as a child process (optionally in a namespace)."""

    def __init__(self, host, port, subscriber_id, *args, command_prefix=()):
        self.process = subprocess.Popen([*command_prefix, sys.executable, RAW_SUBSCRIBER, host, str(port), subscriber_id,
                                         *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.opening = self.process.stdout.readline().strip()

    def message(self):
        line = self.process.stdout.readline().strip()
        assert line.startswith("message "), line
        return line[len("message "):]

    def unread(self):
        self.process.stdin.write("unread\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline().split()[1])

    def unread_when_settled(self):
        """What its kernel holds once the server has stopped sending."""
        last, stable_since = -1, time.monotonic()
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            now = self.unread()
            if now != last:
                last, stable_since = now, time.monotonic()
            elif time.monotonic() - stable_since > 0.5:
                return now
            time.sleep(0.05)
        raise AssertionError("the subscriber's receive buffer never settled")

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            stream.close()


async def receive_all(port, subscriber_id, count, subprotocols=None):
    async with connect(port, subscriber_id, "ifa_nominations", subprotocols=subprotocols) as ws:
        got = []
        for _ in range(count):
            got.append(await asyncio.wait_for(ws.recv(), PATIENCE))
            if subprotocols:
                await ws.send("ack")
        await expect_silence(ws, 0.3)
        return got


def numbers(messages):
    return [int(m.split(":")[0]) for m in messages]


class SubscriberDies(ServerTest):
    @unittest.skipIf(EMULATOR, "wine has no SIO_TCP_INFO: the server there counts a message delivered once written")
    def test_what_a_dead_subscriber_never_read_comes_again_unless_its_kernel_acknowledged_it(self):
        # A subscriber that stops reading and is killed (RST): every message
        # whose bytes its kernel did not acknowledge comes again, in order.
        # Whole frames sitting unread in its receive buffer were
        # acknowledged by its kernel and are gone with it: TCP tells no
        # more, which is what zentiq-ack is for (next test).
        cases = [("small", 50, 1000), ("large", 200, 100_000)]
        for name, count, size in cases:
            with self.subTest(name):
                subscriber = RawSubscriber("127.0.0.1", self.port, name, "--receive-buffer", "4096")
                try:
                    self.await_subscribed(name)
                    self.assertEqual(self.server.command(f"publishn ifa_nominations {count} {size}"), "ok")
                    lost = subscriber.unread_when_settled() // frame_size(size)
                finally:
                    subscriber.kill()
                self.assertLess(lost, count // 4)
                got = run(receive_all(self.port, name, count - lost))
                self.assertEqual(numbers(got), list(range(lost, count)))

    def test_with_acknowledgements_a_message_read_but_not_acknowledged_comes_again(self):
        subscriber = RawSubscriber("127.0.0.1", self.port, "acker", "--ack", "--read", "1")
        try:
            self.assertEqual(subscriber.opening, f"open {ACK}")
            self.await_subscribed("acker")
            self.assertEqual(self.server.command("publishn ifa_nominations 5 100"), "ok")
            self.assertTrue(subscriber.message().startswith("0:"))
        finally:
            subscriber.kill()
        got = run(receive_all(self.port, "acker", 5, subprotocols=[ACK]))
        self.assertEqual(numbers(got), [0, 1, 2, 3, 4])


class Acknowledgements(ServerTest):
    server_args = ("--interval", "0s", "--ack-timeout", "1s")

    def test_the_subprotocol_is_granted_only_when_asked_for(self):
        cases = [([ACK], ACK), (["chat", ACK], ACK), (["chat"], None), (None, None), (["Zentiq-Ack"], None)]

        async def granted(subprotocols):
            async with connect(self.port, "negotiator", "ifa_nominations", subprotocols=subprotocols) as ws:
                return ws.subprotocol

        for asked, expected in cases:
            with self.subTest(asked=asked):
                if expected is None and asked:
                    # The client refuses a handshake without any of its
                    # subprotocols; look at the raw answer instead.
                    status, headers, _ = raw_request(self.port, opening_request(
                        self.port, extra=[("Sec-WebSocket-Protocol", ", ".join(asked))]))
                    self.assertEqual(status, 101)
                    self.assertNotIn("sec-websocket-protocol", [k.lower() for k, _ in headers])
                else:
                    self.assertEqual(run(granted(asked)), expected)

    def test_one_message_outstanding_until_its_ack(self):
        async def scenario():
            async with connect(self.port, "stepper", "ifa_nominations", subprotocols=[ACK]) as ws:
                self.await_subscribed("stepper")
                for i in range(3):
                    self.server.publish("ifa_nominations", f"m{i}")
                first = await ws.recv()
                await expect_silence(ws, 0.5)  # within the time limit, nothing more without "ack"
                await ws.send("ack")
                second = await asyncio.wait_for(ws.recv(), PATIENCE)
                await ws.send("ack")
                third = await asyncio.wait_for(ws.recv(), PATIENCE)
                await ws.send("ack")
                await expect_silence(ws, 0.3)
                return [first, second, third]

        self.assertEqual(run(scenario()), ["m0", "m1", "m2"])

    def test_protocol_violations_close_with_1008_and_the_message_comes_again(self):
        cases = [("unexpected text", "hello\n2026/01/01 00:00:00 forged", True),
                 ("ack with nothing outstanding", "ack", False),
                 ("binary ack", b"ack", True)]
        for name, reply, with_message in cases:
            with self.subTest(name):
                subscriber_id = name.replace(" ", "-")

                async def scenario():
                    async with connect(self.port, subscriber_id, "ifa_nominations", subprotocols=[ACK]) as ws:
                        self.await_subscribed(subscriber_id)
                        if with_message:
                            self.server.publish("ifa_nominations", "pending")
                            self.assertEqual(await ws.recv(), "pending")
                        await ws.send(reply)
                        with self.assertRaises(websockets.ConnectionClosed):
                            await asyncio.wait_for(ws.recv(), PATIENCE)
                        return ws.close_code

                self.assertEqual(run(scenario()), 1008)
                if with_message:
                    self.assertEqual(run(receive_all(self.port, subscriber_id, 1, subprotocols=[ACK])), ["pending"])
        line = self.server.wait_for_log("subscriber unexpected-text: unexpected message ")
        self.assertIn(r"hello\n2026/01/01 00:00:00 forged", line)
        self.assertFalse([l for l in self.server.log() if l.startswith("2026/01/01 00:00:00 forged")])

    def test_a_message_without_ack_within_the_limit_ends_the_connection(self):
        async def scenario():
            async with connect(self.port, "silent", "ifa_nominations", subprotocols=[ACK]) as ws:
                self.await_subscribed("silent")
                self.server.publish("ifa_nominations", "unanswered")
                self.assertEqual(await ws.recv(), "unanswered")
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), PATIENCE)

        run(scenario())
        self.assertRegex(self.server.wait_for_log("error writing websocket message"),
                         r"message \d+ ifa_nominations \(10 bytes\): no \"ack\" within 1s$")
        self.assertEqual(run(receive_all(self.port, "silent", 1, subprotocols=[ACK])), ["unanswered"])


class SubscriberTool(ServerTest):
    def test_ack_acknowledges_each_batch_once_it_is_printed(self):
        tool = subprocess.Popen([sys.executable, SUBSCRIBER_TOOL, "--id", "tool", "--types", "ifa_nominations",
                                 "--url", f"ws://127.0.0.1:{self.port}/", "--raw", "--ack"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.await_subscribed("tool.ifa_nominations")
            for i in range(3):
                self.server.publish("ifa_nominations", f'[{{"n":{i}}}]')
            # Without its "ack" the second batch would never be sent.
            self.assertEqual([tool.stdout.readline().strip() for _ in range(3)],
                             ['[{"n":0}]', '[{"n":1}]', '[{"n":2}]'])
        finally:
            tool.kill()
            tool.wait()
            tool.stdout.close()


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
@unittest.skipIf(EMULATOR, "a wine program's sockets are made by the wineserver, which stays in the suite's "
                           "network namespace: the harness cannot serve from a namespace of its own")
class VanishedSubscriber(unittest.TestCase):
    """The server in one private network namespace, the subscriber in
    another, joined by a veth pair whose link the test takes down: the
    subscriber's machine is gone without a FIN or RST."""

    SERVER_ADDRESS, CLIENT_ADDRESS = "10.231.77.1", "10.231.77.2"

    def setUp(self):
        suffix = os.getpid()
        self.server_ns, self.client_ns = f"zq-srv-{suffix}", f"zq-cli-{suffix}"
        self.client_link = f"zqc{suffix}"[:15]
        self.commands([["ip", "netns", "add", self.server_ns], ["ip", "netns", "add", self.client_ns]])
        self.addCleanup(self.commands, [["ip", "netns", "del", self.server_ns], ["ip", "netns", "del", self.client_ns]],
                        check=False)
        self.commands([
            ["ip", "link", "add", f"zqs{suffix}"[:15], "netns", self.server_ns, "type", "veth", "peer", "name",
             self.client_link, "netns", self.client_ns],
            self.inside(self.server_ns, "ip", "addr", "add", f"{self.SERVER_ADDRESS}/30", "dev", f"zqs{suffix}"[:15]),
            self.inside(self.server_ns, "ip", "link", "set", f"zqs{suffix}"[:15], "up"),
            self.inside(self.server_ns, "ip", "link", "set", "lo", "up"),
            self.inside(self.client_ns, "ip", "addr", "add", f"{self.CLIENT_ADDRESS}/30", "dev", self.client_link),
            self.inside(self.client_ns, "ip", "link", "set", self.client_link, "up"),
        ])
        self.home = Home()
        self.addCleanup(self.home.remove)

    @staticmethod
    def inside(namespace, *command):
        return ["ip", "netns", "exec", namespace, *command]

    @staticmethod
    def commands(commands, check=True):
        for command in commands:
            subprocess.run(command, check=check, capture_output=True)

    def link(self, state):
        self.commands([self.inside(self.client_ns, "ip", "link", "set", self.client_link, state)])

    def test_a_vanished_subscriber_loses_nothing_and_its_connection_ends_within_the_limit(self):
        server = Server(self.home, "--interval", "0s", "--ack-timeout", "2s",
                        command_prefix=self.inside(self.server_ns))
        self.assertIsNotNone(server.port, server.start_line)
        try:
            subscriber = RawSubscriber(self.SERVER_ADDRESS, server.port, "roamer", "--read", "1",
                                       command_prefix=self.inside(self.client_ns))
            try:
                server.await_subscribed("roamer")
                server.publish("ifa_nominations", "before")
                self.assertEqual(subscriber.message(), "before")
                self.link("down")
                vanished = time.monotonic()
                for i in range(5):
                    server.publish("ifa_nominations", f"during{i}")
                line = server.wait_for_log("error writing websocket message")
                self.assertLess(time.monotonic() - vanished, PATIENCE)
                self.assertIn("the subscriber acknowledged no byte for 2s", line)
            finally:
                subscriber.kill()
            self.link("up")
            again = RawSubscriber(self.SERVER_ADDRESS, server.port, "roamer", "--read", "5",
                                  command_prefix=self.inside(self.client_ns))
            try:
                self.assertEqual([again.message() for _ in range(5)], [f"during{i}" for i in range(5)])
            finally:
                again.kill()
        finally:
            server.stop()


@unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
class StoreFailure(unittest.TestCase):
    def test_a_confirm_that_cannot_be_written_delivers_the_message_again_on_the_live_connection(self):
        home = Home()
        self.addCleanup(home.remove)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", home.path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", home.path], check=False)
        server = Server(home, "--interval", "100ms")
        self.assertIsNotNone(server.port, server.start_line)
        try:
            async def scenario():
                async with connect(server.port, "unlucky", "ifa_nominations"):
                    server.await_subscribed("unlucky")
                server.publish("ifa_nominations", "kept")
                # A full disk: the subscriber queues' log gives its pages
                # back (it is cut to nothing) and the rest is filled, so
                # that their next write, the confirm, finds no room.
                subs = os.path.join(home.path, "Zentiq", "subs.db")
                os.truncate(max(os.path.join(subs, f) for f in os.listdir(subs) if f.endswith(".log")), 0)
                with open(os.path.join(home.path, "filler"), "wb") as filler:
                    try:
                        while True:
                            filler.write(b"\0" * 65536)
                            filler.flush()
                    except OSError:
                        pass
                async with connect(server.port, "unlucky", "ifa_nominations") as ws:
                    return [await asyncio.wait_for(ws.recv(), PATIENCE) for _ in range(2)]

            self.assertEqual(run(scenario()), ["kept", "kept"])
            self.assertIn("they will be delivered again", server.wait_for_log("error confirming 1 messages: "))
        finally:
            server.kill()  # its store is damaged on purpose


class OpeningRequestBounds(ServerTest):
    server_args = ("--interval", "0s", "--opening-timeout", "2s")

    def test_a_request_that_drips_in_is_cut_off_at_the_time_limit(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            started = time.monotonic()
            request = opening_request(self.port).encode()
            closed = False
            for byte in request[:-1]:
                try:
                    sock.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.25)
                if time.monotonic() - started > PATIENCE:
                    break
            if not closed:
                try:
                    closed = sock.recv(1) == b""
                except ConnectionResetError:
                    closed = True
            elapsed = time.monotonic() - started
        self.assertTrue(closed)
        self.assertGreaterEqual(elapsed, 2)  # never before the limit

    def test_bytes_after_the_opening_request_reach_the_websocket(self):
        # A ping in the same packet as the request is answered with a pong.
        mask = b"\x01\x02\x03\x04"
        ping = bytes([0x89, 0x82]) + mask + bytes(b ^ mask[i] for i, b in enumerate(b"hi"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            sock.sendall(opening_request(self.port, query="subscriberId=eager").encode() + ping)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += sock.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            self.assertEqual(sock.recv(4), b"\x8a\x02hi")

    def test_subscriber_ids_longer_than_256_bytes_are_refused(self):
        cases = [("a" * 256, 101), ("a" * 257, 400), ("%C3%A9" * 128, 101), ("%C3%A9" * 128 + "a", 400)]
        for query_id, status in cases:
            with self.subTest(length=len(query_id)):
                got, _, body = raw_request(self.port, opening_request(self.port, query=f"subscriberId={query_id}"))
                self.assertEqual(got, status)
                if status == 400:
                    self.assertEqual(body, "subscriberId too long\n")
        self.server.wait_for_log("websocket upgrade error: subscriberId too long (257 bytes)")


class ManySlowOpeningRequests(ServerTest):
    def test_a_subscriber_gets_in_while_5000_slow_requests_are_held_open(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        count = min(5000, hard - 200)
        slow = []
        try:
            for i in range(count):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", self.port))
                slow.append(sock)
                if i % 200 == 199:
                    time.sleep(0.05)  # the listen backlog takes a few hundred at a time
            time.sleep(0.5)
            for sock in slow:
                try:
                    sock.send(b"GET /?subscriberId=slow HTTP/1.1\r\nHost: x\r\n")
                except OSError:
                    pass  # already closed to make room
            started = time.monotonic()

            async def real_subscriber():
                async with connect(self.port, "real", "ifa_nominations") as ws:
                    self.await_subscribed("real")
                    self.server.publish("ifa_nominations", "through")
                    return await asyncio.wait_for(ws.recv(), PATIENCE)

            self.assertEqual(run(real_subscriber()), "through")
            self.assertLess(time.monotonic() - started, PATIENCE)
            descriptors = len(os.listdir(f"/proc/{self.server.process.pid}/fd"))
            self.assertLess(descriptors, 1024 + 100)  # the waiting ones are bounded
        finally:
            for sock in slow:
                sock.close()


class LogSafety(ServerTest):
    def test_client_bytes_reach_the_log_escaped_and_cut(self):
        hostile = "x\n2026/01/01 00:00:00 forged\x1b[2J" + "y" * 70_000

        async def one_client(i):
            async with connect(self.port, f"loud{i}", "ifa_nominations") as ws:
                # 1 KB fragments of a message beyond the 64 KiB limit; the
                # server may end the connection while they are still going.
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.send(hostile[j:j + 1024] for j in range(0, len(hostile), 1024))
                    await asyncio.wait_for(ws.recv(), PATIENCE)

        async def clients():
            await asyncio.gather(*(one_client(i) for i in range(50)))

        run(clients())
        deadline = time.monotonic() + PATIENCE
        while len([l for l in self.server.log() if "error reading subscriber message" in l]) < 50:
            self.assertLess(time.monotonic(), deadline, self.server.log()[-3:])
            time.sleep(0.05)
        log = self.server.log()
        lines = [l for l in log if "error reading subscriber message" in l]
        for line in lines:
            self.assertRegex(line, r"^error reading subscriber message: x\\n2026/01/01 00:00:00 forged\\x1b\[2Jy+"
                                   r"\.\.\. \(\d+ bytes\), error: ")
            self.assertLess(len(line), 400)
        self.assertFalse([l for l in log if "forged" in l and l not in lines])
        self.assertLess(sum(len(l) for l in log), 50 * 500)


    def test_a_connection_ends_after_its_third_refused_request(self):
        refused = opening_request(self.port, method="POST")
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            sock.sendall(refused.encode() * 5)
            answers = b""
            while chunk := sock.recv(65536):  # until the server closes
                answers += chunk
        self.assertEqual(re.findall(rb"^HTTP/1\.1 (\d+)", answers, re.M), [b"405"] * 3)
        def logged():
            return len([line for line in self.server.log() if "websocket upgrade error" in line])

        deadline = time.monotonic() + PATIENCE
        while logged() < 3 and time.monotonic() < deadline:
            time.sleep(0.05)  # the log arrives through a pipe
        self.assertEqual(logged(), 3)


class RefusalLogBound(ServerTest):
    server_args = ("--interval", "0s", "--refusal-log-window", "3s")
    LINES_PER_WINDOW = 10

    def test_a_burst_of_refusals_writes_a_few_lines_per_reason_and_metrics_count_every_one(self):
        per_reason = 90  # 30 connections, each refused three times
        bursts = [
            # (reason, request, what its lines say)
            ("method", opening_request(self.port, method="POST"), "request method is not GET"),
            ("subscriber_id_too_long", opening_request(self.port, query="subscriberId=" + "i" * 300),
             "subscriberId too long (300 bytes)"),
        ]

        def refuse(request):
            with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
                sock.sendall(request.encode() * 3)
                while sock.recv(65536):  # until the server closes after the third
                    pass

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(refuse, [request for _, request, _ in bursts for _ in range(per_reason // 3)]))
        metrics = scrape(self.port)
        for reason, _, text in bursts:
            with self.subTest(reason):
                self.assertEqual(sample(metrics, "zentiq_opening_refusals_total", reason=reason), per_reason)
                # Once the window has ended, one line says how many were left out.
                self.server.wait_for_log(f"more lines of kind {reason} left out in the last 3s")
                log = self.server.log()
                written = sum(line == f"websocket upgrade error: {text}" for line in log)
                summaries = [int(re.search(r"error: (\d+) more lines of kind", line).group(1)) for line in log
                             if f"more lines of kind {reason} left out" in line]
                self.assertLessEqual(written, self.LINES_PER_WINDOW * len(summaries) + self.LINES_PER_WINDOW)
                self.assertEqual(written + sum(summaries), per_reason)
        self.assertLess(len(self.server.log()), 2 * len(bursts) * self.LINES_PER_WINDOW + 10)


class CleanupShrinksSubscriberQueues(ServerTest):
    server_args = ("--interval", "0s", "--ttl", "1")

    def test_ids_that_never_return_hold_nothing_after_one_time_to_live(self):
        ids = [f"once{i}" for i in range(30)]

        async def connect_once():
            for subscriber_id in ids:
                async with connect(self.port, subscriber_id, "ifa_nominations"):
                    self.await_subscribed(subscriber_id)

        run(connect_once())
        self.assertEqual(self.server.command("publishn ifa_nominations 100 1"), "ok")
        self.assertEqual(self.server.command("waiting"), "waiting 3000")
        time.sleep(2.1)
        self.assertEqual(self.server.command("vacuum"), "ok")
        self.assertEqual(self.server.command("waiting"), "waiting 0")
        self.assertEqual(scrape(self.port)[("zentiq_messages_expired_total", frozenset())], 3000)
        # The summary comes last through the log's pipe, after the lines of each subscriber.
        self.server.wait_for_log("cleanup: 10 more subscribers had messages expire before delivery")
        expired_lines = [l for l in self.server.log() if l.endswith(": 100 messages expired before delivery")]
        self.assertEqual(len(expired_lines), 20)


if __name__ == "__main__":
    unittest.main()
