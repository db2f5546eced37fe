"""A subscriber process for the tests whose subscriber dies or vanishes.

  raw_subscriber.py HOST PORT SUBSCRIBER_ID [--ack] [--receive-buffer N] [--read N]

Opens a WebSocket connection over a raw socket (SO_LINGER 0, so that its
kernel answers with RST when the process is killed), optionally asking for
the zentiq-ack subprotocol, prints "open <Sec-WebSocket-Protocol or ->",
then reads --read messages (printing "message <payload>" for each, without
acknowledging any) and then reads nothing more. On each input line
"unread" it prints "unread <bytes>": what its kernel holds that it never
read. It runs until it is killed."""

import argparse
import fcntl
import socket
import struct
import sys
import termios


def exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("connection closed")
        data += chunk
    return data


def read_frame_header(sock):
    """(first byte, payload length) of the next unmasked frame."""
    first, second = exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", exactly(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", exactly(sock, 8))[0]
    return first, length


def read_message(sock):
    return exactly(sock, read_frame_header(sock)[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("subscriber_id")
    parser.add_argument("--ack", action="store_true")
    parser.add_argument("--receive-buffer", type=int)
    parser.add_argument("--read", type=int, default=0)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if args.receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    sock.settimeout(30)
    sock.connect((args.host, args.port))
    request = (f"GET /?subscriberId={args.subscriber_id}&messageTypes=ifa_nominations HTTP/1.1\r\n"
               f"Host: {args.host}:{args.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
    if args.ack:
        request += "Sec-WebSocket-Protocol: zentiq-ack\r\n"
    sock.sendall((request + "\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += exactly(sock, 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit(f"refused: {head!r}")
    protocol = "-"
    for line in head.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-protocol":
            protocol = value.strip()
    print(f"open {protocol}", flush=True)
    for _ in range(args.read):
        print(f"message {read_message(sock).decode()}", flush=True)
    for line in sys.stdin:
        if line.strip() == "unread":
            pending = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            print(f"unread {pending}", flush=True)
    sock.close()


if __name__ == "__main__":
    main()
