#!/usr/bin/python3
"""A loopback stand-in for the application service that offers updates.

Plain HTTP on 127.0.0.1, or HTTPS with --cert and --key (the test CA of
tools/rnp_simulator/make_test_certs.sh). It answers the two requests of the program for any
product name and query:

  GET /product/versions/<product>/view-latest/?<query>
      200 with {"name": <--version>} (or --view-body), or --view-status
  GET /product/versions/<product>/download-latest/?<query>
      200 with the download (--download-body or --download-file), or
      --download-status

Redirects: with --view-redirects N or --download-redirects N the request is
answered with a 302 to /hop/<view|download>/<N-1>, which redirects on down to
/hop/.../1 and from there to the final location, N redirects in all. The
final location of a download is --redirect-location (default
/files/download; it may hold escapes such as %2B and is sent as given), that
of the version check --view-redirect-location (default /files/view); either
may be an absolute URL. Any GET of a path under /files/ other than
/files/view is answered like the download; with --echo-target its body is the
request target exactly as it arrived (request line bytes), so a client can
see how it spelled the redirected request.

  --cut-off            the download announces its whole length, sends half
                       of it and closes the connection
  --gzip-zeros N       the download is N zero bytes sent gzip-compressed
                       (Content-Encoding: gzip): a small answer that decodes
                       to a large file
  --endless            the download (or with --endless-redirect the body of
                       each redirect) is an endless chunked stream of zeros
  --announce N         the download's Content-Length says N bytes; the body
                       sent is the usual one, and the connection then closes
  --view-drip SECONDS, --download-drip SECONDS
                       the answer to that request sends one byte of its body
                       every SECONDS (a slow or hostile service)
  --record FILE        appends each request line as received, one per line,
                       followed by "  Authorization: <value>" when the
                       request carried credentials
  --port N             port on 127.0.0.1 (0 picks a free one)

Once listening it prints the port on the first line of standard output and
flushes it; log lines go to standard error. It runs until killed.

Standard library only, for Debian's /usr/bin/python3.
"""

import argparse
import http.server
import json
import re
import ssl
import sys
import threading
import time
import zlib

