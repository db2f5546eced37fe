"""Peers of the end-to-end tests of the running daemon: the RNP simulator on
the port the test build knows, databases on the test command's PostgreSQL
server (or a private cluster that a test may stop), the daemon on a
pseudo-terminal, and WebSocket subscribers."""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

import pexpect
import psycopg2
import websockets

from ports import free_port  # noqa: F401 (the suites take it from here)

ZENTIQ = os.environ["ZENTIQ_E2E_BIN"]
SIMULATOR = os.environ["ZENTIQ_E2E_SIMULATOR"]
CERTS = os.environ["ZENTIQ_E2E_CERTS"]
SIMULATOR_PORT = int(os.environ["ZENTIQ_E2E_SIMULATOR_PORT"])
PATIENCE = 90  # seconds; only reached when something is wrong

MESSAGE_TYPES = ["ifa_nominations", "ifa2_nominations", "brit_ned_nominations", "nemo_link_nominations"]
IC_IDS = {"ifa_nominations": 402, "ifa2_nominations": 404, "brit_ned_nominations": 401,
          "nemo_link_nominations": 403}
SLOTS = 2  # half-hour slots per simulated day: 2 x 2 directions x 3 types = 12 rows
ROWS_PER_DAY = SLOTS * 6
SUBSCRIBER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "subscriber",
                               "zentiq_subscriber.py")
LOG_LINE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def accepts_connections(port):
    """Whether a server listens on the loopback port; the connection closes
    before it sends a byte, which the message server passes over quietly."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def wait_for_server(daemon):
    """Until the daemon's server port accepts: the daemon names the port
    just before it listens on it. `daemon`: its text() and server_port."""
    line = f"Opening MessageServer on 0.0.0.0:{daemon.server_port}"
    wait_for(lambda: line in daemon.text(), f"{line!r} in:\n{daemon.text()}")
    wait_for(lambda: accepts_connections(daemon.server_port), f"port {daemon.server_port} accepting")


def wait_for(condition, what, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Simulator:
    """The RNP simulator on the test build's port, recording every request,
    failing the busDays listed in its fail file, and holding requests back
    while held."""

    def __init__(self, workdir):
        self.record = os.path.join(workdir, "requests.jsonl")
        self.fail_days = os.path.join(workdir, "fail_days")
        self.hold_file = os.path.join(workdir, "hold")
        self.log = open(os.path.join(workdir, "simulator.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            [SIMULATOR, "--cert", os.path.join(CERTS, "server.pem"), "--key", os.path.join(CERTS, "server.key"),
             "--port", str(SIMULATOR_PORT), "--slots", str(SLOTS), "--record", self.record,
             "--fail-days", self.fail_days, "--hold-file", self.hold_file],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        if not self.process.stdout.readline().strip():
            self.stop()
            raise AssertionError(f"the RNP simulator did not start on port {SIMULATOR_PORT}")

    def fail(self, *bus_days):
        with open(self.fail_days, "w", encoding="utf-8") as f:
            f.write("".join(day + "\n" for day in bus_days))

    def hold(self):
        """Requests wait from now on until release(): the daemon fires at
        start, so a test that must see that firing's batches holds it back
        until its subscribers are connected."""
        open(self.hold_file, "w", encoding="utf-8").close()

    def release(self):
        os.remove(self.hold_file)

    def requests(self):
        """(icId, busDay) of every request so far, in arrival order."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            bodies = [json.loads(json.loads(line)["body"]) for line in f if line.strip()]
        return [(body["icId"], body["busDay"]) for body in bodies]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        self.log.close()


