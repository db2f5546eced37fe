#!/usr/bin/python3
"""A loopback stand-in for the RNP service's HTTPS API.

It answers POST /api/Nominations/GetCrossBorderOverviewValues with a
generated nominations response for the busDay and icId of the JSON request
body (made by the sample_nominations program and cached), and can be told to
misbehave instead.

What it answers is chosen per request by a path prefix after /api, or for
every request without one by --mode:

  /api/sim/<mode>/Nominations/GetCrossBorderOverviewValues

  ok                      200 with the generated response (the default)
  echo                    200 with the request as received: request line,
                          headers, an empty line, the body
  status/<code>           that status (200 to 599) with a short JSON error
                          body (none for 204 and 304)
  empty                   200 with an empty body
  malformed               200 with a cut-off JSON document
  redirect/<n>/<mode...>  a 307 to the same path with n - 1 (the request is
                          repeated with its body); at 0 the rest of the path
                          decides, e.g. redirect/3/echo
  redirect-http/<mode...> a 307 to the same request in clear: http:// to the
                          simulator's plain-HTTP listener, which answers
                          like this one, e.g. redirect-http/echo
  size/<n>                200 with a body of n spaces
  gzip-bomb/<mib>         200 with "Content-Encoding: gzip" and a small body
                          that inflates to mib MiB of spaces
  stall                   reads the request and sends nothing
  stall-body/<code>       that status, headers announcing a large body, the
                          first bytes of it, then nothing
  trickle/<ms>            the generated response in 10 pieces, one every ms
  truncated               200 announcing the generated response's length but
                          sending half of it, then closing the connection

Stalls hold the connection until the client leaves or --stall-limit seconds
have passed. A request without a usable busDay (full RnpTime form) and icId
gets 400; other paths get 404, other methods 405.

Options:
  --cert FILE --key FILE   the server certificate (PEM) and its key
  --generator FILE         the sample_nominations program
  --port N                 port on 127.0.0.1; 0 picks a free one
  --mode MODE              answer for requests without a /sim/ prefix
  --slots N                half-hour slots per generated day (default 48)
  --record FILE            appends one JSON line per request: method, path,
                           headers (in order) and body
  --stall-limit SECONDS    longest hold of a stall (default 600)
  --fail-days FILE         busDay texts, one per line, whose requests get
                           500 whatever the mode; read at every request, so
                           a test can change it while the simulator runs (a
                           missing file fails no day)
  --hold-file FILE         while FILE exists, requests wait (at most
                           --stall-limit seconds) before they are recorded
                           and answered: a test holds a firing back until
                           its subscribers are connected

Once listening it prints the port on the first line of standard output and
flushes it; log lines go to standard error. It runs until killed. Beside
the HTTPS port it listens for plain HTTP on another free loopback port, the
target of redirect-http.

Certificates: tools/rnp_simulator/make_test_certs.sh DIR makes a test CA and
the server certificates. Each build has a launcher that passes --generator:
<build>/tools/rnp_simulator/rnp_simulator --cert DIR/server.pem --key DIR/server.key

Standard library only, for Debian's /usr/bin/python3.
"""

import argparse
import functools
import gzip
import http.server
import io
import json
import os
import re
import select
import ssl
import subprocess
import sys
import threading
import time

RESOURCE = "/Nominations/GetCrossBorderOverviewValues"
MALFORMED = b'{"crossBorderValues":{"rows":[{"columns":{"businessDay":"2021-06-14T22:00:00.000Z",'
BUS_DAY = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")


