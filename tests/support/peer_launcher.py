"""Starts the Linux peers of tests that run under wine (the simulators of
tools/, nats-server, the certificate script): a program under wine can
start a Linux program but can neither wait for it nor signal it, so the
Windows build of tests/support/peer_process.h asks this launcher instead.

    peer_launcher.py PORT_FILE

listens on a free loopback port, writes it to PORT_FILE and serves until it
is terminated. One request per connection, a line of JSON:

    {"args": [...], "wait": true}
        runs the program to its end and answers its exit status as a line
        (-1 when it could not run or was killed by a signal);
    {"args": [...], "wait": false, "stdout": true|false, "stderr": true|false,
     "signal": "TERM"|"KILL"}
        starts the program and relays its standard output (when "stdout")
        to the connection, its standard error to the launcher's (when
        "stderr", else nowhere); when the client shuts its sending side (or goes
        away) the program gets the signal and is reaped, and then the
        connection closes.

Arguments that are Windows paths (C:\\..., Z:\\...) are given to the program
as the Linux paths of the same files in WINEPREFIX. Every wait has a
deadline.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading

REQUEST_LIMIT = 64 * 1024
RUN_DEADLINE_SECONDS = 120


def unix_path(arg):
    """The Linux path of a Windows path in the wine prefix; other args as they are."""
    if len(arg) < 3 or not arg[0].isalpha() or arg[1] != ":" or arg[2] not in "\\/":
        return arg
    drive = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "dosdevices",
                         arg[0].lower() + ":")
    return os.path.join(os.path.realpath(drive), arg[3:].replace("\\", "/"))


def read_request(conn):
    data = b""
    conn.settimeout(30)
    while b"\n" not in data:
        chunk = conn.recv(4096)
        if not chunk or len(data) > REQUEST_LIMIT:
            return None
        data += chunk
    request = json.loads(data.split(b"\n", 1)[0])
    request["args"] = [unix_path(str(a)) for a in request["args"]]
    return request


def run_to_end(conn, args):
    try:
        status = subprocess.run(args, stdin=subprocess.DEVNULL, timeout=RUN_DEADLINE_SECONDS).returncode
    except (OSError, subprocess.TimeoutExpired):
        status = -1
    conn.sendall(f"{status if status >= 0 else -1}\n".encode())


def run_beside(conn, request):
    relay = bool(request.get("stdout"))
    try:
        child = subprocess.Popen(request["args"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE if relay else subprocess.DEVNULL,
                                 stderr=None if request.get("stderr", True) else subprocess.DEVNULL)
    except OSError as error:
        print(f"peer_launcher: {request['args'][0]}: {error}", file=sys.stderr)
        return

    def forward():
        for chunk in iter(lambda: child.stdout.read1(4096), b""):
            try:
                conn.sendall(chunk)
            except OSError:
                return

    forwarder = threading.Thread(target=forward, daemon=True) if relay else None
    if forwarder:
        forwarder.start()
    conn.settimeout(None)  # the peer lives as long as the test holds the connection
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    child.send_signal(signal.SIGKILL if request.get("signal") == "KILL" else signal.SIGTERM)
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait(timeout=30)
    if forwarder:
        forwarder.join(timeout=10)


def serve(conn):
    with conn:
        try:
            request = read_request(conn)
            if request is None:
                return
            if request.get("wait"):
                run_to_end(conn, request["args"])
            else:
                run_beside(conn, request)
        except (OSError, ValueError, KeyError) as error:
            print(f"peer_launcher: {error}", file=sys.stderr)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(sys.argv[1] + ".new", "w") as out:
        out.write(f"{listener.getsockname()[1]}\n")
    os.replace(sys.argv[1] + ".new", sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
