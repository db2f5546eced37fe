"""Peers of the WebSocket tests: the message server harness as a child
process, raw HTTP requests, and a real WebSocket client."""

import asyncio
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from metrics_text import parse_metrics

HARNESS = os.environ["ZENTIQ_MESSAGE_SERVER_HARNESS"]
# The Windows build's harness runs under this emulator (tests/windows/under_wine),
# in the wine prefix of tests/windows/run_suite.
EMULATOR = tuple(filter(None, [os.environ.get("ZENTIQ_HARNESS_EMULATOR")]))
ALL_TYPES = ["ifa_nominations", "ifa2_nominations", "brit_ned_nominations", "nemo_link_nominations"]
PATIENCE = 20  # seconds; only a broken server takes this long
# The server runs on several event loops in every test unless one says
# otherwise: connections of one test land on different threads.
THREADS = ("--threads", "4")


class Home:
    """A private home directory, so that the queue lives in a fresh place.
    Under wine the queue lives in the prefix's one profile folder, which no
    variable moves: the home is that folder, its queue removed before and
    after (the suites run their servers one at a time)."""

    def __init__(self):
        if EMULATOR:
            self.path = wine_profile()
            shutil.rmtree(os.path.join(self.path, "Zentiq"), ignore_errors=True)
        else:
            self.path = tempfile.mkdtemp(prefix="zentiq-ws-")

    def remove(self):
        shutil.rmtree(os.path.join(self.path, "Zentiq") if EMULATOR else self.path, ignore_errors=True)


def wine_profile():
    """The Linux path of the wine user's profile folder (%USERPROFILE%)."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    return os.path.join(users, os.environ.get("USER") or next(n for n in os.listdir(users) if n != "Public"))


class Server:
    """The harness: a MessageServer serving the queue in `home`."""

    def __init__(self, home, *args, preexec_fn=None, command_prefix=()):
        env = dict(os.environ, HOME=home.path)
        if "--threads" not in args:
            args = (*THREADS, *args)
        self.process = subprocess.Popen([*command_prefix, *EMULATOR, HARNESS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env, preexec_fn=preexec_fn)
        self._log = []
        self._log_changed = threading.Condition()
        self._log_reader = threading.Thread(target=self._read_log, daemon=True)
        self._log_reader.start()
        first = self.process.stdout.readline().strip()
        self.start_line = first
        self.port = int(first.split()[1]) if first.startswith("port ") else None

    def _read_log(self):
        for line in self.process.stderr:
            with self._log_changed:
                self._log.append(line.rstrip("\n"))
                self._log_changed.notify_all()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def publish(self, message_type, body):
        reply = self.command(f"publish {message_type} {body}")
        assert reply == "ok", reply

    def await_subscribed(self, subscriber_id, message_type="ifa_nominations"):
        """The server subscribes just after the handshake; publishing before
        that would miss the subscriber."""
        deadline = time.monotonic() + PATIENCE
        while subscriber_id not in self.command(f"subscribers {message_type}").split()[1:]:
            if time.monotonic() > deadline:
                raise AssertionError(f"{subscriber_id} never subscribed to {message_type}")
            time.sleep(0.01)

    def log(self):
        """Log lines without their date and time."""
        with self._log_changed:
            return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line) for line in self._log]

    def wait_for_log(self, fragment, timeout=PATIENCE, times=1):
        """The `times`th log line with `fragment`, once it has come."""
        deadline = time.monotonic() + timeout
        with self._log_changed:
            while True:
                found = [line for line in self._log if fragment in line]
                if len(found) >= times:
                    return found[times - 1]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{len(found)} of {times} log lines with {fragment!r} in {self._log!r}")
                self._log_changed.wait(remaining)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("shutdown")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("the server did not shut down")
        self._close_pipes()
        return self.process.returncode

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self._close_pipes()

    def _close_pipes(self):
        self._log_reader.join(PATIENCE)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (BrokenPipeError, ValueError):
                pass


def run(coroutine):
    return asyncio.run(coroutine)


class ServerTest(unittest.TestCase):
    """A test beside a fresh harness serving a private home directory."""

    server_args = ("--interval", "0s")

    def setUp(self):
        self.home = Home()
        self.server = Server(self.home, *self.server_args)
        self.assertIsNotNone(self.server.port, self.server.start_line)
        self.port = self.server.port

    def tearDown(self):
        self.server.stop()
        self.home.remove()

    def await_subscribed(self, subscriber_id, message_type="ifa_nominations"):
        self.server.await_subscribed(subscriber_id, message_type)


def scrape(port):
    """The server's metrics: {(name, labels): value}."""
    status, headers, body = raw_request(port, f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
    assert status == 200, status
    assert dict((k.lower(), v) for k, v in headers)["content-type"].startswith("text/plain; version=0.0.4")
    return parse_metrics(body)


def url(port, subscriber_id, message_types=None, host="127.0.0.1"):
    query = f"subscriberId={subscriber_id}"
    if message_types is not None:
        query += f"&messageTypes={message_types}"
    return f"ws://{host}:{port}/?{query}"


def connect(port, subscriber_id, message_types=None, **options):
    options.setdefault("ping_interval", None)
    options.setdefault("close_timeout", 1)
    options.setdefault("max_size", None)
    return websockets.connect(url(port, subscriber_id, message_types, options.pop("host", "127.0.0.1")),
                              open_timeout=PATIENCE, **options)


async def receive(ws, count, timeout=PATIENCE):
    """`count` messages, each with the monotonic time of its arrival."""
    received = []
    for _ in range(count):
        message = await asyncio.wait_for(ws.recv(), timeout)
        received.append((message, time.monotonic()))
    return received


async def expect_silence(ws, seconds):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    raise AssertionError(f"unexpected message {message[:80]!r}")


def raw_request(port, text, read_until_close=False):
    """Sends `text` and parses one response: (status, [(name, value)], body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as sock:
        sock.sendall(text.encode("latin-1"))
        return read_response(sock)


def read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before a response: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length].decode("utf-8")


def opening_request(port, query="subscriberId=app-1", method="GET", omit=(), extra=(), version="1.1"):
    headers = {
        "Host": f"127.0.0.1:{port}",
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    }
    for name in omit:
        headers.pop(name)
    lines = [f"{method} /?{query} HTTP/{version}"] + [f"{k}: {v}" for k, v in headers.items()]
    lines += [f"{k}: {v}" for k, v in extra]
    return "\r\n".join(lines) + "\r\n\r\n"
