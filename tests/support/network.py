"""Loopback addresses and ports that a test holds for itself, so that another run of the suite
on the same machine never answers there, nor takes them between two uses."""

import random
import socket
from contextlib import contextmanager

from pcatrain.wire import PORT


@contextmanager
def refusing_host(port=PORT):
    """A loopback host whose `port` refuses connections while the context lasts: bound here
    and never listening, so that no other process can serve there meanwhile. Taken from
    127.0.0.254 down, away from the servers that take the first free address up from 127.0.0.2
    (then 127.0.0.1, the only one on some systems)."""
    for host in ["127.0.0.%d" % last for last in range(254, 1, -1)] + ["127.0.0.1"]:
        holder = socket.socket()
        try:
            holder.bind((host, port))
        except OSError:
            holder.close()
            continue
        try:
            yield host
        finally:
            holder.close()
        return
    raise RuntimeError("no loopback address has port %d free" % port)


def ephemeral_ports():
    """(first, last) of the ports the kernel hands out for port 0 and outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            first, last = map(int, ports.read().split())
        return first, last
    except (OSError, ValueError):
        return 32768, 60999  # Linux's default


def port_to_reuse(host="127.0.0.1"):
    """A free port of `host` outside the kernel's ephemeral range (below it, from 10000, or
    above it): one that a server can give up and take again, as no port 0 and no outgoing
    connection is handed it meanwhile."""
    first, last = ephemeral_ports()
    spans = [span for span in ((10000, first), (last + 1, 65536)) if span[1] - span[0] >= 1000]
    chance = random.SystemRandom()
    for _ in range(200):
        port = chance.randrange(*chance.choice(spans))
        with socket.socket() as probe:
            try:
                probe.bind((host, port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port of %s outside %d to %d" % (host, first, last))
