#!/usr/bin/python3
"""The whole system on one machine, for a first look: the daemon built for
the sandbox (RNP API at the loopback simulator, pipelines every few
seconds), the RNP simulator, and the subscriber client, against the
throwaway PostgreSQL server of scripts/with-test-postgres.

Started by scripts/sandbox, which builds everything and passes the paths:

  sandbox.py --zentiq BIN --simulator LAUNCHER --certs DIR --subscriber SCRIPT --simulator-port N
             [--log-dir DIR] [--own-network] [--cluster] [--verbose]

--own-network says that scripts/sandbox started everything in a network
namespace of its own with nothing but a loopback interface, so that the
daemon, which listens on every interface, is reachable from the sandbox
only; the banner says which it is.

The daemon runs on a pseudo-terminal of its own (it needs a console); the
sandbox types the database password for it. Its queue lives in a temporary
home folder. Every line of the subscriber is shown with its source in
front, and of the daemon's lines its warnings and errors; all of the
daemon's lines go to zentiq.log in --log-dir (the temporary folder when not
given), which the banner names; --verbose shows them all. Subscribers prove who they are: the daemon asks for tokens
(--tokenfile, one made with `zentiq token` for the subscriber's ids) and
speaks TLS with the simulator's test certificate, which the subscriber
checks against the test CA. Ctrl+C, or the end of any of them, stops the others and removes the
temporary folder.

--cluster runs two daemons instead, on two ports, sharing one queue on a
three-node NATS JetStream cluster (tests/support/nats_cluster.py: loopback
ports, its folder in the temporary one), and gives the subscriber both
addresses. The banner says how to end a node or a daemon with kill -9; the
sandbox starts what ended again ten seconds later, so that the subscriber
can be watched carrying on through any failover. Only the subscriber's end
(or Ctrl+C) stops the sandbox then.
"""

import signal

# Until the clean-up is in place, Ctrl+C ends the sandbox as it would any
# program: at once and without a traceback. Nothing has been made yet.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pexpect
import psycopg2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from nats_cluster import NatsCluster  # noqa: E402  (the tests' cluster, on loopback)
from ports import free_ports  # noqa: E402

DATABASE = "zentiq_sandbox"
PATIENCE = 30  # seconds for a start-up step
RESTART_SECONDS = 10  # --cluster: how long a part that ended stays down
# The daemon's lines that the sandbox shows beside the subscriber's; the
# others ("successfully saved" for each day, ...) only go to its log.
NOTABLE = re.compile(r"\b(error|warning|failed|fatal)\b", re.IGNORECASE)


def free_port():
    return free_ports(1)[0]


class Output:
    """Prints lines of several sources without mixing them."""

    def __init__(self):
        self.lock = threading.Lock()

    def line(self, source, text):
        with self.lock:
            print(f"{source:<10} | {text}", flush=True)

    def follow(self, source, stream):
        def pump():
            for raw in iter(stream.readline, ""):
                self.line(source, raw.rstrip("\r\n"))

        thread = threading.Thread(target=pump, daemon=True)
        thread.start()
        return thread


def create_database():
    connection = psycopg2.connect(
        host=os.environ["ZENTIQ_TEST_PGHOST"],
        port=os.environ["ZENTIQ_TEST_PGPORT"],
        user=os.environ["ZENTIQ_TEST_PGUSER"],
        password=os.environ["ZENTIQ_TEST_PGPASSWORD"],
        dbname="postgres",
    )
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(f'CREATE DATABASE "{DATABASE}"')
    connection.close()


class Interrupts:
    """While a process is being started, an ending signal waits: an
    interrupt in the middle of a start would leave a process nobody stops,
    or half an object behind. (Blocking the signals instead would hand the
    blocked mask on to the started program.)"""

    starting = False
    pending = False


def interrupt(signum, frame):
    if Interrupts.starting:
        Interrupts.pending = True
        return
    raise KeyboardInterrupt


@contextlib.contextmanager
def interrupts_deferred():
    """Runs the block whole: an ending signal that comes meanwhile takes
    effect once it is done."""
    Interrupts.starting = True
    try:
        yield
    finally:
        Interrupts.starting = False
    if Interrupts.pending:
        raise KeyboardInterrupt


