"""The daemon with subscriber tokens and TLS turned on (zentiq run
--tokenfile, --tlscert, --tlskey), met by real clients: the subscriber tool
over wss:// with its token file and the test CA, Python's websockets, and
a plain-text client; and the start-up checks of the files."""

import asyncio
import hashlib
import os
import socket
import ssl
import subprocess
import unittest

import websockets

from daemon_support import CERTS, PATIENCE, Simulator, WithDatabase, ZENTIQ, free_port
from metrics_text import parse_metrics, sample
from test_service import ServiceDaemon

SUBSCRIBER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "subscriber",
                               "zentiq_subscriber.py")


def secret_file(path, content, mode=0o600):
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def new_token(subscriber_id):
    """`zentiq token <id>`: (token, line for the token file)."""
    printed = subprocess.run([ZENTIQ, "token", subscriber_id], capture_output=True, text=True, check=True).stdout
    lines = printed.splitlines()
    return lines[1], lines[3] + "\n"


class SecuredDaemon(WithDatabase):
    def setUp(self):
        super().setUp()
        self.password = secret_file(os.path.join(self.workdir.path, "db-password"), self.server["password"])
        self.tls = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))

    def start(self, extra_args, scheme="https"):
        daemon = ServiceDaemon(self.server, self.dbname, self.workdir.home, self.password, free_port(),
                               extra_args=extra_args, scheme=scheme, tls=self.tls)
        self.addCleanup(daemon.kill)
        return daemon

    def test_tokens_and_tls_with_the_subscriber_tool_and_websockets(self):
        token, line = new_token("app.ifa_nominations")
        self.assertEqual(line, f"app.ifa_nominations {hashlib.sha256(token.encode()).hexdigest()}\n")
        self.assertGreaterEqual(len(token), 43)  # 256 random bits
        other_token, other_line = new_token("other")
        tokens = secret_file(os.path.join(self.workdir.path, "tokens"), "# subscribers\n" + line + other_line)
        token_for_tool = secret_file(os.path.join(self.workdir.path, "app-token"), token + "\n")
        simulator = Simulator(self.workdir.path)
        self.addCleanup(simulator.stop)
        daemon = self.start(["--tokenfile", tokens, "--tlscert", os.path.join(CERTS, "server.pem"),
                             "--tlskey", os.path.join(CERTS, "server.key")])
        port = daemon.server_port
        daemon.wait_for_serving()

        async def attempt(subscriber_id, token_sent):
            headers = {} if token_sent is None else {"Authorization": f"Bearer {token_sent}"}
            try:
                async with websockets.connect(f"wss://127.0.0.1:{port}/?subscriberId={subscriber_id}",
                                              ssl=self.tls, extra_headers=headers, open_timeout=PATIENCE):
                    return "open"
            except websockets.InvalidStatusCode as refused:
                return refused.status_code

        refusals = [("no token", "app.ifa_nominations", None), ("wrong token", "app.ifa_nominations", "nope"),
                    ("another subscriber's token", "app.ifa_nominations", other_token),
                    ("an id not in the file", "stranger", token)]
        for name, subscriber_id, token_sent in refusals:
            with self.subTest(name):
                self.assertEqual(asyncio.run(attempt(subscriber_id, token_sent)), 401)
        self.assertEqual(asyncio.run(attempt("other", other_token)), "open")

        # The real subscriber, after the refused ones, gets every batch.
        tool = subprocess.Popen(["/usr/bin/python3", SUBSCRIBER_TOOL, "--id", "app", "--types", "ifa_nominations",
                                 "--url", f"wss://localhost:{port}/", "--token-file", token_for_tool,
                                 "--ca", os.path.join(CERTS, "ca.pem")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(tool.wait, PATIENCE)
        self.addCleanup(tool.kill)
        printed = [tool.stdout.readline() for _ in range(2)]
        for batch in printed:
            self.assertRegex(batch, r"^ifa_nominations \d{4}-\d\d-\d\d \(\d{4}-\d\d-\d\dT\S+\) 12 records flow ")

        samples = parse_metrics(daemon.get("/metrics")[1])
        self.assertEqual(sample(samples, "zentiq_subscriber_auth_failures_total"), len(refusals))
        self.assertEqual(daemon.get("/healthz"), (200, "ok\n"))
        self.assertEqual(daemon.text().count("websocket upgrade error: unauthorized subscriber "), len(refusals))
        for secret in (token, other_token):
            self.assertNotIn(secret, daemon.text())

        # Plain text on the TLS port gets no HTTP answer.
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as sock:
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertNotIn(b"HTTP/1.1", sock.recv(65536))

    def test_the_tool_stops_at_a_refused_token_and_tls_clients_fail_on_a_plain_port(self):
        _, line = new_token("app.ifa_nominations")
        tokens = secret_file(os.path.join(self.workdir.path, "tokens"), line)
        wrong = secret_file(os.path.join(self.workdir.path, "wrong-token"), "not-the-token\n")
        daemon = self.start(["--tokenfile", tokens], scheme="http")
        port = daemon.server_port
        daemon.wait_for_serving()
        tool = subprocess.run(["/usr/bin/python3", SUBSCRIBER_TOOL, "--id", "app", "--types", "ifa_nominations",
                               "--url", f"ws://127.0.0.1:{port}/", "--token-file", wrong],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(tool.returncode, 2)
        self.assertIn("the daemon refused the token (401)", tool.stderr)

        async def tls_client():
            async with websockets.connect(f"wss://127.0.0.1:{port}/?subscriberId=x", ssl=self.tls,
                                          open_timeout=PATIENCE):
                pass

        with self.assertRaises((ssl.SSLError, ConnectionError)):
            asyncio.run(tls_client())

    def test_files_it_must_not_trust_end_the_start(self):
        _, line = new_token("a")
        key_copy = os.path.join(self.workdir.path, "exposed.key")
        with open(os.path.join(CERTS, "server.key"), encoding="utf-8") as f:
            secret_file(key_copy, f.read(), 0o640)
        cert = os.path.join(CERTS, "server.pem")
        cases = [
            ("malformed token file", ["--tokenfile", secret_file(os.path.join(self.workdir.path, "bad"),
                                                                 line + "b just-a-token\n")],
             r'token file ".*bad" line 2: the hash is not 64 hexadecimal digits'),
            ("token file readable by the group", ["--tokenfile", secret_file(os.path.join(self.workdir.path, "open"),
                                                                             line, 0o640)],
             r'token file ".*open" has group or world access; permissions should be u=rw \(0600\) or less'),
            ("key readable by the group", ["--tlscert", cert, "--tlskey", key_copy],
             r'TLS key file ".*exposed.key" has group or world access'),
            ("key without certificate", ["--tlskey", os.path.join(CERTS, "server.key")],
             r"--tlscert and --tlskey go together: give both or neither"),
        ]
        for name, args, pattern in cases:
            with self.subTest(name):
                daemon = self.start(args)
                self.assertEqual(daemon.wait_for_end(), 1)
                self.assertRegex(daemon.text(), r"Error reading the subscriber security files: " + pattern)
                self.assertNotIn("just-a-token", daemon.text())
                self.assertNotIn("Opening MessageServer", daemon.text())


if __name__ == "__main__":
    unittest.main()