class PrivateCluster:
    """A PostgreSQL cluster of one test, which the test may stop and start."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "cluster")
        os.mkdir(self.dir)
        self.bindir = sorted(
            (os.path.join("/usr/lib/postgresql", v, "bin") for v in os.listdir("/usr/lib/postgresql")),
            key=lambda p: [int(x) for x in re.findall(r"\d+", p)])[-1]
        self.as_server = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        if self.as_server:
            shutil.chown(workdir, "postgres")
            shutil.chown(self.dir, "postgres")
        self.port = free_port()
        self.user = "zentiq_e2e"
        self.password = uuid.uuid4().hex
        pwfile = os.path.join(self.dir, "pwfile")
        with open(pwfile, "w", encoding="utf-8") as f:
            f.write(self.password + "\n")
        if self.as_server:
            shutil.chown(pwfile, "postgres")
        subprocess.run(self.as_server + [os.path.join(self.bindir, "initdb"), "-D", os.path.join(self.dir, "data"),
                                         "-U", self.user, f"--pwfile={pwfile}", "--auth-host=scram-sha-256",
                                         "--auth-local=trust", "-E", "UTF8", "--locale=C.UTF-8"],
                       check=True, capture_output=True)
        os.remove(pwfile)
        self.start()

    def pg_ctl(self, *args):
        subprocess.run(self.as_server + [os.path.join(self.bindir, "pg_ctl"), "-D", os.path.join(self.dir, "data"),
                                         *args], check=True, capture_output=True)

    def start(self):
        self.pg_ctl("-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60", "-o",
                    f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off", "start")

    def stop(self):
        self.pg_ctl("-m", "fast", "-w", "stop")

    def settings(self):
        return {"host": "127.0.0.1", "port": str(self.port), "user": self.user, "password": self.password}

    def close(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass


def shared_server():
    """The server of scripts/with-test-postgres."""
    return {"host": os.environ["ZENTIQ_TEST_PGHOST"], "port": os.environ["ZENTIQ_TEST_PGPORT"],
            "user": os.environ["ZENTIQ_TEST_PGUSER"], "password": os.environ["ZENTIQ_TEST_PGPASSWORD"]}


def connect(server, dbname="postgres"):
    connection = psycopg2.connect(host=server["host"], port=server["port"], user=server["user"],
                                  password=server["password"], dbname=dbname)
    connection.autocommit = True
    return connection


def query(server, dbname, sql, parameters=()):
    connection = connect(server, dbname)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql, parameters)
            return cursor.fetchall() if cursor.description else []
    finally:
        connection.close()


def create_database(server):
    name = "e2e_" + uuid.uuid4().hex[:12]
    query(server, "postgres", f'CREATE DATABASE "{name}"')
    return name


def drop_database(server, name):
    try:
        query(server, "postgres", f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    except psycopg2.Error:
        pass


def daemon_environment(home, **extra):
    """This process's environment without the tests' own ZENTIQ_ variables,
    with `home` as the daemon's HOME."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZENTIQ_")}
    env.update(HOME=home, **extra)
    return env


def daemon_arguments(server, dbname, server_port, extra_args=()):
    """`zentiq run` against `server`, serving on `server_port` without pause."""
    return ["run", "--dbname", dbname, "--dbhost", server["host"], "--dbport", str(server["port"]),
            "--dbuser", server["user"], "--serverport", str(server_port), "--serverinterval", "1ms", *extra_args]


def wait_until_quiet(simulator, daemon, subscribers, per_firing, at_least):
    """Waits until every run so far has ended and its batches have reached
    every subscriber: as many requests, saved days and batches per
    subscriber, a whole number of firings. Runs of one pipeline overlap when
    a firing outlasts the schedule (slow builds), so the tests look at quiet
    moments. Gives the number of batches."""
    def quiet():
        n = len(simulator.requests())
        return (n >= at_least and n % per_firing == 0 and daemon.saved_lines() == n
                and all(len(s.received()) == n for s in subscribers))
    wait_for(quiet, f"a quiet moment after {at_least} batches:\n{daemon.text()}")
    return len(simulator.requests())


class Daemon:
    """zentiq on a pseudo-terminal of its own, with its home (and so its
    queue) in `home`. Everything it prints is kept in `output`."""

    def __init__(self, server, dbname, home, server_port, extra_args=(), tz=None, password=None):
        env = daemon_environment(home)
        if tz is not None:
            env["TZ"] = tz
        self.server_port = server_port
        args = daemon_arguments(server, dbname, server_port, extra_args)
        self.child = pexpect.spawn(ZENTIQ, args, env=env, encoding="utf-8", timeout=PATIENCE, echo=False)
        self.output = ""
        self.lock = threading.Lock()
        self.child.expect_exact("Enter the Database password:")
        deadline = time.monotonic() + PATIENCE
        while termios.tcgetattr(self.child.child_fd)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError("echo never went off")
            time.sleep(0.005)
        self.child.send((server["password"] if password is None else password) + "\r")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.child.read_nonblocking(65536, timeout=None)
            except (pexpect.EOF, pexpect.TIMEOUT, OSError, ValueError):
                return
            with self.lock:
                self.output += chunk

    def text(self):
        with self.lock:
            return self.output.replace("\r\n", "\n")

    def count(self, pattern):
        return len(re.findall(pattern, self.text(), re.M))

    def wait_for_text(self, pattern, times=1):
        wait_for(lambda: self.count(pattern) >= times, f"{times} x {pattern!r} in:\n{self.text()}")

    def wait_for_serving(self):
        wait_for_server(self)

    def saved_lines(self):
        return self.count(r"^\w+ successfully saved$")

    def wait_for_end(self):
        """The exit status once the process has ended."""
        self.reader.join(PATIENCE)
        self.child.expect(pexpect.EOF)
        self.child.close()
        return self.child.exitstatus if self.child.exitstatus is not None else 128 + self.child.signalstatus

    def kill(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
        self.reader.join(10)
        self.child.close(force=True)


class Batches:
    """(type, batch) pairs in arrival order, with each arrival's time, as a
    subscriber's reader threads add them."""

    def __init__(self):
        self.messages = []
        self.arrivals = []  # time.monotonic() of each message
        self.lock = threading.Lock()

    def add(self, message_type, batch):
        with self.lock:
            self.messages.append((message_type, batch))
            self.arrivals.append(time.monotonic())

    def received(self):
        with self.lock:
            return list(self.messages)

    def last_arrival(self):
        """time.monotonic() of the last message, 0 before the first."""
        with self.lock:
            return self.arrivals[-1] if self.arrivals else 0.0

    def longest_gap(self, start, end):
        """The longest time in seconds between `start`, the messages that
        arrived after it and before `end`, and `end` (time.monotonic())."""
        with self.lock:
            times = [start] + [t for t in self.arrivals if start < t < end] + [max(start, end)]
        return max(b - a for a, b in zip(times, times[1:]))


class Subscriber(Batches):
    """WebSocket connections in a thread of their own, one per message type,
    each with the subscriber id "<name>.<type>", collecting (type, batch) in
    arrival order until closed."""

    def __init__(self, port, name, types=MESSAGE_TYPES):
        super().__init__()
        self.connected = 0
        self.loop = asyncio.new_event_loop()
        self.urls = {t: f"ws://127.0.0.1:{port}/?subscriberId={name}.{t}&messageTypes={t}" for t in types}
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),), daemon=True)
        self.stopped = None
        self.thread.start()
        wait_for(lambda: self.connected == len(types), "the subscriber's connections")

    async def _run(self):
        self.stopped = asyncio.Event()
        connections = [await websockets.connect(url, max_size=None, ping_interval=None)
                       for url in self.urls.values()]
        self.connected = len(connections)
        readers = [asyncio.ensure_future(self._receive(t, c)) for t, c in zip(self.urls, connections)]
        await self.stopped.wait()
        for connection in connections:
            await connection.close()
        for reader in readers:
            reader.cancel()

    async def _receive(self, message_type, connection):
        try:
            async for message in connection:
                self.add(message_type, json.loads(message))
        except websockets.exceptions.ConnectionClosed:
            pass

    def close(self):
        if self.stopped is not None:
            self.loop.call_soon_threadsafe(self.stopped.set)
        self.thread.join(PATIENCE)