def started(running, start):
    """Runs start(), which starts a process, and notes the process in
    `running` before an ending signal that came meanwhile takes effect."""
    with interrupts_deferred():
        process = start()
        running.append(process)
    return process


def start_simulator(args, workdir, running):
    log = open(os.path.join(workdir, "simulator.log"), "w", encoding="utf-8")
    simulator = started(running, lambda: subprocess.Popen(
        [args.simulator, "--cert", os.path.join(args.certs, "server.pem"),
         "--key", os.path.join(args.certs, "server.key"), "--port", str(args.simulator_port)],
        stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True,
    ))
    port = simulator.stdout.readline().strip()
    if not port:
        simulator.wait()
        log.close()
        with open(log.name, encoding="utf-8") as f:
            raise SystemExit(f"sandbox: the RNP simulator did not start on port {args.simulator_port}:\n{f.read()}")
    return simulator


def make_subscriber_token(args, workdir):
    """A token for the subscriber client, which subscribes one id per type:
    (the daemon's token file, the client's token file)."""
    printed = subprocess.run([args.zentiq, "token", "sandbox"], capture_output=True, text=True, check=True).stdout
    token = printed.splitlines()[1]
    digest = hashlib.sha256(token.encode()).hexdigest()
    types = ["ifa_nominations", "ifa2_nominations", "brit_ned_nominations", "nemo_link_nominations"]
    files = {"tokens": "".join(f"sandbox.{t} {digest}\n" for t in types), "subscriber-token": token + "\n"}
    for name, content in files.items():
        with open(os.open(os.path.join(workdir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(content)
    return os.path.join(workdir, "tokens"), os.path.join(workdir, "subscriber-token")


def start_daemon(args, home, server_port, running, token_file, extra_args=()):
    env = dict(os.environ, HOME=home)
    for name in list(env):
        if name.startswith("ZENTIQ_TEST_PG"):
            del env[name]
    daemon = started(running, lambda: pexpect.spawn(
        args.zentiq,
        ["run", "--dbname", DATABASE, "--dbhost", os.environ["ZENTIQ_TEST_PGHOST"],
         "--dbport", os.environ["ZENTIQ_TEST_PGPORT"], "--dbuser", os.environ["ZENTIQ_TEST_PGUSER"],
         "--serverport", str(server_port), "--daysinpast", "1", "--daysinfuture", "1",
         "--tokenfile", token_file, "--tlscert", os.path.join(args.certs, "server.pem"),
         "--tlskey", os.path.join(args.certs, "server.key"), *extra_args],
        env=env, encoding="utf-8", timeout=PATIENCE, echo=False,
    ))
    daemon.expect_exact("Enter the Database password:")
    # Keys typed before the password read switches echo off would be echoed.
    deadline = time.monotonic() + PATIENCE
    while termios.tcgetattr(daemon.child_fd)[3] & termios.ECHO:
        if time.monotonic() > deadline:
            raise SystemExit("sandbox: the daemon never asked for the password")
        time.sleep(0.01)
    daemon.send(os.environ["ZENTIQ_TEST_PGPASSWORD"] + "\r")
    return daemon


class DaemonLogs:
    """One log file per daemon name in a folder: made anew by the first
    start of a sandbox, added to by a daemon started again."""

    def __init__(self, folder):
        self.folder = folder
        self.opened = set()

    def path(self, source):
        return os.path.join(self.folder, f"{source}.log")

    def open(self, source):
        mode = "a" if source in self.opened else "w"
        self.opened.add(source)
        return open(self.path(source), mode, encoding="utf-8")


def follow_daemon(output, daemon, log, verbose, source="zentiq"):
    """Copies every line of the daemon to `log`, which it closes at the
    end, and shows its warnings and errors (with `verbose` every line)."""
    def take(line):
        log.write(line + "\n")
        log.flush()
        if verbose or NOTABLE.search(line):
            output.line(source, line)

    def pump():
        with log:
            # What came before the password prompt, which start_daemon waited for.
            for line in (daemon.before + daemon.after).splitlines():
                take(line)
            while True:
                try:
                    line = daemon.readline()
                except (pexpect.exceptions.ExceptionPexpect, OSError):  # the end, or the pseudo-terminal closed
                    return
                if not line:
                    return
                take(line.rstrip("\r\n"))

    thread = threading.Thread(target=pump, daemon=True)
    thread.start()
    return thread


def stop(process):
    """Ends a subprocess.Popen, a pexpect child or a NATS cluster and waits
    for it."""
    if hasattr(process, "cleanup"):
        process.cleanup()
        return
    if isinstance(process, pexpect.spawn):
        if process.isalive():
            process.kill(signal.SIGTERM)
            deadline = time.monotonic() + 15  # the daemon lets its runs in progress end
            while process.isalive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if process.isalive():
                process.kill(signal.SIGKILL)
        pump = getattr(process, "pump", None)
        if pump is not None:
            pump.join(5)  # its last lines, "stopped" among them
        process.close(force=True)
        return
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def describe_log(output, logs, sources):
    paths = ", ".join(logs.path(source) for source in sources)
    output.line("sandbox", f"daemon log: {paths} (shown here: the subscriber's lines and the daemon's warnings "
                           "and errors; scripts/sandbox --verbose shows every line of the daemon)")


def describe_network(output, args, ports):
    addresses = " ".join(f"https://127.0.0.1:{port}/metrics" for port in ports)
    if args.own_network:
        output.line("sandbox", "network: a namespace of the sandbox's own with loopback only: nothing outside "
                               "reaches the daemon (from another shell: nsenter --net=/proc/"
                               f"{os.getpid()}/ns/net curl --cacert {os.path.join(args.certs, 'ca.pem')} "
                               f"{addresses})")
    else:
        output.line("sandbox", "network: the daemon listens on every interface of this machine (as root, "
                               "scripts/sandbox keeps it on a loopback of its own)")
    output.line("sandbox", "subscriber lines: type, business day (its date, then the instant it begins in UTC), "
                           "records, then the batch's total flow per direction code: A-DA is side A's day-ahead "
                           "nominations (B: the other side; LT long-term, ID intraday)")
    output.line("sandbox", "Ctrl+C ends everything")


def start_subscriber(args, output, running, subscriber_token, ports):
    urls = ",".join(f"wss://127.0.0.1:{port}/" for port in ports)
    subscriber = started(running, lambda: subprocess.Popen(
        ["/usr/bin/python3", args.subscriber, "--id", "sandbox", "--url", urls,
         "--token-file", subscriber_token, "--ca", os.path.join(args.certs, "ca.pem")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
    ))
    output.follow("subscriber", subscriber.stdout)
    return subscriber


def alive(process):
    return process.isalive() if isinstance(process, pexpect.spawn) else process.poll() is None


def run_one_daemon(args, output, workdir, logs, running, token_file, subscriber_token):
    """The daemon with its local queue; ends when any program ends."""
    home = os.path.join(workdir, "home")
    os.mkdir(home)
    server_port = free_port()
    output.line("sandbox", f"daemon: pipelines every few seconds over yesterday to tomorrow, "
                           f"subscribers at wss://127.0.0.1:{server_port}/ with a token")
    describe_log(output, logs, ["zentiq"])
    describe_network(output, args, [server_port])
    daemon = start_daemon(args, home, server_port, running, token_file)
    daemon.pump = follow_daemon(output, daemon, logs.open("zentiq"), args.verbose)
    start_subscriber(args, output, running, subscriber_token, [server_port])
    while all(alive(p) for p in running):
        time.sleep(0.2)
    output.line("sandbox", "a program ended; stopping the others")
    return 1


def start_cluster(cluster):
    cluster.start()
    return cluster


def run_two_daemons(args, output, workdir, logs, running, token_file, subscriber_token):
    """Two daemons on one JetStream cluster; a node or daemon that ends is
    started again after RESTART_SECONDS; ends when the subscriber ends."""
    cluster = started(running, lambda: start_cluster(NatsCluster(workdir, secure=True)))
    nodes = range(len(cluster.names))
    output.line("sandbox", f"NATS JetStream cluster of {len(nodes)} nodes: --queueurl {cluster.urls} "
                           "(a password over TLS)")
    cluster.wait_ready(PATIENCE)
    ports = dict(zip("ab", free_ports(2)))
    homes = {name: os.path.join(workdir, f"home-{name}") for name in ports}
    for home in homes.values():
        os.mkdir(home)
    output.line("sandbox", "daemons a and b: pipelines every few seconds over yesterday to tomorrow on one of "
                           "them (the other logs that they run on another daemon), subscribers at " +
                "and ".join(f"wss://127.0.0.1:{port}/ " for port in ports.values()) + "with a token")
    describe_log(output, logs, [f"zentiq-{name}" for name in ports])
    describe_network(output, args, ports.values())

    def start_one(name):
        daemon = start_daemon(args, homes[name], ports[name], running, token_file,
                              ["--queueurl", cluster.urls, *cluster.daemon_args])
        daemon.pump = follow_daemon(output, daemon, logs.open(f"zentiq-{name}"), args.verbose, f"zentiq-{name}")
        return daemon

    daemons = {name: start_one(name) for name in ports}
    subscriber = start_subscriber(args, output, running, subscriber_token, ports.values())
    nsenter = f"nsenter --net=/proc/{os.getpid()}/ns/net " if args.own_network else ""
    output.line("sandbox", "failover: from another shell, end a part with kill -9 and watch the subscriber carry on "
                           f"(a batch may come twice); the sandbox starts the part again {RESTART_SECONDS} s later")
    for i in nodes:
        output.line("sandbox", f"  kill -9 {cluster.pid(i)}   # NATS node {cluster.names[i]} ({cluster.url(i)})")
    for name, daemon in daemons.items():
        output.line("sandbox", f"  kill -9 {daemon.pid}   # daemon {name} (wss://127.0.0.1:{ports[name]}/)")
    output.line("sandbox", f"  which node leads the stream: {nsenter}curl -s "
                           f"'http://127.0.0.1:{cluster.ports[0]['http']}/jsz?streams=true'")

    due = {}  # part -> when it starts again
    while alive(subscriber):
        now = time.monotonic()
        for part in [("node", i) for i in nodes if cluster.pid(i) is None] + \
                    [("daemon", name) for name, daemon in daemons.items() if not alive(daemon)]:
            if part not in due:
                due[part] = now + RESTART_SECONDS
                output.line("sandbox", f"{part[0]} {cluster.names[part[1]] if part[0] == 'node' else part[1]} "
                                       f"ended; starting it again in {RESTART_SECONDS} s")
        for part, when in list(due.items()):
            if now < when:
                continue
            del due[part]
            kind, key = part
            if kind == "node":
                with interrupts_deferred():
                    cluster.restart(key)
                output.line("sandbox", f"node {cluster.names[key]} is back: kill -9 {cluster.pid(key)}")
            else:
                running.remove(daemons[key])
                stop(daemons[key])
                daemons[key] = start_one(key)
                output.line("sandbox", f"daemon {key} is back: kill -9 {daemons[key].pid}")
        time.sleep(0.2)
    output.line("sandbox", "the subscriber ended; stopping the others")
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zentiq", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--subscriber", required=True)
    parser.add_argument("--simulator-port", type=int, required=True)
    parser.add_argument("--own-network", action="store_true")
    parser.add_argument("--cluster", action="store_true")
    parser.add_argument("--log-dir", default="")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    output = Output()
    running = []
    workdir = None
    # From here on Ctrl+C, a closed terminal or a kill stop the sandbox with
    # the clean-up below.
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    try:
        # Made and noted as one step: an interrupt right after the folder
        # was made would otherwise leave it behind.
        with interrupts_deferred():
            workdir = tempfile.mkdtemp(prefix="zentiq-sandbox.")
        log_dir = args.log_dir or workdir
        os.makedirs(log_dir, exist_ok=True)
        logs = DaemonLogs(log_dir)
        create_database()
        start_simulator(args, workdir, running)
        output.line("sandbox", f"PostgreSQL {os.environ['ZENTIQ_TEST_PGHOST']}:{os.environ['ZENTIQ_TEST_PGPORT']}, "
                               f"database {DATABASE}; RNP simulator https://127.0.0.1:{args.simulator_port}")
        token_file, subscriber_token = make_subscriber_token(args, workdir)
        run = run_two_daemons if args.cluster else run_one_daemon
        return run(args, output, workdir, logs, running, token_file, subscriber_token)
    except KeyboardInterrupt:
        output.line("sandbox", "stopping")
        return 0
    finally:
        for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(ending, signal.SIG_IGN)  # a second signal must not cut the clean-up short
        for process in reversed(running):
            stop(process)
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
