"""A request refused, as a value: what a server answers instead of doing what was asked.

The alarm book and the access checks return a `Refusal` rather than raising, so that the HTTP
server maps each to its status with a one-line JSON error and the tests read it as a plain
value.
"""

import json
from dataclasses import dataclass
from typing import Dict, Tuple

BAD_REQUEST, UNAUTHORIZED, FORBIDDEN, NOT_FOUND, CONFLICT = 400, 401, 403, 404, 409
SEE_OTHER, MISDIRECTED, TOO_MANY_REQUESTS = 303, 421, 429


@dataclass(frozen=True)
class Refusal:
    """`status` the HTTP status, `code` a short name of the reason for programs, `message` one
    line for people, `headers` to send with the answer (such as WWW-Authenticate)."""

    status: int
    code: str
    message: str
    headers: Tuple[Tuple[str, str], ...] = ()

    def to_dict(self) -> Dict[str, str]:
        return {"error": self.message, "code": self.code}

    def body(self) -> bytes:
        """The answer's body: the error as one line of JSON."""
        return (json.dumps(self.to_dict()) + "\n").encode("utf-8")
