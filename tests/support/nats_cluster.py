"""A real JetStream cluster of `nats-server` processes on loopback, for tests
and the sandbox: N nodes (3 by default), each with its own client, route
and monitoring port (free loopback ports), its own folder (store and log)
and config file with routes to every node. Started and removed by its
owner; nothing is left behind, whatever happens:

    with NatsCluster(folder) as cluster:
        cluster.wait_ready()
        run(["zentiq", "run", "--queueurl", cluster.urls, ...])
        cluster.kill(cluster.stream_leader("ZENTIQ"))
        cluster.restart(i)
        cluster.pause(i); ...; cluster.resume(i)  # SIGSTOP, SIGCONT

With secure=True the nodes ask for a password over TLS, with a test CA of
the cluster's own: `daemon_args` are the daemon's flags for it (a private
credentials file and the CA).

Every wait is bounded (`patience`, seconds) and raises ClusterError when
it runs out. Not thread-safe: one owner drives it."""

import atexit
import base64
import json
import secrets
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from ports import free_ports

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
PATIENCE = 60  # seconds; only reached when something is wrong
STOP_PATIENCE = 10  # seconds an orderly stop may take before SIGKILL
ANSWER_PATIENCE = 3  # seconds a JetStream API request may go unanswered before it is asked again
HOST = "127.0.0.1"
MAKE_TEST_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rnp_simulator",
                               "make_test_certs.sh")
USER = "zentiq"


class ClusterError(AssertionError):
    pass


def node_config(name, cluster_name, ports, route_ports, store_dir, log_file, max_memory, max_file, access=""):
    routes = ", ".join(f"nats-route://{HOST}:{p}" for p in route_ports)
    return (access +
            f"server_name: {name}\n"
            f"listen: {HOST}:{ports['client']}\n"
            f"http: {HOST}:{ports['http']}\n"
            f"log_file: \"{log_file}\"\n"
            f"jetstream {{\n"
            f"  store_dir: \"{store_dir}\"\n"
            f"  max_memory_store: {max_memory}\n"
            f"  max_file_store: {max_file}\n"
            f"}}\n"
            f"cluster {{\n"
            f"  name: {cluster_name}\n"
            f"  listen: {HOST}:{ports['route']}\n"
            f"  routes: [{routes}]\n"
            f"}}\n")


