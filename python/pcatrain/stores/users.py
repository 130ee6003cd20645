"""The users file: who may reach a watch's page, with which role, and their password hashes.

    # pcatrain users 1
    alice:operator:scrypt:15:8:3:SALT:HASH
    bob:viewer:scrypt:15:8:3:SALT:HASH

After the header line, one user per line: the name, the role (`viewer` reads, `operator` also
acts), and the password's scrypt hash with its parameters (log2 of N, r, p) and its 16-byte
random salt, salt and hash in base64. Blank lines are passed over; anything else is refused
with the file and the line named.

Passwords are hashed with scrypt, which is memory-hard: N = 2^15, r = 8, p = 3, one of the
settings OWASP gives as the minimum (as costly as N = 2^17, r = 8, p = 1), here taking 32 MiB
per hash rather than 128 MiB, since a watch may check several logins at once. Each line keeps
its own parameters, so raising them later leaves earlier lines valid. A Python whose OpenSSL
has no scrypt can read, list and edit the file but neither hash nor check a password
(`ScryptMissing`); there is no fallback to a weaker hash.

The file is replaced whole (`pcatrain.atomic.replace_file`), readable by its owner alone
(0600), by one writer at a time: writers hold the lock of the file `.NAME.lock` beside it.
"""

import base64
import binascii
import dataclasses
import hashlib
import hmac
import os
import re
import secrets
from typing import Dict, Iterator, List, Optional, Tuple

from ..atomic import replace_file
from .lock import DEFAULT_WAIT, exclusive

HEADER = "# pcatrain users 1"
ROLES = ("viewer", "operator")
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._@-]{0,63}\Z")
MODE = 0o600

# scrypt's cost: N = 2 ** LOG2_N, block size r, parallelization p; the salt's and hash's bytes.
LOG2_N, BLOCK_SIZE, PARALLELISM = 15, 8, 3
SALT_BYTES, HASH_BYTES = 16, 32
# The parameters a line may hold: p up to 16 and at most 1 GiB per hash (128·r·N bytes).
_LOG2_N_RANGE, _BLOCK_RANGE, _PARALLEL_RANGE = (10, 20), (1, 16), (1, 16)
_MOST_MEMORY = 1 << 30


class UsersFileError(ValueError):
    """A users file that cannot be used; the message names the file and, where it can, the
    line and what is wrong with it."""


class UserError(ValueError):
    """A name, role or password that cannot go into a users file, or a user it lacks."""


class ScryptMissing(RuntimeError):
    """This Python's hashlib offers no scrypt (its OpenSSL was built without it)."""


def scrypt_available() -> bool:
    """Whether this Python can hash and check passwords (its hashlib has scrypt)."""
    try:
        _scrypt(b"", b"salt" * 4, 10, 1, 1, 16)
    except ScryptMissing:
        return False
    return True


def _scrypt(password, salt, log2_n, r, p, length):
    scrypt = getattr(hashlib, "scrypt", None)
    if scrypt is None:
        raise ScryptMissing(
            "this Python's hashlib has no scrypt (its OpenSSL was built without it): "
            "passwords can be neither hashed nor checked; use a Python built with OpenSSL "
            "1.1 or later"
        )
    n = 1 << log2_n
    try:
        return scrypt(
            password,
            salt=salt,
            n=n,
            r=r,
            p=p,
            maxmem=128 * r * (n + p + 2) + (1 << 20),
            dklen=length,
        )
    except ValueError as error:  # an OpenSSL that refuses scrypt (such as in FIPS mode)
        raise ScryptMissing("this Python's OpenSSL refuses scrypt: %s" % error) from None


def _b64(data):
    return base64.b64encode(data).decode("ascii")


@dataclasses.dataclass(frozen=True)
class User:
    """One user of the file: `name`, `role` and the password's scrypt hash."""

    name: str
    role: str
    log2_n: int = dataclasses.field(repr=False)
    r: int = dataclasses.field(repr=False)
    p: int = dataclasses.field(repr=False)
    salt: bytes = dataclasses.field(repr=False)
    digest: bytes = dataclasses.field(repr=False)

    def line(self) -> str:
        """The user's line in the file."""
        return ":".join(
            (
                self.name,
                self.role,
                "scrypt",
                str(self.log2_n),
                str(self.r),
                str(self.p),
                _b64(self.salt),
                _b64(self.digest),
            )
        )

    def matches(self, password: str) -> bool:
        """Whether `password` is this user's, compared in constant time."""
        computed = _scrypt(
            password.encode("utf-8"), self.salt, self.log2_n, self.r, self.p, len(self.digest)
        )
        return hmac.compare_digest(computed, self.digest)


