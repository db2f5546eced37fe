"""Ports for the servers that the tests start.

A port the kernel hands out for port 0 comes from the ephemeral range, from
which it also picks the local port of every outgoing connection: in the
moment between the pick and the server's bind, a connection of another test
running beside this one can take it, and the server then fails with
"address already in use". These ports come from below that range, where
only servers bind; each was free a moment ago."""

import random
import socket

# Below Linux's default ephemeral range (32768-60999), above the
# well-known ports; the fixed ports of the end-to-end tests are left out.
LOWEST, HIGHEST = 20000, 32000
FIXED = {18444, 28480}  # the RNP simulator, the update service


def free_ports(n, host="0.0.0.0"):
    """n distinct ports that could be bound on `host` (every interface by
    default, as the daemon binds) a moment ago."""
    ports = []
    while len(ports) < n:
        port = random.randrange(LOWEST, HIGHEST)
        if port in FIXED or port in ports:
            continue
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
        ports.append(port)
    return ports


def free_port(host="0.0.0.0"):
    return free_ports(1, host)[0]