class Generator:
    """Runs sample_nominations once per (busDay, icId) and keeps the bodies."""

    def __init__(self, program, slots):
        self.program = program
        self.slots = slots
        self.cache = {}
        self.lock = threading.Lock()

    def body(self, bus_day, ic_id):
        key = (bus_day, ic_id)
        with self.lock:
            if key in self.cache:
                return self.cache[key], None
        done = subprocess.run(
            [self.program, "--bus-day", bus_day, "--ic-id", str(ic_id), "--slots", str(self.slots)],
            capture_output=True,
            check=False,
        )
        if done.returncode != 0:
            return None, done.stderr.decode("utf-8", "replace").strip()
        with self.lock:
            self.cache[key] = done.stdout
        return done.stdout, None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args, context, port, generator, record_lock):
        """context None: plain HTTP."""
        self.args = args
        self.context = context
        self.generator = generator
        self.record_lock = record_lock
        self.plain_port = None  # set once the plain-HTTP listener is up
        super().__init__(("127.0.0.1", port), Handler)

    def handle_error(self, request, client_address):
        # A client that rejects our certificate, or leaves early, is routine.
        error = sys.exc_info()[1]
        log(f"connection from {client_address[0]}:{client_address[1]}: {type(error).__name__}: {error}")

    def fails_day_of(self, body):
        if not self.args.fail_days:
            return False
        try:
            with open(self.args.fail_days, encoding="utf-8") as listed:
                days = {line.strip() for line in listed}
        except FileNotFoundError:
            return False
        try:
            return json.loads(body).get("busDay") in days
        except (ValueError, AttributeError):
            return False

    def wait_while_held(self):
        if not self.args.hold_file:
            return
        deadline = time.monotonic() + self.args.stall_limit
        while os.path.exists(self.args.hold_file) and time.monotonic() < deadline:
            time.sleep(0.02)

    def record(self, handler, body):
        if not self.args.record:
            return
        line = json.dumps(
            {
                "method": handler.command,
                "path": handler.path,
                "headers": [[name, value] for name, value in handler.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
        )
        with self.record_lock, open(self.args.record, "a", encoding="utf-8") as out:
            out.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60  # for reading requests; stalls wait with select

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or failing client never holds up the accept loop.
        self.request.settimeout(30)
        if self.server.context is not None:
            self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.connection.close()

    def log_message(self, format, *args):
        log(f"{self.address_string()} {format % args}")

    def do_GET(self):
        self.send_plain(405, b"method not allowed\n")

    do_HEAD = do_PUT = do_DELETE = do_PATCH = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.server.wait_while_held()
        self.server.record(self, body)
        if self.server.fails_day_of(body):
            error = json.dumps({"error": "simulated failure of this busDay"}).encode()
            return self.send_plain(500, error, [("Content-Type", "application/json")])
        path = self.path.split("?", 1)[0]
        if not path.startswith("/api/"):
            return self.send_plain(404, b"not found\n")
        rest = path[len("/api") :]
        if rest.startswith("/sim/"):
            self.answer(rest[len("/sim/") :].split("/"), body)
        elif rest == RESOURCE:
            self.answer(self.server.args.mode.split("/") + RESOURCE.split("/")[1:], body)
        else:
            self.send_plain(404, b"not found\n")

    def answer(self, parts, body):
        """parts: the mode's words followed by the resource path's segments."""
        mode, args = parts[0], parts[1:]

        def number(index=0):
            try:
                return int(args[index])
            except (IndexError, ValueError):
                return None

        def resource_after(count):
            return "/" + "/".join(args[count:]) == RESOURCE

        if mode == "redirect" and number() is not None and len(args) > 1:
            remaining = number()
            if remaining > 0:
                location = "/api/sim/redirect/" + "/".join([str(remaining - 1)] + args[1:])
                return self.send_plain(307, f"see {location}\n".encode(), [("Location", location)])
            tail = args[1:]
            if "/" + "/".join(tail) == RESOURCE:
                default = self.server.args.mode.split("/")
                return self.answer((["ok"] if default[0] == "redirect" else default) + tail, body)
            return self.answer(tail, body)

        if mode == "redirect-http" and args:
            location = f"http://127.0.0.1:{self.server.plain_port}/api/sim/" + "/".join(args)
            return self.send_plain(307, f"see {location}\n".encode(), [("Location", location)])

        if mode in ("ok", "echo", "empty", "malformed", "stall", "truncated") and resource_after(0):
            if mode == "echo":
                return self.send_plain(200, self.echo(body))
            if mode == "empty":
                return self.send_plain(200, b"", [("Content-Type", "application/json")])
            if mode == "malformed":
                return self.send_plain(200, MALFORMED, [("Content-Type", "application/json")])
            if mode == "stall":
                return self.hold()
            response = self.generated(body)
            if response is None:
                return
            if mode == "truncated":
                return self.send_truncated(response)
            return self.send_plain(200, response, [("Content-Type", "application/json")])

        numbered = ("status", "stall-body", "trickle", "size", "gzip-bomb")
        if mode in numbered and number() is not None and resource_after(1):
            value = number()
            if mode == "size" and value >= 0:
                return self.send_plain(200, b" " * value, [("Content-Type", "application/json")])
            if mode == "gzip-bomb" and value >= 0:
                headers = [("Content-Type", "application/json"), ("Content-Encoding", "gzip")]
                return self.send_plain(200, gzip_bomb(value), headers)
            if mode == "status" and 200 <= value <= 599:
                error = json.dumps({"error": f"simulated status {value}"}).encode()
                return self.send_plain(value, error, [("Content-Type", "application/json")])
            if mode == "stall-body" and 200 <= value <= 599:
                return self.send_stalled_body(value)
            if mode == "trickle" and value >= 0:
                response = self.generated(body)
                if response is not None:
                    self.send_trickle(response, value / 1000)
                return None

        return self.send_plain(404, b"unknown simulator mode\n")

    # Answers.

    def generated(self, body):
        """The generated response for the request's busDay and icId, or None
        after answering 400."""
        try:
            request = json.loads(body)
            bus_day, ic_id = request["busDay"], request["icId"]
        except (ValueError, TypeError, KeyError) as error:
            self.send_plain(400, f"invalid request body: {error}\n".encode())
            return None
        if not isinstance(bus_day, str) or not BUS_DAY.match(bus_day) or type(ic_id) is not int:
            self.send_plain(400, b"busDay must be an RnpTime text and icId an integer\n")
            return None
        response, error = self.server.generator.body(bus_day, ic_id)
        if response is None:
            self.send_plain(400, f"{error}\n".encode())
        return response

    def echo(self, body):
        lines = [self.requestline] + [f"{name}: {value}" for name, value in self.headers.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    def send_plain(self, status, payload, headers=()):
        self.send_response(status)
        no_body = status < 200 or status in (204, 304)
        names = [name.lower() for name, _ in headers]
        if not no_body and "content-type" not in names:
            self.send_header("Content-Type", "text/plain; charset=utf-8")
        for name, value in headers:
            self.send_header(name, value)
        if not no_body:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not no_body:
            self.wfile.write(payload)

    def send_stalled_body(self, status):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        self.wfile.write(b'{"rows":[' + b" " * 1024)
        self.hold()

    def send_trickle(self, response, interval):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(response)))
        self.end_headers()
        pieces = 10
        step = -(-len(response) // pieces)
        for start in range(0, len(response), step):
            if start:
                time.sleep(interval)
            self.wfile.write(response[start : start + step])

    def send_truncated(self, response):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(response)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(response[: len(response) // 2])
        self.close_connection = True

    def hold(self):
        """Keeps the connection open, sending nothing, until the client
        closes it or the stall limit is reached."""
        self.wfile.flush()
        deadline = time.monotonic() + self.server.args.stall_limit
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            try:
                if not self.connection.recv(4096):
                    break
            except (OSError, ssl.SSLError):
                break
        self.close_connection = True


@functools.lru_cache(maxsize=4)
def gzip_bomb(mib):
    """gzip of mib MiB of spaces: about a thousandth of that on the wire."""
    out = io.BytesIO()
    chunk = b" " * (1 << 20)
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as packer:
        for _ in range(mib):
            packer.write(chunk)
    return out.getvalue()


def log(message):
    print(f"rnp_simulator: {message}", file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description="Loopback HTTPS stand-in for the RNP API.")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", default="ok")
    parser.add_argument("--slots", type=int, default=48)
    parser.add_argument("--record")
    parser.add_argument("--stall-limit", type=float, default=600)
    parser.add_argument("--fail-days")
    parser.add_argument("--hold-file")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    generator = Generator(args.generator, args.slots)
    record_lock = threading.Lock()
    server = Server(args, context, args.port, generator, record_lock)
    plain = Server(args, None, 0, generator, record_lock)
    server.plain_port = plain.plain_port = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # Nothing else goes to standard output: the reader may have closed it.
    sys.stdout = sys.stderr
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
