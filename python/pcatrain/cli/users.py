"""`pcatrain users`: the users file of a watch's page, its users' roles and password hashes.

    pcatrain users add FILE NAME --role viewer|operator --password-stdin [--replace]
    pcatrain users remove FILE NAME
    pcatrain users list FILE

The password is read from standard input (from the terminal without echo when standard input
is one), never from the command line, and is never shown.
"""

import argparse
import getpass
import sys
from typing import Any, List

from .common import CommandError, UsageError, say


def _user_name(text):
    """argparse type of a user's name."""
    from ..stores.users import UserError, check_name

    try:
        return check_name(text)
    except UserError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _waiting(message):
    say(message)


def _run(work, path):
    """Runs `work()`, turning the users file's refusals into one-line failures: bad input
    (exit 2), no scrypt or another writer holding the file (exit 1)."""
    from ..stores.lock import LockBusy, LockFileError
    from ..stores.users import ScryptMissing, UserError, UsersFileError

    try:
        return work()
    except (UsersFileError, UserError) as error:
        raise UsageError(str(error)) from None
    except (ScryptMissing, LockBusy, LockFileError) as error:
        raise CommandError(str(error)) from None
    except OSError as error:
        raise CommandError(
            "cannot write the users file %s: %s" % (path, error.strerror or error)
        ) from None


def _password(name):
    """The password from standard input: one line, its line end dropped; prompted for
    without echo on a terminal."""
    if sys.stdin is None:
        raise UsageError("give the password on standard input (--password-stdin)")
    if sys.stdin.isatty():
        return getpass.getpass("password of %s: " % name)
    data = sys.stdin.buffer.read()
    if data.endswith(b"\r\n"):
        data = data[:-2]
    elif data.endswith(b"\n"):
        data = data[:-1]
    if b"\n" in data or b"\r" in data:
        raise UsageError("standard input holds more than one line; give the password alone")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise UsageError("the password on standard input is not UTF-8 text") from None


def run_add(args: argparse.Namespace) -> int:
    from ..stores.users import add_user, new_user

    password = _password(args.name)
    if not password:
        raise UsageError("the password is empty")

    def work():
        user = new_user(args.name, args.role, password)
        return add_user(args.file, user, replace=args.replace, waiting=_waiting)

    replaced = _run(work, args.file)
    if replaced:
        print("user %s of %s: new password, role %s" % (args.name, args.file, args.role))
    else:
        print("user %s added to %s as %s" % (args.name, args.file, args.role))
    return 0


def run_remove(args: argparse.Namespace) -> int:
    from ..stores.users import remove_user

    _run(lambda: remove_user(args.file, args.name, waiting=_waiting), args.file)
    print("user %s removed from %s" % (args.name, args.file))
    return 0


def run_list(args: argparse.Namespace) -> int:
    from ..stores.users import load

    users = _run(lambda: load(args.file), args.file)
    rows = users.names_and_roles()
    width = max([len(name) for name, _ in rows], default=0)
    for name, role in rows:
        print("%s  %s" % (name.ljust(width), role))
    return 0


def add_parser(commands: Any, parents: List[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers the users command with the command line's subparsers."""
    from ..stores.users import ROLES

    users = commands.add_parser(
        "users",
        parents=parents,
        help="the users file of a watch's page: add, remove and list users",
        description="Keep the users who may reach a watch's page in FILE: their names, roles "
        "(viewer reads, operator also acts) and passwords salted and hashed with scrypt. The "
        "file is written whole under a lock, readable by its owner alone.",
    )
    actions = users.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True

    def action(name, run, help, description):
        parser = actions.add_parser(name, parents=parents, help=help, description=description)
        parser.add_argument("file", metavar="FILE", help="the users file")
        parser.set_defaults(run=run)
        return parser

    add = action(
        "add",
        run_add,
        "add a user, or give one a new password with --replace",
        "Add the user NAME with a role to FILE (made when missing); the password is read "
        "from standard input, one line.",
    )
    add.add_argument("name", type=_user_name, metavar="NAME", help="the user's name")
    add.add_argument("--role", required=True, choices=ROLES, help="what the user may do")
    add.add_argument(
        "--password-stdin",
        required=True,
        action="store_true",
        help="read the password from standard input (prompted without echo on a terminal)",
    )
    add.add_argument(
        "--replace", action="store_true", help="give an existing user a new password and role"
    )

    remove = action("remove", run_remove, "remove a user", "Remove the user NAME from FILE.")
    remove.add_argument("name", type=_user_name, metavar="NAME", help="the user's name")

    action("list", run_list, "list the users and their roles", "List FILE's users and roles.")
    return users
