"""Files replaced whole: a reader sees the earlier content or the new one, never a part.

The text goes to a new file beside the target, is flushed to the disk and renamed over the
target; on any failure (a full disk, a size limit, an interrupt) the target keeps its earlier
content and no temporary file is left. A symbolic link is followed, so the file it names is
replaced and the link kept (unless told not to: the link itself is replaced then), and a
replaced file keeps its permissions.
"""

import os
import stat
import tempfile


def replace_file(path, text, mode=None, follow_links=True):
    """Replaces the file at `path` (or creates it) with `text`, durably: the file and its
    folder are synced, so the new content survives a crash of the machine. `mode` gives the
    new file's permissions (such as 0o600); by default those of the file it replaces, or of a
    new file under the umask. Until it takes them it is its owner's alone. With
    `follow_links` False a symbolic link at `path` is itself replaced, and the file it names
    left as it was."""
    path = os.fspath(path)
    target = os.path.realpath(path) if follow_links else os.path.abspath(path)
    folder = os.path.dirname(target)
    if mode is None:
        try:
            kept = (os.stat if follow_links else os.lstat)(target).st_mode
        except OSError:
            kept = None
        if kept is not None and not stat.S_ISLNK(kept):
            mode = kept & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
    handle, temporary = tempfile.mkstemp(
        dir=folder, prefix="." + os.path.basename(target) + ".", suffix=".tmp"
    )
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as stream:
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    sync_folder(folder)


def sync_folder(folder):
    """Syncs a folder's entries (a rename in it) to the disk, where the system allows."""
    try:
        handle = os.open(folder or ".", os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError:
        pass
    finally:
        os.close(handle)