class ToolSubscriber(Batches):
    """tools/subscriber as a process of its own, given the server ports of
    several daemons (its --url, tried in turn from the first): one
    connection per message type, id "<name>.<type>", each moving on to the
    next daemon when it ends. Collects (type, batch) from its summary
    lines, where a batch holds what a line shows of it: one record with the
    batch's businessDay."""

    SUMMARY = re.compile(r"^(\w+) \S+ \((\S+)\) \d+ records")
    CONNECTED = re.compile(r"^subscriber: connected for (\w+) to 127\.0\.0\.1:(\d+)$")

    def __init__(self, ports, name):
        super().__init__()
        self.ports = {}  # type: the server port of its present connection
        self.notices = []
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SUBSCRIBER_TOOL, "--id", name, "--url",
             ",".join(f"ws://127.0.0.1:{port}/" for port in ports)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.readers = [threading.Thread(target=self._read_batches, daemon=True),
                        threading.Thread(target=self._read_notices, daemon=True)]
        for reader in self.readers:
            reader.start()
        wait_for(lambda: len(self.connections()) == len(MESSAGE_TYPES) or self.process.poll() is not None,
                 f"the connections of subscriber {name}")
        if self.process.poll() is not None:
            raise AssertionError(f"subscriber {name} ended: {self.notices}")

    def _read_batches(self):
        for line in self.process.stdout:
            summary = self.SUMMARY.match(line)
            if summary is not None:
                self.add(summary[1], [{"businessDay": summary[2]}])
            else:
                with self.lock:
                    self.notices.append(f"not a summary line: {line!r}")

    def _read_notices(self):
        for line in self.process.stderr:
            connected = self.CONNECTED.match(line.rstrip("\n"))
            with self.lock:
                self.notices.append(line.rstrip("\n"))
                if connected is not None:
                    self.ports[connected[1]] = int(connected[2])

    def connections(self):
        """{type: the server port it is connected to, or was last}."""
        with self.lock:
            return dict(self.ports)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(PATIENCE)
        for reader in self.readers:
            reader.join(PATIENCE)
        self.process.stdout.close()
        self.process.stderr.close()


def bus_day_of(day):
    """The busDay text that names `day` (a date): 22:00 of the day before."""
    from datetime import timedelta
    return (day - timedelta(days=1)).strftime("%Y-%m-%dT22:00:00.000Z")


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="zentiq-e2e.")
        self.home = os.path.join(self.path, "home")
        os.mkdir(self.home)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def http_get(port, path, scheme="http", tls=None):
    """(status, text) of a GET to the daemon's server port; `tls` is the SSL
    context of an https request."""
    try:
        with urllib.request.urlopen(f"{scheme}://127.0.0.1:{port}{path}", timeout=PATIENCE, context=tls) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode()


class WithDatabase(unittest.TestCase):
    """Each test gets a work folder and a database of its own on the shared
    server."""

    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)
        self.server = shared_server()
        self.dbname = create_database(self.server)
        self.addCleanup(drop_database, self.server, self.dbname)


class WithSimulatorAndDatabase(WithDatabase):
    """WithDatabase, and the RNP simulator."""

    def setUp(self):
        super().setUp()
        self.simulator = Simulator(self.workdir.path)
        self.addCleanup(self.simulator.stop)
