"""What every `pcatrain` command shares: its parser, one-line failures and safe writes.

A command is a function `run(args)` that returns an exit status or raises `CommandError`.
`run_command` turns every failure into one line on standard error, "pcatrain CMD: MESSAGE"
(CMD the command as typed, such as `train` or `models add`, as the parser's own usage errors
name it), and an exit status, and every warning into one line "pcatrain CMD: warning:
MESSAGE"; every other line a command writes on standard error (`say`) has the same prefix. The
traceback, or the detail a failure carries (such as the module's own report), is printed
before that line only with `--verbose`, which `common_options` gives every command.

Exit status: 0 success, 1 the work failed (EXIT_FAILED), 2 bad input or usage (EXIT_USAGE),
130 interrupted.
"""

import argparse
import os
import sys
import tempfile
import traceback
import warnings
from typing import IO, Any, Callable, Iterable, NoReturn, Optional, Tuple

from ..atomic import replace_file
from ..text import one_line

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A failure the user can act on: `message` is the line shown, `status` the exit status.

    `detail` (text) is shown above the line with --verbose, e.g. the module's error report;
    without it, --verbose shows the traceback of the exception this one was raised from.
    """

    def __init__(
        self, message: str, status: int = EXIT_FAILED, detail: Optional[str] = None
    ) -> None:
        super().__init__(message)
        self.status = status
        self.detail = detail


class UsageError(CommandError):
    """Bad input: an option, a file or a request that cannot be used (exit status 2)."""

    def __init__(self, message: str, detail: Optional[str] = None) -> None:
        super().__init__(message, EXIT_USAGE, detail)


class CommandParser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, as every other failure is."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, "%s: %s (see %s --help)\n" % (self.prog, message, self.prog))


def common_options() -> argparse.ArgumentParser:
    """The parent parser of every command: the options they all take."""
    parent = CommandParser(add_help=False)
    parent.add_argument(
        "--verbose",
        action="store_true",
        help="show tracebacks and the full reports of failures on standard error",
    )
    return parent


class _QuietWhenClosed:
    """A text stream that drops what is written once its reader has gone (a closed pipe, as
    in `pcatrain monitor ... | head -1`): what the command prints is for a reader, and one
    that stops reading makes no failure of the command, which goes on to write its files."""

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._closed = False

    def _gone(self):
        # Later writes, and the interpreter's flush at exit, go to the null device.
        self._closed = True
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, self._stream.fileno())
            os.close(null)
        except (OSError, ValueError, AttributeError):
            pass

    def write(self, text: str) -> int:
        if not self._closed:
            try:
                return self._stream.write(text)
            except BrokenPipeError:
                self._gone()
        return len(text)

    def flush(self) -> None:
        if not self._closed:
            try:
                self._stream.flush()
            except BrokenPipeError:
                self._gone()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


PROGRAM = "pcatrain"
# The prefix of the lines on standard error of the command running now (`run_command`).
_prefix = PROGRAM


def command_prefix(args: Any) -> str:
    """ "pcatrain CMD" of parsed arguments: the program and the command (and its action, for
    `models` and `users`), as the parser's own usage errors begin."""
    words = [getattr(args, name, None) for name in ("command", "action")]
    return " ".join([PROGRAM] + [word for word in words if isinstance(word, str) and word])


def line(message: str) -> str:
    """A line on standard error of the command running now: "pcatrain CMD: MESSAGE"."""
    return "%s: %s" % (_prefix, message)


def say(message: str) -> None:
    """Writes `message` as one line on standard error with the running command's prefix."""
    print(line(one_line(message)), file=sys.stderr, flush=True)


def warning_line(message: Any) -> str:
    """The one line of a warning: "pcatrain CMD: warning: MESSAGE"."""
    return line("warning: %s" % one_line(message))


def run_command(run: Callable[[Any], Optional[int]], args: Any) -> int:
    """Runs `run(args)` and returns its exit status; every failure ends as one line. Standard
    output falls quiet once its reader has gone."""
    global _prefix
    stdout = sys.stdout
    before, _prefix = _prefix, command_prefix(args)
    try:
        if stdout is None:  # no standard output at all (pythonw): print writes nothing
            return _guarded(run, args)
        sys.stdout = _QuietWhenClosed(stdout)
        try:
            return _guarded(run, args)
        finally:
            sys.stdout.flush()
            sys.stdout = stdout
    finally:
        _prefix = before


def _one_line_warning(message, category, filename, lineno, file=None, line=None):
    print(warning_line(message), file=sys.stderr)


