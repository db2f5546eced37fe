"""Subscribers that must prove who they are: tokens from the token file
(refusals, revocation, the file changed while the server runs) and TLS on
the server's port, with real WebSocket clients and raw sockets against the
harness."""

import asyncio
import hashlib
import multiprocessing
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

import websockets

from metrics_text import parse_metrics, sample
from tls_flood import flood_handshakes
from ws_support import (EMULATOR, PATIENCE, Home, Server, opening_request, read_response, receive, run,
                        scrape)

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_TEST_CERTS = os.path.join(HERE, "..", "..", "tools", "rnp_simulator", "make_test_certs.sh")
TOKENS = {"app-1": "token-of-app-1", "app-2": "token-of-app-2"}
AUTH_FAILURES = ("zentiq_subscriber_auth_failures_total", frozenset())


def token_line(subscriber_id, token):
    return f"{subscriber_id} {hashlib.sha256(token.encode()).hexdigest()}\n"


def write_token_file(path, tokens, preamble="# subscribers\n\n"):
    """Writes the file anew with a modification time that differs from the
    last one even on a coarse clock."""
    previous = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(preamble + "".join(token_line(i, t) for i, t in tokens.items()))
    os.chmod(path, 0o600)
    os.utime(path, ns=(previous + 2_000_000_000, previous + 2_000_000_000))