def check_name(name: str) -> str:
    """The name, or UserError: 1 to 64 letters, digits and . _ @ -, a letter or digit first."""
    if not isinstance(name, str) or not NAME_PATTERN.match(name):
        raise UserError(
            "%r is no user name: give 1 to 64 letters, digits, '.', '_', '@' or '-', "
            "beginning with a letter or digit" % (name,)
        )
    return name


def check_role(role: str) -> str:
    if role not in ROLES:
        raise UserError("%r is no role: give %s" % (role, " or ".join(ROLES)))
    return role


def new_user(name: str, role: str, password: str) -> User:
    """A user whose password is hashed with a new random salt; UserError for a bad name or
    role or an empty password, ScryptMissing where scrypt is not available."""
    check_name(name)
    check_role(role)
    if not isinstance(password, str) or not password:
        raise UserError("the password is empty")
    salt = secrets.token_bytes(SALT_BYTES)
    digest = _scrypt(password.encode("utf-8"), salt, LOG2_N, BLOCK_SIZE, PARALLELISM, HASH_BYTES)
    return User(name, role, LOG2_N, BLOCK_SIZE, PARALLELISM, salt, digest)


def _whole(text, bounds):
    if not text.isdigit() or not bounds[0] <= int(text) <= bounds[1]:
        return None
    return int(text)


def _parse_line(line):
    """The User of a line, or the reason it is none (never quoting the hash)."""
    fields = line.split(":")
    if len(fields) != 8:
        return None, "not NAME:ROLE:scrypt:LOG2N:R:P:SALT:HASH (%d fields)" % len(fields)
    name, role, kind, log2_n, r, p, salt, digest = fields
    if not NAME_PATTERN.match(name):
        return None, "%r is no user name" % (name,)
    if role not in ROLES:
        return None, "user %s has the role %r, not %s" % (name, role, " or ".join(ROLES))
    if kind != "scrypt":
        return None, "user %s's password is hashed with %r, not scrypt" % (name, kind)
    numbers = (
        _whole(log2_n, _LOG2_N_RANGE),
        _whole(r, _BLOCK_RANGE),
        _whole(p, _PARALLEL_RANGE),
    )
    if None in numbers or 128 * numbers[1] << numbers[0] > _MOST_MEMORY:
        return None, (
            "user %s's scrypt parameters %s, %s, %s are not log2 N of %d to %d, r of %d to %d "
            "and p of %d to %d, taking at most 1 GiB"
            % ((name, log2_n, r, p) + _LOG2_N_RANGE + _BLOCK_RANGE + _PARALLEL_RANGE)
        )
    try:
        salt_bytes = base64.b64decode(salt, validate=True)
        digest_bytes = base64.b64decode(digest, validate=True)
    except (binascii.Error, ValueError):
        return None, "user %s's salt or hash is not base64" % name
    if len(salt_bytes) < 8 or len(digest_bytes) < 16:
        return None, "user %s's salt or hash is too short" % name
    return User(name, role, numbers[0], numbers[1], numbers[2], salt_bytes, digest_bytes), None