def _guarded(run, args):
    """`run_command` without the watch on standard output. A warning is one line too."""
    verbose = getattr(args, "verbose", False)
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _one_line_warning
            status = run(args)
    except CommandError as failure:
        if verbose:
            if failure.detail:
                print(str(failure.detail).rstrip(), file=sys.stderr)
            elif failure.__cause__ is not None:
                traceback.print_exception(
                    type(failure.__cause__), failure.__cause__, failure.__cause__.__traceback__
                )
            else:
                traceback.print_exc()
        print(line(str(failure)), file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        print(line("interrupted"), file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as error:  # a fault of pcatrain itself: still one line unless verbose
        if verbose:
            traceback.print_exc()
        hint = "" if verbose else " (--verbose shows the traceback)"
        print(
            line("unexpected failure: %s: %s%s" % (type(error).__name__, one_line(error), hint)),
            file=sys.stderr,
        )
        return EXIT_FAILED
    return status or 0


# --- files ---------------------------------------------------------------------------------------


def _is_special(path: str) -> bool:
    """True for an existing target that is no regular file, such as /dev/null or a pipe."""
    return os.path.exists(path) and not os.path.isfile(path) and not os.path.isdir(path)


def same_file(first: str, second: str) -> bool:
    """Whether two paths name one file: the same file on disk (also through a hard or symbolic
    link), or, where one does not exist yet, the same path once links are resolved."""
    try:
        if os.path.samefile(first, second):
            return True
    except (OSError, ValueError):
        pass
    resolve = lambda path: os.path.normcase(os.path.realpath(path))  # noqa: E731
    return resolve(first) == resolve(second)


def check_files(
    inputs: Iterable[Tuple[str, Optional[str]]] = (),
    outputs: Iterable[Tuple[str, Optional[str]]] = (),
) -> None:
    """UsageError when an output is the same file as an input or as another output.

    `inputs` and `outputs` are (label, path) pairs, such as ("the table", "t.csv") and
    ("--out", "t.csv"); a path of None is skipped. Run before any work, so that nothing is
    read from a file the command is about to replace, and no output replaces another. An
    existing target that is no regular file (/dev/null, a pipe) may take several outputs.
    """
    read = [(label, path) for label, path in inputs if path]
    written = [(label, path) for label, path in outputs if path]
    for index, (label, path) in enumerate(written):
        for input_label, input_path in read:
            if same_file(path, input_path):
                raise UsageError(
                    "%s %s is the same file as %s %s; the command would overwrite its input"
                    % (label, path, input_label, input_path)
                )
        if _is_special(os.path.realpath(path)):
            continue
        for other_label, other in written[:index]:
            if same_file(path, other):
                raise UsageError(
                    "%s %s and %s %s are the same file; give each output its own"
                    % (other_label, other, label, path)
                )


def check_writable(path: Optional[str], what: str = "the record") -> None:
    """UsageError unless a file can be written at `path` (checked by creating one beside it)."""
    if not path:
        raise UsageError("cannot write %s: no file name given" % what)
    target = os.path.realpath(path)
    if os.path.isdir(target):
        raise UsageError("cannot write %s to %s: it is a folder" % (what, path))
    if os.path.exists(target) and not os.access(target, os.W_OK):
        raise UsageError("cannot write %s to %s: the file is not writable" % (what, path))
    if _is_special(target):
        return
    try:
        folder = os.path.dirname(target)
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".pcatrain-", suffix=".tmp"):
            pass
    except OSError as error:
        raise UsageError(
            "cannot write %s to %s: %s" % (what, path, error.strerror or error)
        ) from None


def write_atomically(path: str, text: str, what: str = "the record") -> None:
    """Writes `text` to a new file beside `path` and renames it over `path`.

    Whatever fails on the way (a full disk, a file size limit, an interrupt), `path` keeps
    its earlier content and no temporary file is left; CommandError tells what failed. A
    symbolic link is followed, so the file it names is replaced and the link kept; a target
    that is no regular file (/dev/null, a pipe) is written directly.
    """
    target = os.path.realpath(path)
    if _is_special(target):
        try:
            with open(target, "w", encoding="utf-8") as stream:
                stream.write(text)
        except OSError as error:
            raise CommandError(
                "cannot write %s to %s: %s" % (what, path, error.strerror or error)
            ) from error
        return
    kept = "the earlier file is unchanged" if os.path.exists(target) else "nothing was written"
    try:
        replace_file(target, text)
    except OSError as error:
        raise CommandError(
            "cannot write %s to %s: %s; %s" % (what, path, error.strerror or error, kept)
        ) from error