class SecuredServerTest(unittest.TestCase):
    """A harness with a token file (and TLS when `tls`), in a private directory."""

    tls = False

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zentiq-security-")
        cls.certs = os.path.join(cls.dir, "certs")
        subprocess.run(["/bin/sh", MAKE_TEST_CERTS, cls.certs, "2"], check=True, capture_output=True)
        cls.client_tls = ssl.create_default_context(cafile=os.path.join(cls.certs, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.home = Home()
        self.token_file = os.path.join(self.home.path, "tokens")
        write_token_file(self.token_file, TOKENS)
        args = ["--interval", "0s", "--opening-timeout", "2s", "--tokenfile", self.token_file]
        if self.tls:
            args += ["--tlscert", os.path.join(self.certs, "server.pem"),
                     "--tlskey", os.path.join(self.certs, "server.key")]
        self.server = Server(self.home, *args)
        self.assertIsNotNone(self.server.port, self.server.start_line)
        self.port = self.server.port

    def tearDown(self):
        self.server.stop()
        self.home.remove()

    def connect(self, subscriber_id, token=None, header=None, **options):
        scheme = "wss" if self.tls else "ws"
        headers = {}
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        if header is not None:
            headers["Authorization"] = header
        if self.tls:
            options["ssl"] = self.client_tls
        return websockets.connect(f"{scheme}://127.0.0.1:{self.port}/?subscriberId={subscriber_id}",
                                  extra_headers=headers, open_timeout=PATIENCE, ping_interval=None,
                                  close_timeout=1, **options)

    def subscribers(self):
        return self.server.command("subscribers ifa_nominations").split()[1:]


class Tokens(SecuredServerTest):
    def test_requests_without_the_subscribers_token_are_refused_and_subscribe_nothing(self):
        async def first_visit():
            async with self.connect("app-1", TOKENS["app-1"]):
                self.server.await_subscribed("app-1")

        run(first_visit())
        for i in range(3):
            self.server.publish("ifa_nominations", f"m{i}")
        cases = [
            # (name, subscriber id, Authorization header or None)
            ("no token", "app-1", None),
            ("wrong token", "app-1", "Bearer not-the-token"),
            ("another subscriber's token", "app-1", f"Bearer {TOKENS['app-2']}"),
            ("id not in the file", "stranger", f"Bearer {TOKENS['app-1']}"),
            ("another scheme", "app-1", f"Basic {TOKENS['app-1']}"),
            ("scheme without token", "app-1", "Bearer "),
        ]
        for name, subscriber_id, header in cases:
            with self.subTest(name):
                extra = [] if header is None else [("Authorization", header)]
                with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
                    sock.sendall(opening_request(self.port, query=f"subscriberId={subscriber_id}",
                                                 extra=extra).encode())
                    status, headers, body = read_response(sock)
                self.assertEqual((status, body), (401, "unauthorized\n"))
                self.assertIn(("WWW-Authenticate", "Bearer"), headers)
                self.assertEqual(self.subscribers(), ["app-1"])
        # A refusal's log line may still be in the pipe when its answer has come.
        self.server.wait_for_log("unauthorized subscriber stranger")
        self.server.wait_for_log("websocket upgrade error: unauthorized subscriber app-1", times=len(cases) - 1)
        self.assertEqual(sum("websocket upgrade error: unauthorized subscriber app-1" in line
                             for line in self.server.log()), len(cases) - 1)
        self.assertTrue(all(t not in line for line in self.server.log() for t in TOKENS.values()))
        metrics = scrape(self.port)
        self.assertEqual(metrics[AUTH_FAILURES], len(cases))
        self.assertFalse(any(t in str(key) for key in metrics for t in TOKENS.values()))

        async def legitimate():
            async with self.connect("app-1", TOKENS["app-1"]) as ws:
                return [m for m, _ in await receive(ws, 3)]

        self.assertEqual(run(legitimate()), ["m0", "m1", "m2"])

    def test_the_scheme_is_case_blind_and_a_hostile_id_is_logged_escaped(self):
        async def scenario():
            async with self.connect("app-2", header=f"bEaReR   {TOKENS['app-2']}  ") as ws:
                self.server.await_subscribed("app-2")
                self.server.publish("ifa_nominations", "hello")
                return await ws.recv()

        self.assertEqual(run(scenario()), "hello")
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            sock.sendall(opening_request(self.port, query="subscriberId=x%0Aforged%1B").encode())
            self.assertEqual(read_response(sock)[0], 401)
        line = self.server.wait_for_log("unauthorized subscriber x")
        self.assertIn("unauthorized subscriber x\\nforged\\x1b", line)

    def test_a_revoked_subscriber_is_closed_at_its_next_delivery_and_keeps_its_message(self):
        async def scenario():
            async with self.connect("app-1", TOKENS["app-1"]) as ws:
                self.server.await_subscribed("app-1")
                self.server.publish("ifa_nominations", "before")
                self.assertEqual(await asyncio.wait_for(ws.recv(), PATIENCE), "before")
                write_token_file(self.token_file, {"app-2": TOKENS["app-2"]})
                time.sleep(1.1)  # the file is looked at once a second at most
                self.server.publish("ifa_nominations", "after")
                with self.assertRaises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), PATIENCE)
                return ws.close_code

        self.assertEqual(run(scenario()), 1008)
        self.server.wait_for_log("subscriber app-1: its token was revoked")
        self.assertEqual(self.server.command("waiting"), "waiting 1")

    def test_a_new_token_replaces_the_old_one_while_the_server_runs(self):
        write_token_file(self.token_file, {**TOKENS, "app-3": "fresh", "app-1": "rotated"})
        time.sleep(1.1)

        async def attempt(subscriber_id, token):
            try:
                async with self.connect(subscriber_id, token):
                    return "open"
            except websockets.InvalidStatusCode as refused:
                return refused.status_code

        self.assertEqual(run(attempt("app-3", "fresh")), "open")
        self.assertEqual(run(attempt("app-1", TOKENS["app-1"])), 401)
        self.assertEqual(run(attempt("app-1", "rotated")), "open")
        self.server.wait_for_log("read again: 3 subscribers")

    def test_a_malformed_file_while_running_keeps_the_tokens_in_force(self):
        with open(self.token_file, "a", encoding="utf-8") as f:
            f.write("app-9 not-a-hash\n")
        os.utime(self.token_file, ns=(time.time_ns() + 3_000_000_000,) * 2)
        time.sleep(1.1)

        async def scenario():
            async with self.connect("app-1", TOKENS["app-1"]):
                return "open"

        self.assertEqual(run(scenario()), "open")
        line = self.server.wait_for_log("error reading the token file again")
        self.assertIn("line 5: the hash is not 64 hexadecimal digits", line)


