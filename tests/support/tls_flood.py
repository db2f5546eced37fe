"""A flood of TLS handshakes that never finish, from one source address:
what a stranger who wants to hold up the server's accepting and handshaking
sends. For the server's tests and its benchmark; loopback only."""

import collections
import contextlib
import socket
import ssl
import time


def client_hello():
    """The first flight of a TLS client: what a flood of handshakes sends."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with contextlib.suppress(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def got_server_hello(sock):
    """Whether the server has answered on `sock` (its ServerHello waits
    unread), without waiting."""
    try:
        return bool(sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except OSError:  # nothing yet, or reset
        return False


def flood_handshakes(port, seconds, held_at_most, sent, source="127.0.0.2", answered=None):
    """Meant for a process of its own: new connections from `source` to
    127.0.0.1:`port`, each sending a ClientHello and then nothing, for
    `seconds`; the newest `held_at_most` stay open. Counts the ClientHellos
    sent in `sent` and, when given, the connections that got an answer (a
    ServerHello: the server computed its part of the handshake) by the time
    they are closed in `answered` (multiprocessing.Values)."""
    hello = client_hello()
    held = collections.deque()

    def close(sock):
        if answered is not None and got_server_hello(sock):
            with answered.get_lock():
                answered.value += 1
        sock.close()

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock = socket.socket()
        sock.settimeout(1)
        try:
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", port))
            sock.sendall(hello)
        except OSError:
            sock.close()
            continue
        with sent.get_lock():
            sent.value += 1
        held.append(sock)
        if len(held) > held_at_most:
            close(held.popleft())
    for sock in held:
        close(sock)