class NatsCluster:
    """N nats-server nodes with JetStream, joined by routes. `folder`: where
    the cluster's own temporary folder is made (removed by cleanup()).
    Memory and file store limits are small, for tests."""

    def __init__(self, folder=None, nodes=3, max_memory=64 << 20, max_file=512 << 20, name="zentiq-test",
                 secure=False):
        self.dir = tempfile.mkdtemp(prefix="zentiq-nats.", dir=folder)
        self.secure = secure
        access = ""
        self.daemon_args = []
        if secure:
            certs = os.path.join(self.dir, "certs")
            subprocess.run(["sh", MAKE_TEST_CERTS, certs], check=True, stdout=subprocess.DEVNULL)
            self.ca_file = os.path.join(certs, "ca.pem")
            self.password = secrets.token_urlsafe(18)
            access = (f"authorization {{ user: {USER}, password: \"{self.password}\" }}\n"
                      f"tls {{ cert_file: \"{certs}/server.pem\", key_file: \"{certs}/server.key\", timeout: 2 }}\n")
            creds = os.path.join(self.dir, "queue.creds")
            with open(os.open(creds, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as f:
                f.write(f"user {USER}\npassword {self.password}\n")
            self.daemon_args = ["--queuecreds", creds, "--queueca", self.ca_file]
        self.names = [f"n{i}" for i in range(nodes)]
        ports = free_ports(3 * nodes, HOST)
        self.ports = [{"client": ports[3 * i], "route": ports[3 * i + 1], "http": ports[3 * i + 2]}
                      for i in range(nodes)]
        self.processes = [None] * nodes
        self.paused = set()  # nodes stopped by SIGSTOP
        self.configs = []
        for i, node in enumerate(self.names):
            node_dir = os.path.join(self.dir, node)
            os.mkdir(node_dir)
            config = os.path.join(node_dir, "nats.conf")
            with open(config, "w", encoding="utf-8") as f:
                f.write(node_config(node, name, self.ports[i], [p["route"] for p in self.ports],
                                    os.path.join(node_dir, "store"), os.path.join(node_dir, "server.log"),
                                    max_memory, max_file, access))
            self.configs.append(config)
        atexit.register(self.cleanup)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # The value of --queueurl: every node's client URL.
    @property
    def urls(self):
        return ",".join(self.url(i) for i in range(len(self.names)))

    def url(self, i):
        return f"nats://{HOST}:{self.ports[i]['client']}"

    def pid(self, i):
        """The pid of node i, None while it is down."""
        process = self.processes[i]
        return process.pid if process is not None and process.poll() is None else None

    def running(self):
        """The nodes that are up and not paused."""
        return [i for i in range(len(self.names)) if self.pid(i) is not None and i not in self.paused]

    def pause(self, i):
        """SIGSTOP to node i: it holds its connections and answers nothing,
        as a node that hangs does, until resume(i)."""
        if self.pid(i) is None:
            raise ClusterError(f"node {self.names[i]} is down")
        self.processes[i].send_signal(signal.SIGSTOP)
        self.paused.add(i)

    def resume(self, i):
        """SIGCONT to node i, paused before."""
        if self.pid(i) is not None:
            self.processes[i].send_signal(signal.SIGCONT)
        self.paused.discard(i)

    def start(self):
        for i in range(len(self.names)):
            self.restart(i)

    def restart(self, i):
        """Starts node i again (same ports, same store); it must be down."""
        if self.pid(i) is not None:
            raise ClusterError(f"node {self.names[i]} is running")
        # Its own session: a terminal's Ctrl+C reaches its owner only, who
        # stops it in order. Should the owner die without its clean-up
        # (SIGKILL, a test runner's time limit), the node dies with the
        # thread that started it.
        self.processes[i] = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", NATS_SERVER, "-c", self.configs[i]],
                                             stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                             start_new_session=True)

    def remove_store(self, i):
        """Removes node i's JetStream store, as a lost disk would; it must
        be down. Started again, the node has every stream from its peers."""
        if self.pid(i) is not None:
            raise ClusterError(f"node {self.names[i]} is running")
        shutil.rmtree(os.path.join(self.dir, self.names[i], "store"), ignore_errors=True)

    def restart_all(self):
        for i in range(len(self.names)):
            if self.pid(i) is None:
                self.restart(i)

    def kill(self, i):
        """SIGKILL to node i, and waits for its end."""
        process = self.processes[i]
        if process is not None and process.poll() is None:
            process.kill()
            process.wait(STOP_PATIENCE)
        self.paused.discard(i)

    def stop(self, i):
        """An orderly stop of node i (SIGTERM), SIGKILL when it takes too long."""
        process = self.processes[i]
        if process is None or process.poll() is not None:
            return
        self.resume(i)
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_PATIENCE)

    def stop_all(self):
        for i in range(len(self.names)):
            self.stop(i)

    def kill_all(self):
        for i in range(len(self.names)):
            self.kill(i)

    def cleanup(self):
        """Stops every node and removes the cluster's folder; safe to call
        more than once."""
        try:
            self.stop_all()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            atexit.unregister(self.cleanup)

    def log(self, i):
        try:
            with open(os.path.join(self.dir, self.names[i], "server.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def monitor(self, i, path):
        """The JSON answer of node i's monitoring endpoint `path` (such as
        "/jsz?streams=true"), None when the node does not answer."""
        try:
            with urllib.request.urlopen(f"http://{HOST}:{self.ports[i]['http']}{path}", timeout=5) as reply:
                return json.loads(reply.read())
        except urllib.error.HTTPError as refused:
            try:
                return json.loads(refused.read())
            except ValueError:
                return None
        except (OSError, ValueError):
            return None

    def jetstream_api(self, i, request, body=None):
        """The JSON answer of the JetStream API to `request` (such as
        "STREAM.INFO.ZENTIQ") sent to node i in the plain NATS protocol:
        for looking at streams and consumers, and making a stream in the
        cluster's own tests."""
        return self.jetstream_api_many(i, [(request, body)])[0]

    def jetstream_api_many(self, i, requests, patience=PATIENCE):
        """The answers of node i to [(request, body or None)...], asked one
        after the other on one connection. A node that has just joined may
        drop a request while its JetStream API is not yet listening (the
        plain protocol gives no word of it), so a request left unanswered
        for a few seconds is asked again on a new connection, until
        `patience` runs out: every request used here is safe to repeat."""
        answers = []
        deadline = time.monotonic() + patience
        while True:
            try:
                self._ask(i, requests[len(answers):], answers)
                return answers
            except (TimeoutError, ConnectionError) as lost:
                if time.monotonic() > deadline:
                    raise ClusterError(f"node {self.names[i]} did not answer "
                                       f"{requests[len(answers)][0]} within {patience} s: {lost}\n"
                                       + self.logs_tail()) from lost
                time.sleep(0.2)

    def _ask(self, i, requests, answers):
        inbox = "_INBOX.nats_cluster"
        with socket.create_connection((HOST, self.ports[i]["client"]), timeout=ANSWER_PATIENCE) as plain:
            s = plain
            reader = s.makefile("rb")
            reader.readline()  # INFO
            connect = {"verbose": False, "pedantic": False}
            if self.secure:
                s = ssl.create_default_context(cafile=self.ca_file).wrap_socket(plain, server_hostname=HOST)
                reader = s.makefile("rb")
                connect.update(user=USER, **{"pass": self.password}, tls_required=True)
            s.sendall(f"CONNECT {json.dumps(connect)}\r\n".encode() + f"SUB {inbox} 1\r\n".encode())
            for request, body in requests:
                payload = json.dumps(body).encode() if body is not None else b""
                s.sendall(f"PUB $JS.API.{request} {inbox} {len(payload)}\r\n".encode() + payload + b"\r\n")
                while True:
                    line = reader.readline()
                    if not line:
                        raise ConnectionError(f"the connection closed before the answer to {request}")
                    if line.startswith(b"PING"):
                        s.sendall(b"PONG\r\n")
                    elif line.startswith(b"-ERR"):
                        raise ClusterError(f"node {self.names[i]}: {line.decode(errors='replace').strip()}")
                    elif line.startswith(b"MSG "):
                        size = int(line.split()[-1])
                        answers.append(json.loads(reader.read(size + 2)[:size]))
                        break

    def streams(self):
        """The names of the streams, asked of the first running node."""
        return self.jetstream_api(self.running()[0], "STREAM.NAMES").get("streams") or []

    def stream_messages(self, stream):
        """[(subject, data bytes)] of every message `stream` holds, in order,
        asked of the first running node."""
        i = self.running()[0]
        state = self.jetstream_api(i, f"STREAM.INFO.{stream}").get("state") or {}
        first, last = state.get("first_seq", 0), state.get("last_seq", 0)
        if not first or last < first:
            return []
        answers = self.jetstream_api_many(i, [(f"STREAM.MSG.GET.{stream}", {"seq": seq})
                                              for seq in range(first, last + 1)])
        return [(a["message"]["subject"], base64.b64decode(a["message"].get("data", ""))) for a in answers
                if "message" in a]

    def healthy(self, i):
        answer = self.monitor(i, "/healthz")
        return answer is not None and answer.get("status") == "ok"

    def meta_leader(self):
        """The index of the JetStream meta leader that every running node
        names, None without agreement."""
        named = set()
        for i in self.running():
            answer = self.monitor(i, "/jsz")
            named.add(((answer or {}).get("meta_cluster") or {}).get("leader"))
        if len(named) != 1:
            return None
        leader = named.pop()
        index = self.names.index(leader) if leader in self.names else None
        return index if index in self.running() else None

    def stream_leader(self, stream):
        """The index of the node that leads `stream` by its own account, None
        when no running node does."""
        for i in self.running():
            answer = self.monitor(i, "/jsz?streams=true") or {}
            for account in answer.get("account_details") or []:
                for detail in account.get("stream_detail") or []:
                    if detail.get("name") == stream and (detail.get("cluster") or {}).get("leader") == self.names[i]:
                        return i
        return None

    def stream_cluster(self, stream):
        """The cluster part of `stream`'s STREAM.INFO, asked of a running
        node and answered by the stream's leader: {"leader": name,
        "replicas": [{"name", "current", "lag"...}]}; {} while no node
        answers or the stream has no leader."""
        try:
            return self.jetstream_api(self.running()[0], f"STREAM.INFO.{stream}").get("cluster") or {}
        except (OSError, IndexError, ClusterError):
            return {}

    def wait_ready(self, patience=PATIENCE):
        """Waits until every running node is healthy and they agree on a
        meta leader; gives its index."""
        deadline = time.monotonic() + patience
        while True:
            running = self.running()
            if running and all(self.healthy(i) for i in running):
                leader = self.meta_leader()
                if leader is not None:
                    return leader
            if time.monotonic() > deadline:
                raise ClusterError(f"the NATS cluster was not ready within {patience} s; running: "
                                   f"{[self.names[i] for i in running]}\n" + self.logs_tail())
            time.sleep(0.1)

    def wait_stream_leader(self, stream, patience=PATIENCE, other_than=None):
        """Waits until a running node leads `stream` (one other than node
        `other_than` when given); gives its index."""
        deadline = time.monotonic() + patience
        while True:
            leader = self.stream_leader(stream)
            if leader is not None and leader != other_than:
                return leader
            if time.monotonic() > deadline:
                raise ClusterError(f"no leader of stream {stream} within {patience} s\n" + self.logs_tail())
            time.sleep(0.1)

    def logs_tail(self, lines=20):
        return "\n".join(f"--- {name} ---\n" + "\n".join(self.log(i).splitlines()[-lines:])
                         for i, name in enumerate(self.names))
