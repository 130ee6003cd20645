"""The services file: the addresses of a running `pcatrain serve`, for the other commands.

`serve` takes the first free loopback address, which differs from one machine, one user and one
run to the next, so an address pasted from an example may name someone else's server. With
`--services FILE` it writes its addresses to FILE once it listens and removes the file when it
stops; `train`, `monitor` and `watch` given `--services FILE` take `--zorv` and `--clean` from it.
A command run after the server stopped then fails naming the file, instead of asking whichever
server holds that address by then.

The file is JSON: {"format": "pcatrain services", "version": 1, "historian": HOST,
"cleaning": "HOST:PORT"}, each address checked as --zorv and --clean check theirs.
"""

import argparse
import json
import os
from typing import Any, Dict

from ..atomic import replace_file
from .common import UsageError
from .options import host_and_port, host_name

FORMAT = "pcatrain services"
VERSION = 1


def services_text(historian: str, cleaning: str) -> str:
    """The text of a services file naming these addresses."""
    content = {"format": FORMAT, "version": VERSION, "historian": historian, "cleaning": cleaning}
    return json.dumps(content, indent=2) + "\n"


def write_services(path: str, historian: str, cleaning: str) -> str:
    """Writes the services file at `path` (replaced whole) and returns its text."""
    text = services_text(historian, cleaning)
    replace_file(path, text)
    return text


def remove_services(path: str, text: str) -> None:
    """Removes the services file at `path` if it still holds `text` (what this server wrote,
    not what a later one put there)."""
    try:
        with open(path, encoding="utf-8") as handle:
            if handle.read() != text:
                return
        os.unlink(path)
    except OSError:
        pass


def read_services(path: str) -> Dict[str, str]:
    """{"historian": HOST, "cleaning": "HOST:PORT"} of a services file; UsageError naming the
    file when it is missing or is no services file."""
    try:
        with open(path, encoding="utf-8-sig") as handle:
            text = handle.read()
    except FileNotFoundError:
        raise UsageError(
            "--services %s does not exist: it is written by `pcatrain serve --services %s` "
            "while that server runs" % (path, path)
        ) from None
    except (OSError, UnicodeDecodeError) as error:
        why = getattr(error, "strerror", None) or "not UTF-8 text"
        raise UsageError("cannot read the services file %s: %s" % (path, why)) from None
    try:
        content = json.loads(text)
    except (ValueError, RecursionError):
        content = None
    if not (isinstance(content, dict) and content.get("format") == FORMAT):
        raise UsageError("%s is no services file of `pcatrain serve`" % path)
    if content.get("version") != VERSION:
        raise UsageError(
            "%s is a services file of version %r; this pcatrain reads version %d"
            % (path, content.get("version"), VERSION)
        )
    addresses = {}
    for key, check in (("historian", host_name), ("cleaning", host_and_port)):
        value = content.get(key)
        try:
            addresses[key] = check(value) if isinstance(value, str) else check("")
        except argparse.ArgumentTypeError:
            raise UsageError(
                "the services file %s names no usable %s address: %r" % (path, key, value)
            ) from None
    return addresses


def apply_services(args: Any) -> None:
    """Sets a command's --zorv (and --clean, where it takes one) from its --services file;
    UsageError when an address is given both ways."""
    path = getattr(args, "services", None)
    if not path:
        return
    addresses = read_services(path)
    for option, key in (("zorv", "historian"), ("clean", "cleaning")):
        if not hasattr(args, option):
            continue
        if getattr(args, option) is not None:
            raise UsageError(
                "give --%s or --services, not both: %s names the %s address"
                % (option, path, "historian's" if key == "historian" else "cleaning service's")
            )
        setattr(args, option, addresses[key])