class TokenFileAtStart(unittest.TestCase):
    def test_a_malformed_or_exposed_file_is_a_start_error_naming_the_line_not_the_token(self):
        home = Home()
        self.addCleanup(home.remove)
        path = os.path.join(home.path, "tokens")
        good = token_line("a", "t")
        cases = [
            ("one field", good + "lonely-id\n", 0o600,
             'line 2: expected "<subscriber id> <SHA-256 of the token in hex>"'),
            ("the token instead of its hash", "# c\n\na secret-token-text\n", 0o600,
             "line 3: the hash is not 64 hexadecimal digits"),
            ("three fields", "a " + "0" * 64 + " extra\n", 0o600, 'line 1: expected'),
            ("listed twice", good + good, 0o600, "line 2: the subscriber id is listed twice"),
            ("id too long", token_line("i" * 257, "t"), 0o600, "line 1: the subscriber id is longer than 256 bytes"),
            ("group may read", good, 0o640, "has group or world access"),
        ]
        for name, content, mode, error in cases:
            if EMULATOR and mode & 0o070 and not mode & 0o007:
                # wine makes a file's DACL from its owner's and others' mode
                # bits: the group's never reach the Windows program.
                continue
            with self.subTest(name):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content)
                os.chmod(path, mode)
                server = Server(home, "--tokenfile", path)
                self.assertIsNone(server.port)
                self.assertIn(error, server.start_line)
                self.assertTrue(server.start_line.startswith(f'start: token file "{path}"'), server.start_line)
                self.assertNotIn("secret-token-text", server.start_line)
                server.process.wait(PATIENCE)
                server.stop()


class Tls(SecuredServerTest):
    tls = True

    def test_wss_delivers_and_confirms_over_tls(self):
        async def scenario():
            async with self.connect("app-1", TOKENS["app-1"]) as ws:
                self.server.await_subscribed("app-1")
                self.server.publish("ifa_nominations", "x" * 100_000)
                self.server.publish("ifa_nominations", "second")
                received = [len(m) for m, _ in await receive(ws, 2)]
                # Confirmed on the acknowledgement of the TCP under the TLS.
                deadline = time.monotonic() + PATIENCE
                while self.server.command("waiting") != "waiting 0":
                    self.assertLess(time.monotonic(), deadline)
                    await asyncio.sleep(0.01)
                return received

        self.assertEqual(run(scenario()), [100_000, 6])

    def test_monitoring_over_https(self):
        for path, status, body in [("/metrics", 200, "zentiq_subscriber_auth_failures_total 0"),
                                   ("/healthz", 200, "ok")]:
            with self.subTest(path):
                with urllib.request.urlopen(f"https://127.0.0.1:{self.port}{path}", context=self.client_tls,
                                            timeout=PATIENCE) as reply:
                    self.assertEqual(reply.status, status)
                    self.assertIn(body, reply.read().decode())

    def test_a_plain_text_client_gets_no_answer_and_an_idle_one_is_cut_at_the_opening_limit(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            received = sock.recv(65536)
            self.assertNotIn(b"HTTP/1.1", received)
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as sock:
            started = time.monotonic()
            self.assertEqual(sock.recv(1), b"")  # the handshake never came: closed at 2 s
            self.assertGreater(time.monotonic() - started, 1.5)
        # A client that completes the handshake but sends no request is cut
        # off by the same limit, counted from the accept.
        with socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE) as raw:
            started = time.monotonic()
            with self.client_tls.wrap_socket(raw, server_hostname="localhost") as tls:
                self.assertEqual(tls.recv(1), b"")
            self.assertLess(time.monotonic() - started, 2 + PATIENCE / 4)

    def test_a_client_that_does_not_trust_the_server_fails_its_handshake(self):
        async def scenario():
            async with websockets.connect(f"wss://127.0.0.1:{self.port}/?subscriberId=app-1",
                                          ssl=ssl.create_default_context(), open_timeout=PATIENCE):
                pass

        with self.assertRaises(ssl.SSLCertVerificationError):
            run(scenario())


@unittest.skipIf(EMULATOR, "under wine the server takes the flood's handshakes so slowly that the flood has "
                           "ended before the checks do, and the test cannot tell")