VIEW = re.compile(r"^/product/versions/[^/]+/view-latest/$")
DOWNLOAD = re.compile(r"^/product/versions/[^/]+/download-latest/$")
HOP = re.compile(r"^/hop/(view|download)/(\d+)$")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args, download):
        self.args = args
        self.download = download
        self.record_lock = threading.Lock()
        super().__init__(("127.0.0.1", args.port), Handler)

    def record(self, raw_request_line, authorization=None):
        if not self.args.record:
            return
        with self.record_lock, open(self.args.record, "ab") as out:
            out.write(raw_request_line + b"\n")
            if authorization is not None:
                out.write(b"  Authorization: " + authorization.encode("latin-1") + b"\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def log_message(self, format, *args):
        print(f"update_simulator: {self.address_string()} {format % args}", file=sys.stderr, flush=True)

    def do_GET(self):
        # The request line as it came: http.server decoded it as Latin-1.
        raw_line = self.requestline.encode("latin-1")
        self.server.record(raw_line, self.headers.get("Authorization"))
        args = self.server.args
        path = self.path.split("?", 1)[0]
        if VIEW.match(path):
            return self.redirect_or("view", args.view_redirects, self.send_view)
        if DOWNLOAD.match(path):
            return self.redirect_or("download", args.download_redirects, self.send_download)
        hop = HOP.match(path)
        if hop:
            return self.send_redirect(hop.group(1), int(hop.group(2)))
        if path == "/files/view":
            return self.send_view()
        if path.startswith("/files/"):
            return self.send_download(raw_line)
        return self.send_bytes(404, b"not found\n")

    def do_POST(self):
        self.server.record(self.requestline.encode("latin-1"))
        self.send_bytes(405, b"method not allowed\n")

    do_HEAD = do_PUT = do_DELETE = do_PATCH = do_POST

    def redirect_or(self, kind, redirects, answer):
        if redirects > 0:
            return self.send_redirect(kind, redirects)
        return answer()

    def send_redirect(self, kind, remaining):
        """The redirect that leaves `remaining` - 1 more to go."""
        if remaining > 1:
            location = f"/hop/{kind}/{remaining - 1}"
        elif kind == "view":
            location = self.server.args.view_redirect_location
        else:
            location = self.server.args.redirect_location
        if self.server.args.endless_redirect:
            return self.send_endless(302, [("Location", location)])
        self.send_bytes(302, f"see {location}\n".encode("latin-1"), [("Location", location)])

    def send_view(self):
        args = self.server.args
        if args.view_status != 200:
            return self.send_bytes(args.view_status, f"status {args.view_status}\n".encode())
        body = args.view_body.encode() if args.view_body is not None else json.dumps({"name": args.version}).encode()
        if args.view_drip:
            return self.send_dripping(body, args.view_drip)
        self.send_bytes(200, body, [("Content-Type", "application/json")])

    def send_download(self, raw_line=None):
        args = self.server.args
        if args.download_status != 200:
            return self.send_bytes(args.download_status, f"status {args.download_status}\n".encode())
        body = self.server.download
        if args.echo_target and raw_line is not None:
            body = raw_line.split(b" ", 1)[1].rsplit(b" ", 1)[0]
        if args.endless:
            return self.send_endless(200, [("Content-Type", "application/octet-stream")])
        if args.download_drip:
            return self.send_dripping(body, args.download_drip)
        if args.gzip_zeros is not None:
            return self.send_bytes(200, self.server.gzipped,
                                   [("Content-Type", "application/octet-stream"), ("Content-Encoding", "gzip")])
        if args.announce is not None:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(args.announce))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return None
        if args.cut_off:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return None
        return self.send_bytes(200, body, [("Content-Type", "application/octet-stream")])

    def send_endless(self, status, headers):
        """Zeros in chunks until the client goes away."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"%x\r\n" % 65536 + bytes(65536) + b"\r\n"
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    def send_dripping(self, payload, seconds):
        """`payload` announced in full, then one byte every `seconds`."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(seconds)
        except OSError:
            pass
        self.close_connection = True

    def send_bytes(self, status, payload, headers=()):
        self.send_response(status)
        no_body = status < 200 or status in (204, 304)
        for name, value in headers:
            self.send_header(name, value)
        if not no_body:
            if not any(name.lower() == "content-type" for name, _ in headers):
                self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not no_body:
            self.wfile.write(payload)


def gzip_zeros(count):
    """`count` zero bytes, gzip-compressed a mebibyte at a time."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip container
    block = bytes(1 << 20)
    parts = []
    while count > 0:
        parts.append(packer.compress(block[:min(count, len(block))]))
        count -= len(block)
    parts.append(packer.flush())
    return b"".join(parts)


def main():
    parser = argparse.ArgumentParser(description="Loopback HTTP stand-in for the update service.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--version", default="0.0.1-alpha.3")
    parser.add_argument("--view-status", type=int, default=200)
    parser.add_argument("--view-body")
    parser.add_argument("--view-redirects", type=int, default=0)
    parser.add_argument("--view-redirect-location", default="/files/view")
    body = parser.add_mutually_exclusive_group()
    body.add_argument("--download-body", default="zentiq update\n")
    body.add_argument("--download-file")
    parser.add_argument("--download-status", type=int, default=200)
    parser.add_argument("--download-redirects", type=int, default=0)
    parser.add_argument("--redirect-location", default="/files/download")
    parser.add_argument("--echo-target", action="store_true")
    parser.add_argument("--cut-off", action="store_true")
    parser.add_argument("--gzip-zeros", type=int)
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--endless-redirect", action="store_true")
    parser.add_argument("--announce", type=int)
    parser.add_argument("--view-drip", type=float)
    parser.add_argument("--download-drip", type=float)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record")
    args = parser.parse_args()

    if args.download_file:
        with open(args.download_file, "rb") as f:
            download = f.read()
    else:
        download = args.download_body.encode()
    server = Server(args, download)
    if args.gzip_zeros is not None:
        server.gzipped = gzip_zeros(args.gzip_zeros)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Nothing else goes to standard output: the reader may have closed it.
    sys.stdout = sys.stderr
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
