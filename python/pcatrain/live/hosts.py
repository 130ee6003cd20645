"""Where the dashboard is served and which host names it answers to.

`parse_address("HOST:PORT")` reads a dashboard address; `resolve(host)` gives every address a
name resolves to, and `is_loopback` tells whether an address stays on this machine: a name is
loopback only when every address it resolves to is.

`HostNames` is the check against DNS rebinding: a page of another site whose name is made to
resolve to the watch's address reaches the watch from the browser under that site's name, and
its requests say so in their Host header. The watch answers only the names of the address it
serves (the address itself on its port; `localhost` too for a loopback address; for a wildcard
address any address literal, `localhost` and this machine's own names) and the names it is
told to allow (`--allowed-host NAME` on any port, `NAME:PORT` on that port only, as a reverse
proxy in front of it names itself). An address literal cannot be rebound, a name can.

    names = HostNames(("127.0.0.1", 8090), allowed=["plant.example"])
    names.check("localhost:8090")          # None: answered
    names.check("attacker.example:8090")   # a Refusal (421) to answer instead
"""

import ipaddress
import socket
from typing import FrozenSet, List, Optional, Sequence, Set, Tuple, Union

from .refusal import BAD_REQUEST, MISDIRECTED, Refusal

Address = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]


class AddressError(ValueError):
    """A dashboard address that cannot be served."""


def parse_address(text: str) -> Tuple[str, int]:
    """(host, port) of "HOST:PORT" ("[::1]:PORT" for IPv6); port 0 takes a free one."""
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise AddressError("%r is not HOST:PORT with a port from 0 to 65535" % (text,))
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host:
        raise AddressError("%r names no host" % (text,))
    return host, int(port)


def _address(text: str) -> Optional[Address]:
    try:
        return ipaddress.ip_address(text.split("%")[0])
    except ValueError:
        return None


def _loopback_address(address: Address) -> bool:
    mapped = getattr(address, "ipv4_mapped", None)
    return (mapped or address).is_loopback


def is_address(host: str) -> bool:
    """Whether `host` is an IPv4 or IPv6 address literal rather than a name."""
    return _address(host) is not None


def is_loopback(host: str) -> bool:
    """Whether the address `host` (a literal) is a loopback address, IPv4-mapped ones too."""
    address = _address(host)
    return address is not None and _loopback_address(address)


def resolve(host: str) -> List[str]:
    """The addresses `host` resolves to for a TCP server, IPv4 ones first, each once;
    AddressError when it resolves to none."""
    try:
        found = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM, proto=socket.IPPROTO_TCP)
    except (socket.gaierror, UnicodeError) as error:
        why = getattr(error, "strerror", None) or str(error)
        raise AddressError("cannot resolve %s: %s" % (host, why)) from None
    addresses: List[str] = []
    for family in (socket.AF_INET, socket.AF_INET6):
        for kind, _, _, _, place in found:
            if kind == family and str(place[0]) not in addresses:
                addresses.append(str(place[0]))
    if not addresses:
        raise AddressError("%s resolves to no IPv4 or IPv6 address" % host)
    return addresses


def _split_host(text: str) -> Tuple[str, Optional[int]]:
    """(name, port or None) of a Host header's value, the name in lower case without a final
    dot; ValueError when it is not one."""
    text = text.strip()
    if text.startswith("["):
        name, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise ValueError(text)
        port = rest[1:] if rest else None
    else:
        name, colon, port = text.partition(":")
        port = port if colon else None
    if port is not None and not (port.isdigit() and len(port) <= 5 and int(port) <= 65535):
        raise ValueError(text)
    name = name.lower().rstrip(".")
    if not name or any(c in name for c in " \t/@\\?#[]"):
        raise ValueError(text)
    return name, None if port is None else int(port)


def allowed_host(text: str) -> str:
    """`text` as an allowed host name (NAME or NAME:PORT); AddressError when it is not one."""
    try:
        _split_host(text)
    except ValueError:
        raise AddressError("%r is not a host name, nor NAME:PORT" % (text,)) from None
    return text.strip()


class HostNames:
    """The Host header values a dashboard served at `served` (host, port: the bound address)
    answers to, and those `allowed` (NAME on any port, or NAME:PORT); `tls` sets the port a
    Host without one means (443, else 80)."""

    def __init__(
        self,
        served: Tuple[str, int],
        allowed: Sequence[str] = (),
        tls: bool = False,
        bound: Optional[str] = None,
    ):
        host, self.port = served[0], int(served[1])
        self.default_port = 443 if tls else 80
        self.any_literal = False
        names: Set[str] = set()
        # A served name answers under that name and under the address it was bound to.
        for given in [host] if bound is None else [host, bound]:
            address = _address(given)
            if address is None:
                names.add(given.lower().rstrip("."))
            elif address.is_unspecified:
                # Every address of the machine: its literals, and the names it calls itself.
                self.any_literal = True
                names.update(("localhost", socket.gethostname().lower(), socket.getfqdn().lower()))
            else:
                names.add(str(address))
                if _loopback_address(address):
                    names.add("localhost")
        self.own: FrozenSet[str] = frozenset(names)
        anywhere: Set[str] = set()
        on_port: Set[Tuple[str, int]] = set()
        for text in allowed:
            name, port = _split_host(text)
            if port is None:
                anywhere.add(name)
            else:
                on_port.add((name, port))
        self.anywhere, self.on_port = frozenset(anywhere), frozenset(on_port)

    def allows(self, name: str, port: Optional[int]) -> bool:
        literal = _address(name)
        if literal is not None:
            name = str(literal)
        if name in self.anywhere or (name, port or self.default_port) in self.on_port:
            return True
        if (port or self.default_port) != self.port:
            return False
        return name in self.own or (self.any_literal and literal is not None)

    def check(self, values: Sequence[str]) -> Optional[Refusal]:
        """None when a request with these Host header values is answered, else the Refusal:
        400 without exactly one, 421 for a name not served."""
        if len(values) != 1:
            return Refusal(
                BAD_REQUEST,
                "host",
                "a request needs one Host header, not %d" % len(values),
            )
        try:
            name, port = _split_host(values[0])
        except ValueError:
            return Refusal(
                BAD_REQUEST, "host", "the Host header %r is not a host" % values[0][:100]
            )
        if self.allows(name, port):
            return None
        return Refusal(
            MISDIRECTED,
            "host",
            "this watch does not answer to the host %r (a name it serves may be allowed with "
            "--allowed-host)" % values[0][:100],
        )