class HandshakeFlood(SecuredServerTest):
    tls = True
    FLOOD_SECONDS = 4
    FLOODERS = 3
    HELD_PER_FLOODER = 300  # more than the server keeps waiting from one source
    # The server's handshake budget per source (ConnectionLimits): a burst,
    # then so many a second for handshakes the client leaves unfinished.
    HANDSHAKE_BURST = 64
    HANDSHAKES_PER_SECOND = 100

    def test_monitoring_and_a_new_subscriber_get_through_while_one_source_floods_handshakes(self):
        processes = multiprocessing.get_context("spawn")
        sent, answered = processes.Value("q", 0), processes.Value("q", 0)
        flooders = [processes.Process(target=flood_handshakes,
                                      args=(self.port, self.FLOOD_SECONDS, self.HELD_PER_FLOODER, sent),
                                      kwargs={"answered": answered})
                    for _ in range(self.FLOODERS)]
        flood_started = time.monotonic()
        for flooder in flooders:
            flooder.start()
        try:
            time.sleep(1)  # the flood is under way
            started = time.monotonic()
            with urllib.request.urlopen(f"https://127.0.0.1:{self.port}/healthz", context=self.client_tls,
                                        timeout=PATIENCE) as reply:
                self.assertEqual((reply.status, reply.read()), (200, b"ok\n"))
            health_answered = time.monotonic() - started

            async def subscriber():
                async with self.connect("app-1", TOKENS["app-1"]) as ws:
                    self.server.await_subscribed("app-1")
                    self.server.publish("ifa_nominations", "through the flood")
                    return await asyncio.wait_for(ws.recv(), PATIENCE)

            self.assertEqual(run(subscriber()), "through the flood")
            subscriber_served = time.monotonic() - started
            flooding = all(flooder.is_alive() for flooder in flooders)
        finally:
            for flooder in flooders:
                flooder.join(PATIENCE)
                if flooder.is_alive():
                    flooder.kill()
        flood_seconds = time.monotonic() - flood_started
        # Both came through while the flood went on, not after its backlog.
        self.assertTrue(flooding, (health_answered, subscriber_served))
        # The flood held more connections than one source may keep waiting.
        self.assertGreater(sent.value, self.FLOODERS * self.HELD_PER_FLOODER)
        # The server computed its part of the handshake for a bounded number
        # of them, not for every ClientHello: a flood costs the client
        # nothing per connection, the server a key exchange and a signature.
        self.assertLessEqual(answered.value, self.HANDSHAKE_BURST + self.HANDSHAKES_PER_SECOND * flood_seconds,
                             (answered.value, sent.value))
        with urllib.request.urlopen(f"https://127.0.0.1:{self.port}/metrics", context=self.client_tls,
                                    timeout=PATIENCE) as reply:
            metrics = parse_metrics(reply.read().decode())
        self.assertGreater(sample(metrics, "zentiq_opening_refusals_total", reason="crowded_out"), 0)


class TlsClientOnPlainPort(SecuredServerTest):
    def test_a_tls_client_on_a_plain_port_fails_its_handshake(self):
        async def scenario():
            async with websockets.connect(f"wss://127.0.0.1:{self.port}/?subscriberId=app-1",
                                          ssl=self.client_tls, open_timeout=PATIENCE):
                pass

        with self.assertRaises((ssl.SSLError, ConnectionError)):
            run(scenario())


class TlsFilesAtStart(SecuredServerTest):
    def test_a_key_others_may_read_and_a_lone_flag_are_start_errors(self):
        exposed = os.path.join(self.home.path, "exposed.key")
        shutil.copy(os.path.join(self.certs, "server.key"), exposed)
        os.chmod(exposed, 0o644)
        wrong = os.path.join(self.certs, "untrusted.key")
        cert = os.path.join(self.certs, "server.pem")
        cases = [
            ("key readable by others", ["--tlscert", cert, "--tlskey", exposed],
             f'start: TLS key file "{exposed}" has group or world access'),
            ("key of another certificate", ["--tlscert", cert, "--tlskey", wrong],
             f'start: TLS key file "{wrong}"'),
            ("certificate alone", ["--tlscert", cert], "start: --tlscert and --tlskey go together"),
            ("missing certificate", ["--tlscert", exposed + ".pem", "--tlskey", wrong],
             f'start: TLS certificate file "{exposed}.pem"'),
        ]
        for name, args, error in cases:
            with self.subTest(name):
                server = Server(self.home, *args)
                self.assertIsNone(server.port)
                self.assertTrue(server.start_line.startswith(error), server.start_line)
                server.process.wait(PATIENCE)
                server.stop()


if __name__ == "__main__":
    unittest.main()
