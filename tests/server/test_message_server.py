"""The message server as subscriber applications meet it: the opening
request and its refusals over raw sockets, and delivery to real WebSocket
clients, including reconnects, shared ids, slow and hostile clients and a
server killed with SIGKILL in the middle of a delivery."""

import asyncio
import os
import resource
import select
import socket
import time
import unittest

import websockets

from metrics_text import sample
from raw_subscriber import read_frame_header
from ws_support import (ALL_TYPES, EMULATOR, PATIENCE, Home, Server, ServerTest, connect, expect_silence, opening_request,
                        raw_request, read_response, receive, run, scrape)

UPGRADE_ERROR = "websocket upgrade error: "


class OpeningRequests(ServerTest):
    def test_refusals_in_order_with_status_headers_body_and_log(self):
        p = self.port
        bad_request = (400, "Bad Request\n", True, True)
        cases = [
            # (name, request, (status, body, carries Sec-Websocket-Version, logged))
            ("no subscriberId", opening_request(p, query=""), (400, "subscriberId not specified\n", False, False)),
            ("other keys only", opening_request(p, query="messageTypes=x"),
             (400, "subscriberId not specified\n", False, False)),
            ("empty subscriberId", opening_request(p, query="subscriberId="),
             (400, "subscriberId not specified\n", False, False)),
            ("first of several is empty", opening_request(p, query="subscriberId=&subscriberId=b"),
             (400, "subscriberId not specified\n", False, False)),
            ("no Connection upgrade", opening_request(p, omit=["Connection"]), bad_request),
            ("no Upgrade websocket", opening_request(p, omit=["Upgrade"]), bad_request),
            ("Upgrade checked before the method", opening_request(p, method="POST", omit=["Upgrade"]), bad_request),
            ("method", opening_request(p, method="POST"), (405, "Method Not Allowed\n", True, True)),
            ("method before origin", opening_request(p, method="PUT", extra=[("Origin", "http://evil.example")]),
             (405, "Method Not Allowed\n", True, True)),
            ("version", opening_request(p, omit=["Sec-WebSocket-Version"], extra=[("Sec-WebSocket-Version", "8")]),
             bad_request),
            ("foreign origin", opening_request(p, extra=[("Origin", "http://evil.example")]),
             (403, "Forbidden\n", True, True)),
            ("origin before key", opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Origin", "null")]),
             (403, "Forbidden\n", True, True)),
            ("no key", opening_request(p, omit=["Sec-WebSocket-Key"]), bad_request),
            ("blank key", opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Sec-WebSocket-Key", " ")]),
             bad_request),
            ("key longer than a standard one",
             opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Sec-WebSocket-Key", "k" * 25)]), bad_request),
            ("much longer key",
             opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Sec-WebSocket-Key", "k" * 4000)]), bad_request),
        ]
        logged = 0
        for name, request, (status, body, names_version, is_logged) in cases:
            with self.subTest(name):
                got_status, headers, got_body = raw_request(p, request)
                self.assertEqual(got_status, status)
                self.assertEqual(got_body, body)
                expected = {"content-type": "text/plain; charset=utf-8", "x-content-type-options": "nosniff",
                            "content-length": str(len(body))}
                if names_version:
                    expected["sec-websocket-version"] = "13"
                self.assertEqual({k.lower(): v for k, v in headers}, expected)
                logged += is_logged
        deadline = time.monotonic() + PATIENCE
        while sum(line.startswith(UPGRADE_ERROR) for line in self.server.log()) < logged:
            self.assertLess(time.monotonic(), deadline, self.server.log())
            time.sleep(0.01)
        time.sleep(0.2)
        self.assertEqual(sum(line.startswith(UPGRADE_ERROR) for line in self.server.log()), logged)

    def test_malformed_requests_are_client_errors_and_counted(self):
        p = self.port
        bad_request = (400, "Bad Request\n")
        cases = [
            # (name, request, (status, body), reason counted)
            ("not HTTP at all", "\x16\x03\x01 not http\r\n\r\n", bad_request, "unreadable_request"),
            ("header line without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", bad_request, "unreadable_request"),
            ("unknown HTTP version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", bad_request, "unreadable_request"),
            ("Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", bad_request,
             "unreadable_request"),
            ("malformed chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad_request,
             "unreadable_request"),
            ("headers beyond 64 KiB", "GET / HTTP/1.1\r\nX: " + "a" * 70_000 + "\r\n\r\n",
             (431, "Request Header Fields Too Large\n"), "unreadable_request"),
            ("body beyond 64 KiB", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
             (413, "Payload Too Large\n"), "unreadable_request"),
            ("key of 25 characters",
             opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Sec-WebSocket-Key", "k" * 25)]), bad_request,
             "key"),
        ]
        for name, request, expected, _ in cases:
            with self.subTest(name):
                status, _, body = raw_request(p, request)
                self.assertEqual((status, body), expected)
        metrics = scrape(p)
        for reason in {reason for *_, reason in cases}:
            self.assertEqual(sample(metrics, "zentiq_opening_refusals_total", reason=reason),
                             sum(r == reason for *_, r in cases), reason)
        # A standard key's length is still taken.
        key_of_24 = opening_request(p, omit=["Sec-WebSocket-Key"], extra=[("Sec-WebSocket-Key", "k" * 24)])
        self.assertEqual(raw_request(p, key_of_24)[0], 101)

    def test_accepted_requests(self):
        p = self.port
        cases = [
            ("first of several subscriberIds", opening_request(p, query="subscriberId=a&subscriberId=")),
            ("tokens in lists and any letter case",
             opening_request(p, omit=["Connection", "Upgrade"],
                             extra=[("Connection", "keep-alive, UPGRADE"), ("Upgrade", "WebSocket")])),
            ("Connection over two lines",
             opening_request(p, omit=["Connection"], extra=[("Connection", "keep-alive"), ("Connection", "upgrade")])),
            ("same origin", opening_request(p, extra=[("Origin", f"http://127.0.0.1:{p}")])),
            ("origin in other letter case",
             opening_request(p, omit=["Host"], extra=[("Host", f"LocalHost:{p}"), ("Origin", f"HTTP://LOCALHOST:{p}")])),
        ]
        for name, request in cases:
            with self.subTest(name):
                status, headers, _ = raw_request(p, request)
                self.assertEqual(status, 101)
                names = {k.lower(): v for k, v in headers}
                self.assertEqual(names["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def test_refused_request_leaves_the_connection_open_for_the_next(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            sock.sendall(opening_request(self.port, query="").encode())
            self.assertEqual(read_response(sock)[0], 400)
            sock.sendall(opening_request(self.port).encode())
            self.assertEqual(read_response(sock)[0], 101)

    def test_message_types_from_the_query(self):
        cases = [
            ("absent", None, ALL_TYPES),
            ("empty", "", ALL_TYPES),
            ("blanks only", "%20+%09", ALL_TYPES),
            ("trimmed at both ends", "+ifa2_nominations%20", ["ifa2_nominations"]),
            ("piece after ', ' begins with a blank", "ifa_nominations,%20ifa2_nominations", ["ifa_nominations"]),
            ("empty piece", "ifa_nominations,,x", ["ifa_nominations"]),
            ("two types", "ifa_nominations,brit_ned_nominations", ["ifa_nominations", "brit_ned_nominations"]),
        ]

        async def scenario(index, message_types, expected):
            subscriber = f"types-{index}"
            async with connect(self.port, subscriber, message_types) as ws:
                self.await_subscribed(subscriber, expected[0])
                for message_type in ALL_TYPES:
                    self.server.publish(message_type, f"{subscriber}:{message_type}")
                got = [m for m, _ in await receive(ws, len(expected))]
                await expect_silence(ws, 0.5)
            return got

        for index, (name, message_types, expected) in enumerate(cases):
            with self.subTest(name):
                got = run(scenario(index, message_types, expected))
                self.assertEqual(got, [f"types-{index}:{t}" for t in ALL_TYPES if t in expected])


class Monitoring(ServerTest):
    def test_metrics_count_publishes_and_deliveries_and_health_is_ok(self):
        async def scenario():
            async with connect(self.port, "watched", "ifa_nominations") as ws:
                self.await_subscribed("watched")
                for i in range(3):
                    self.server.publish("ifa_nominations", f"m{i}")
                self.server.publish("nemo_link_nominations", "unsubscribed")
                await receive(ws, 3)
                await asyncio.sleep(0.2)  # the last confirmation
                return scrape(self.port)

        samples = run(scenario())
        self.assertEqual(samples[("zentiq_messages_published_total", frozenset({("message_type", "ifa_nominations")}))], 3)
        self.assertEqual(
            samples[("zentiq_messages_published_total", frozenset({("message_type", "nemo_link_nominations")}))], 1)
        self.assertEqual(samples[("zentiq_messages_delivered_total", frozenset())], 3)
        self.assertEqual(samples[("zentiq_subscribers_connected", frozenset())], 1)
        self.assertEqual(samples[("zentiq_subscriber_queue_keys", frozenset())], 0)
        self.assertEqual(samples[("zentiq_build_info", frozenset({("version", "0.0.1-alpha.3")}))], 1)
        self.assertNotIn("watched", repr(samples))
        time.sleep(0.3)
        self.assertEqual(scrape(self.port)[("zentiq_subscribers_connected", frozenset())], 0)
        status, _, body = raw_request(self.port, f"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, body), (200, "ok\n"))

    def test_an_opening_request_to_the_metrics_path_opens_a_subscriber_connection(self):
        request = opening_request(self.port, query="subscriberId=on-metrics").replace("GET /?", "GET /metrics?")
        self.assertEqual(raw_request(self.port, request)[0], 101)


class Pacing(ServerTest):
    server_args = ("--interval", "500ms")

    def test_one_message_per_interval_in_publish_order(self):
        async def scenario():
            async with connect(self.port, "paced", "ifa_nominations") as ws:
                self.await_subscribed("paced")
                for i in range(4):
                    self.server.publish("ifa_nominations", f"m{i}")
                return await receive(ws, 4)

        received = run(scenario())
        self.assertEqual([m for m, _ in received], ["m0", "m1", "m2", "m3"])
        gaps = [later - earlier for (_, earlier), (_, later) in zip(received, received[1:])]
        # Timers never fire early; the slack covers the client's own delays.
        self.assertTrue(all(gap >= 0.4 for gap in gaps), gaps)


class IdleWakeUp(ServerTest):
    server_args = ("--interval", "30s")

    def test_idle_connection_gets_a_new_message_long_before_its_interval(self):
        async def scenario():
            async with connect(self.port, "idle", "ifa_nominations") as ws:
                self.await_subscribed("idle")
                await asyncio.sleep(0.5)
                self.server.publish("ifa_nominations", "news")
                # Within one interval is what is promised; a third of it
                # shows that the connection was woken, not polled.
                return await receive(ws, 1, timeout=10)

        self.assertEqual(run(scenario())[0][0], "news")


class Delivery(ServerTest):
    def test_backlog_after_reconnect_in_publish_order_also_with_fewer_types(self):
        async def scenario():
            async with connect(self.port, "away", "ifa_nominations,nemo_link_nominations"):
                self.await_subscribed("away", "nemo_link_nominations")
            for i in range(3):
                self.server.publish("ifa_nominations", f"ifa{i}")
                self.server.publish("nemo_link_nominations", f"nemo{i}")
            async with connect(self.port, "away", "ifa_nominations") as ws:
                return [m for m, _ in await receive(ws, 6)]

        self.assertEqual(run(scenario()), ["ifa0", "nemo0", "ifa1", "nemo1", "ifa2", "nemo2"])

    def test_two_connections_with_one_id_share_its_queue(self):
        async def scenario():
            async with connect(self.port, "shared", "ifa_nominations") as a, \
                    connect(self.port, "shared", "ifa_nominations") as b:
                self.await_subscribed("shared")
                for i in range(20):
                    self.server.publish("ifa_nominations", f"m{i:02}")
                got = []

                async def drain(ws):
                    try:
                        while True:
                            got.append(await asyncio.wait_for(ws.recv(), 1))
                    except asyncio.TimeoutError:
                        pass

                await asyncio.gather(drain(a), drain(b))
                return got

        got = run(scenario())
        self.assertEqual(sorted(got), [f"m{i:02}" for i in range(20)])

    def test_expired_messages_leave_the_queue_at_cleanup_and_are_counted(self):
        home = Home()
        server = Server(home, "--interval", "5s", "--ttl", "1")
        try:
            async def scenario():
                async with connect(server.port, "late", "ifa_nominations"):
                    pass
                server.await_subscribed("late")
                server.publish("ifa_nominations", "old1")
                server.publish("ifa_nominations", "old2")
                await asyncio.sleep(2.1)
                self.assertEqual(server.command("vacuum"), "ok")
                self.assertEqual(server.command("waiting"), "waiting 0")
                server.publish("ifa_nominations", "fresh")
                async with connect(server.port, "late", "ifa_nominations") as ws:
                    # Two expired keys paced like messages would take 10 s.
                    return await receive(ws, 1, timeout=4)

            self.assertEqual(run(scenario())[0][0], "fresh")
            server.wait_for_log("subscriber late: 2 messages expired before delivery")
            self.assertEqual(scrape(server.port)[("zentiq_messages_expired_total", frozenset())], 2)
        finally:
            server.stop()
            home.remove()

    def test_pings_are_answered_and_a_close_frame_ends_the_connection(self):
        async def scenario():
            ws = await connect(self.port, "pinger", "ifa_nominations")
            for _ in range(3):
                await asyncio.wait_for(await ws.ping(), PATIENCE)
            started = time.monotonic()
            await ws.close()
            return ws.close_code, time.monotonic() - started

        close_code, _ = run(scenario())
        self.assertEqual(close_code, 1000)  # the library echoes the client's close frame

    def test_oversized_client_message_ends_the_connection(self):
        async def scenario():
            async with connect(self.port, "big-talker", "ifa_nominations") as ws:
                self.await_subscribed("big-talker")
                await ws.send("x" * (64 * 1024 + 1))
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), PATIENCE)

        run(scenario())
        line = self.server.wait_for_log("error reading subscriber message: ")
        self.assertIn(", error: ", line)

    def test_one_client_message_is_read_and_deliveries_go_on(self):
        async def scenario():
            async with connect(self.port, "talker", "ifa_nominations") as ws:
                self.await_subscribed("talker")
                await ws.send("hello")
                await ws.send("x" * (64 * 1024 + 1))  # never read: no error
                self.server.publish("ifa_nominations", "still delivered")
                return (await receive(ws, 1))[0][0]

        self.assertEqual(run(scenario()), "still delivered")
        time.sleep(0.3)
        self.assertFalse([line for line in self.server.log() if "error reading" in line])


def raw_subscriber(port, subscriber_id, receive_buffer=None):
    """A WebSocket client that completes the handshake and then reads
    nothing at all."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(PATIENCE)
    sock.connect(("127.0.0.1", port))
    sock.sendall(opening_request(port, query=f"subscriberId={subscriber_id}&messageTypes=ifa_nominations").encode())
    status = b""
    while not status.endswith(b"\r\n\r\n"):
        status += sock.recv(1)
    assert status.startswith(b"HTTP/1.1 101"), status
    return sock


def masked_ping(payload=b"p"):
    """A ping frame as a client must send it: masked."""
    mask = b"\x01\x02\x03\x04"
    return bytes([0x89, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Framing(ServerTest):
    def test_a_large_message_goes_out_as_one_unfragmented_text_frame(self):
        sock = raw_subscriber(self.port, "framed")
        try:
            self.await_subscribed("framed")
            self.assertEqual(self.server.command("publishn ifa_nominations 1 300000"), "ok")
            first, length = read_frame_header(sock)
        finally:
            sock.close()
        self.assertEqual(first, 0x81)  # FIN set, no compression bit, opcode text
        self.assertEqual(length, 300000)


@unittest.skipIf(EMULATOR, "wine has no SIO_TCP_INFO: the server under wine counts a message delivered once written")
class StuckClient(ServerTest):
    server_args = ("--interval", "0s", "--ack-timeout", "1s")

    def test_client_that_never_reads_loses_nothing_and_blocks_nobody(self):
        big = 16 * 1024 * 1024  # more than the socket buffers on both sides hold
        stuck = raw_subscriber(self.port, "stuck", receive_buffer=4096)
        try:
            self.await_subscribed("stuck")
            # Pings whose pongs are never read fill the server's buffers too.
            stuck.setblocking(False)
            try:
                for _ in range(20000):
                    stuck.send(masked_ping())
            except BlockingIOError:
                pass
            stuck.setblocking(True)

            async def scenario():
                async with connect(self.port, "other", "ifa_nominations") as other:
                    self.await_subscribed("other")
                    self.assertEqual(self.server.command(f"publishn ifa_nominations 1 {big}"), "ok")
                    self.server.publish("ifa_nominations", "second")
                    got = [m[:2] for m, _ in await receive(other, 2)]
                self.server.wait_for_log("error writing websocket message ")
                async with connect(self.port, "stuck", "ifa_nominations") as again:
                    again_got = [m for m, _ in await receive(again, 2)]
                return got, again_got

            got, again_got = run(scenario())
        finally:
            stuck.close()
        self.assertEqual(got, ["0:", "se"])
        self.assertEqual([len(again_got[0]), again_got[1]], [big, "second"])
        self.assertTrue(again_got[0].startswith("0:x"))
        # The log names the message, never its body.
        self.assertRegex(self.server.wait_for_log("error writing websocket"),
                         rf"error writing websocket message \d+ ifa_nominations \({big} bytes\): "
                         r"the subscriber acknowledged no byte for 1s$")


@unittest.skipIf(os.environ.get("ZENTIQ_SANITIZED") == "1",
                 "the sanitizers' own checks need descriptors, which this test takes away from the process")
@unittest.skipIf(EMULATOR, "a program under wine holds no descriptor of its sockets (the wineserver does): "
                           "RLIMIT_NOFILE does not reach them")
class OutOfDescriptors(unittest.TestCase):
    def test_connections_beyond_the_descriptor_limit_are_refused_and_serving_goes_on(self):
        home = Home()
        limit = 64
        server = Server(home, "--interval", "0s", preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (limit, limit)))
        clients = []
        try:
            for _ in range(limit + 20):
                clients.append(socket.create_connection(("127.0.0.1", server.port), timeout=PATIENCE))
            line = server.wait_for_log("Accept error")
            self.assertIn("Too many open files", line)
            # The surplus connections were closed by the server, not left waiting.
            readable, _, _ = select.select(clients, [], [], PATIENCE)
            refused = 0
            for client in readable:
                try:
                    refused += client.recv(1) == b""
                except ConnectionResetError:
                    refused += 1
            self.assertGreater(refused, 0)
            for client in clients:
                client.close()
            clients = []
            time.sleep(0.5)
            self.assertIsNone(server.process.poll(), server.log())
            self.assertEqual(raw_request(server.port, opening_request(server.port))[0], 101, server.log())
        finally:
            for client in clients:
                client.close()
            server.stop()
            home.remove()


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.remove()

    def test_taken_port_logs_the_opening_line_closes_the_queue_and_returns_the_error(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            server = Server(self.home, "--port", str(port))
            self.assertIsNone(server.port)
            if EMULATOR:
                # Windows' text of WSAEADDRINUSE, which wine lacks ("Unknown error (10048)").
                self.assertRegex(server.start_line, rf"^start: listen tcp :{port}: bind: "
                                                    r"(Only one usage of each socket address.*|.*\(10048\))$")
            else:
                self.assertEqual(server.start_line, f"start: listen tcp :{port}: bind: Address already in use")
            server.stop()
            self.assertEqual(server.log(), [f"Opening MessageServer on 0.0.0.0:{port}"])
        # The queue was closed: another server opens it.
        again = Server(self.home)
        self.assertIsNotNone(again.port, again.start_line)
        self.assertEqual(again.stop(), 0)

    def test_shutdown_with_connected_and_stuck_subscribers(self):
        server = Server(self.home, "--interval", "0s")
        clients = [raw_subscriber(server.port, f"s{i}", receive_buffer=4096) for i in range(20)]
        try:
            self.assertEqual(server.command("publishn ifa_nominations 3 1000000"), "ok")
            self.assertEqual(server.stop(), 0)
        finally:
            for client in clients:
                client.close()

    def test_sigkill_during_delivery_loses_nothing_and_keeps_order(self):
        # Far more than the socket buffers hold, so the kill comes in the
        # middle of the deliveries.
        count, size = 300, 64 * 1024
        server = Server(self.home, "--interval", "0s")
        received = []

        async def until_killed():
            async with connect(server.port, "crash", "ifa_nominations") as ws:
                server.await_subscribed("crash")
                self.assertEqual(server.command(f"publishn ifa_nominations {count} {size}"), "ok")
                killed = False
                try:
                    while True:
                        try:
                            # After the kill, what the socket still holds
                            # comes at once. Under wine the connection of a
                            # killed program may stay open a while (its
                            # wineserver holds the socket): quiet counts as
                            # the end there.
                            message = await asyncio.wait_for(ws.recv(), 5 if killed else PATIENCE)
                        except asyncio.TimeoutError:
                            if killed:
                                break
                            raise
                        received.append(int(message.split(":")[0]))
                        if len(received) == count // 3:
                            server.kill()
                            killed = True
                        await asyncio.sleep(0.002)  # a reader a little slower than the server
                except websockets.ConnectionClosed:
                    pass

        run(until_killed())
        self.assertLess(len(received), count)
        restarted = Server(self.home, "--interval", "0s")
        try:
            async def after_restart():
                async with connect(restarted.port, "crash", "ifa_nominations") as ws:
                    while not received or received[-1] != count - 1:
                        received.append(int((await asyncio.wait_for(ws.recv(), PATIENCE)).split(":")[0]))

            run(after_restart())
        finally:
            restarted.stop()
        # At least once and in order: only the message in flight at the
        # kill may come twice.
        deduplicated = [n for i, n in enumerate(received) if i == 0 or received[i - 1] != n]
        self.assertEqual(deduplicated, list(range(count)))
        self.assertLessEqual(len(received) - len(deduplicated), 1)


if __name__ == "__main__":
    unittest.main()