class Users:
    """The users of a users file, in the file's order (see `load`)."""

    def __init__(self, path: str, users: List[User]):
        self.path = path
        self._users = list(users)
        self._by_name = {user.name: user for user in self._users}
        # Checked against an unknown name, so that its answer takes as long as a known one's.
        self._stand_in = User(
            "", "viewer", LOG2_N, BLOCK_SIZE, PARALLELISM, b"\0" * SALT_BYTES, b"\0" * HASH_BYTES
        )

    def __iter__(self) -> Iterator[User]:
        return iter(self._users)

    def __len__(self) -> int:
        return len(self._users)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def names_and_roles(self) -> List[Tuple[str, str]]:
        return [(user.name, user.role) for user in self._users]

    def role_of(self, name: str) -> Optional[str]:
        user = self._by_name.get(name)
        return None if user is None else user.role

    def verify(self, name: str, password: str) -> Optional[str]:
        """The role of the user `name` if `password` is theirs, else None. An unknown name
        costs a hash as a known one does, and the hashes are compared in constant time, so
        the time taken tells neither whether the name exists nor how much of it matched.
        ScryptMissing where scrypt is not available."""
        user = self._by_name.get(name) if isinstance(name, str) else None
        if not isinstance(password, str):
            password = ""
        matched = (user or self._stand_in).matches(password)
        return user.role if user is not None and matched and password else None

    def text(self) -> str:
        """The file's text."""
        return "".join(line + "\n" for line in [HEADER] + [user.line() for user in self._users])


def parse(text: str, path: str = "the users file") -> Users:
    """The users of a users file's text; UsersFileError naming `path`, the line and what is
    wrong."""
    lines = text.splitlines()
    if not lines or lines[0].strip() != HEADER:
        # What the first line holds is not shown: the file may be any file, a secret one too.
        what = "not %r" % HEADER if lines else "missing (the file is empty)"
        raise UsersFileError("%s is not a users file: its first line is %s" % (path, what))
    users: List[User] = []
    seen: Dict[str, int] = {}
    for number, line in enumerate(lines[1:], start=2):
        if not line.strip():
            continue
        user, problem = _parse_line(line.strip())
        if problem:
            raise UsersFileError("%s line %d: %s" % (path, number, problem))
        if user.name in seen:
            raise UsersFileError(
                "%s line %d: user %s is on line %d already"
                % (path, number, user.name, seen[user.name])
            )
        seen[user.name] = number
        users.append(user)
    return Users(path, users)


def load(path: str) -> Users:
    """The users of the users file at `path`; UsersFileError, one line naming the file and
    what is wrong, when it cannot be read or is not a users file."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise UsersFileError(
            "cannot read the users file %s: %s" % (path, error.strerror or error)
        ) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise UsersFileError("%s is not a users file: it is not UTF-8 text" % path) from None
    return parse(text, path)


def lock_path(path: str) -> str:
    """The lock file of a users file: `.NAME.lock` beside the file a link names."""
    target = os.path.realpath(os.fspath(path))
    folder, name = os.path.split(target)
    return os.path.join(folder, "." + name + ".lock")


def _edit(path, change, wait, waiting):
    """Applies `change(users)` (returning the new list) to the file under its lock and
    replaces the file, 0600; a missing file is a file of no users."""
    path = os.fspath(path)
    # Once before the lock, so that a refusal leaves everything as it was, lock file too.
    change(_current(path))
    with exclusive(lock_path(path), wait, waiting):
        users = change(_current(path))
        replace_file(path, Users(path, users).text(), mode=MODE)


def _current(path):
    return list(load(path)) if os.path.exists(path) else []


def add_user(
    path: str,
    user: User,
    replace: bool = False,
    wait: float = DEFAULT_WAIT,
    waiting=None,
) -> bool:
    """Adds a user (from `new_user`) to the users file at `path`, made if missing. A user of
    the same name is refused (UserError) unless `replace`, which puts the new password and
    role in place of theirs; returns whether a user was replaced."""
    replaced: List[bool] = []

    def change(users):
        names = [known.name for known in users]
        replaced[:] = [user.name in names]
        if user.name in names:
            if not replace:
                raise UserError(
                    "user %s is in %s already; --replace gives them a new password and role"
                    % (user.name, path)
                )
            return [user if known.name == user.name else known for known in users]
        return users + [user]

    _edit(path, change, wait, waiting)
    return replaced[0]


def remove_user(path: str, name: str, wait: float = DEFAULT_WAIT, waiting=None) -> None:
    """Removes the user `name` from the users file; UserError when it holds no such user."""
    if not os.path.exists(path):
        raise UsersFileError("cannot read the users file %s: no such file" % path)

    def change(users):
        kept = [user for user in users if user.name != name]
        if len(kept) == len(users):
            raise UserError("%s has no user %s" % (path, name))
        return kept

    _edit(path, change, wait, waiting)
