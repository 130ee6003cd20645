"""The model registry: versions kept as given with their provenance, promotions journaled and
seen by a reader at the cost of a stat, writers taking turns across processes, crashes that
leave the committed state, and names that never reach outside the registry."""

import hashlib
import json
import os
import pathlib
import shutil
import signal
import tempfile

import numpy
import pytest

from pcatrain import Model
from pcatrain.stores.lock import exclusive
from pcatrain.stores.registry import (
    Registry,
    RegistryBusy,
    RegistryError,
    check_unit,
    differences,
    os_user,
    parse_version,
)
from tests.pcatrain.stores.conftest import (
    HOLD_LOCK,
    MONITOR_POINTS,
    RECORD_POINTS,
    start_child,
    wait_for_files,
    wait_for_line,
)


def listing(folder):
    """Every path under a folder with its content, for comparing before and after."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = (
                pathlib.Path(path).read_bytes() if os.path.isfile(path) else None
            )
    return found


@pytest.fixture
def registry(tmp_path, models):
    """A registry whose unit `reactor` has the record (version 1, with points and a request)
    and the monitor file (version 2), and promoted 1 then 2."""
    record, monitor = models
    request = tmp_path / "request.json"
    request.write_text(json.dumps({"Train_Data": {"points": "A,B,C,D"}}), encoding="utf-8")
    registry = Registry.create(tmp_path / "reg")
    registry.add("reactor", record, note="first", request_path=request, points=RECORD_POINTS)
    registry.add("reactor", monitor)
    registry.promote("reactor", 1)
    registry.promote("reactor", 2)
    return registry


def test_a_version_keeps_the_file_as_given_with_its_provenance(registry, models, tmp_path):
    record, monitor = models
    first, second = registry.versions("reactor")
    for version, source in ((first, record), (second, monitor)):
        stored = tmp_path / "reg" / "units" / "reactor" / str(version.number) / "model.json"
        assert stored.read_bytes() == source.read_bytes()
        assert version.sha256 == hashlib.sha256(source.read_bytes()).hexdigest()
        assert version.by == os_user() and version.added.endswith("Z")
    assert (first.note, first.model["kind"], first.model["points"]) == (
        "first",
        "record",
        RECORD_POINTS,
    )
    assert (
        first.request["sha256"]
        == hashlib.sha256((tmp_path / "request.json").read_bytes()).hexdigest()
    )
    assert (tmp_path / "reg/units/reactor/1/request.json").read_bytes() == (
        tmp_path / "request.json"
    ).read_bytes()
    assert second.model["lags"] == 1 and second.model["points"] == MONITOR_POINTS

    # The watch's model is the file's, with the points and lags it was added with.
    samples = numpy.random.default_rng(5).normal(size=(50, 4))
    kept = registry.load_model("reactor", "promoted")
    expected = Model.load(monitor)
    assert numpy.array_equal(kept.monitor(samples).q, expected.monitor(samples).q, equal_nan=True)
    assert registry.load_model("reactor", 1).points == tuple(RECORD_POINTS)

    with pytest.raises(RegistryError, match="is version 2 of unit reactor .* already"):
        registry.add("reactor", monitor)


def test_promotions_are_journaled_and_seen_by_another_reader(registry, tmp_path):
    watching = Registry(tmp_path / "reg")
    seen = watching.promoted("reactor")
    assert (seen.version, seen.previous, seen.sequence, seen.by) == (2, 1, 2, os_user())
    assert not watching.promotion_changed("reactor", seen)
    assert registry.promote("reactor", 2) is None  # in force already: nothing journaled

    # Back and forth: each promotion is a change, also one back to a version seen before.
    for number in (1, 2):
        registry.promote("reactor", number)
        assert watching.promotion_changed("reactor", seen)
        seen = watching.promoted("reactor")
        assert seen.version == number and not watching.promotion_changed("reactor", seen)

    events = [(e["event"], e["version"], e.get("previous")) for e in watching.journal("reactor")]
    assert events == [
        ("add", 1, None),
        ("add", 2, None),
        ("promote", 1, None),
        ("promote", 2, 1),
        ("promote", 1, 2),
        ("promote", 2, 1),
    ]
    assert all(e["by"] == os_user() and e["at"].endswith("Z") for e in watching.journal())


def test_the_differences_of_two_versions(registry):
    found = dict(differences(*registry.versions("reactor")))
    first, second = registry.versions("reactor")
    assert found["points"] == "1 removed: D; 1 added: E (4 → 4 points)"
    assert found["lags"] == "0 → 1" and found["persistence"] == "1 → 2 samples"
    assert found["off-delay"] == "1 → 3 samples" and "deadband" not in found
    assert found["smoothing"] == "none → λ = 0.5"
    assert found["components"] == "K = %d of 4 → K = %d of 8" % (
        first.model["k"],
        second.model["k"],
    )
    assert found["limits"].startswith("the record's limits → limits calibrated on")
    assert found["limit Q 99%"] == "%.6g → %.6g" % (
        first.model["limits"]["q"]["99"],
        second.model["limits"]["q"]["99"],
    )
    assert differences(first, first) == []


ADD_MANY = """
import os, sys, time
from pcatrain.stores.registry import Registry
path, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
open(prefix + "ready", "w").close()
while not os.path.exists(os.path.join(os.path.dirname(prefix), "go")):
    time.sleep(0.001)
for i in range(count):
    registry = Registry.create(path)
    registry.add("reactor", "%s%d.json" % (prefix, i), note=os.path.basename(prefix) + str(i))
    registry.promote("reactor", "promoted" if i % 2 else len(registry.versions("reactor")))
"""


def test_two_writers_at_once_lose_nothing(tmp_path, models):
    """Two processes make one registry and add and promote versions at the same moment."""
    text = models[0].read_text(encoding="utf-8")
    count = 12
    for writer in ("a", "b"):
        for i in range(count):
            # The same model in files of different bytes: each is a version of its own.
            spaces = " " * (i + (count if writer == "b" else 0))
            (tmp_path / ("%s%d.json" % (writer, i))).write_text(text + spaces, encoding="utf-8")
    children = [
        start_child(ADD_MANY, tmp_path / "reg", tmp_path / writer, count) for writer in "ab"
    ]
    wait_for_files([tmp_path / "aready", tmp_path / "bready"], children)
    (tmp_path / "go").touch()
    for child in children:
        _, errors = child.communicate()
        assert child.returncode == 0, errors

    registry = Registry(tmp_path / "reg")
    versions = registry.versions("reactor")
    assert [version.number for version in versions] == list(range(1, 2 * count + 1))
    assert sorted(version.note for version in versions) == sorted(
        "%s%d" % (writer, i) for writer in "ab" for i in range(count)
    )
    for version in versions:
        source = tmp_path / ("%s.json" % version.note)
        assert registry.model_text("reactor", version.number) == source.read_text("utf-8")
    journal = registry.journal()
    added = [event["note"] for event in journal if event["event"] == "add"]
    assert sorted(added) == sorted(version.note for version in versions)
    promotions = [event for event in journal if event["event"] == "promote"]
    assert [event["promotion"] for event in promotions] == list(range(1, len(promotions) + 1))
    assert registry.promoted("reactor").sequence == len(promotions)
    assert not [name for name in os.listdir(tmp_path / "reg/units/reactor") if name[0] == "."]


CRASH_AT = """
import os, signal, sys
import pcatrain.stores.registry as registry_module
from pcatrain.stores.registry import Registry
path, where, action, model = sys.argv[1:5]

def crash(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

if where == "the version folder in place":
    rename = os.rename
    def rename_then_crash(source, target):
        rename(source, target)
        crash()
    registry_module.os.rename = rename_then_crash
elif where == "a version file half written":
    write = registry_module.replace_file
    def write_then_crash(target, text, **options):
        write(target, text[: len(text) // 2], **options)
        crash()
    registry_module.replace_file = write_then_crash
else:  # the journal line appended, the state not yet replaced
    write = registry_module.replace_file
    def replace_state_crash(target, text, **options):
        if os.path.basename(target) == "registry.json":
            crash()
        write(target, text, **options)
    registry_module.replace_file = replace_state_crash
registry = Registry(path)
if action == "add":
    registry.add("reactor", model)
else:
    registry.promote("reactor", 1)
"""


@pytest.mark.parametrize(
    "where, action",
    [
        ("a version file half written", "add"),
        ("the version folder in place", "add"),
        ("the journal line appended", "add"),
        ("the journal line appended", "promote"),
    ],
)
def test_a_writer_killed_midway_leaves_the_committed_registry(registry, tmp_path, where, action):
    before = registry.versions(), registry.promoted("reactor"), registry.journal()
    committed = (tmp_path / "reg/registry.json").read_bytes()
    third = tmp_path / "third.json"
    third.write_text((tmp_path / "record.json").read_text("utf-8") + "\n\n", encoding="utf-8")
    child = start_child(CRASH_AT, tmp_path / "reg", where, action, third)
    _, errors = child.communicate()
    assert child.returncode == -signal.SIGKILL, errors

    reader = Registry(tmp_path / "reg")
    assert (reader.versions(), reader.promoted("reactor"), reader.journal()) == before
    assert (tmp_path / "reg/registry.json").read_bytes() == committed
    # The next writer finds the lock free at once and takes the place the dead one left.
    version = reader.add("reactor", third, wait=0)
    assert version.number == 3 and reader.model_text("reactor", 3) == third.read_text("utf-8")
    assert [event["version"] for event in reader.journal()][-1] == 3
    assert sorted(os.listdir(tmp_path / "reg/units/reactor")) == ["1", "2", "3"]
    assert reader.promote("reactor", 1).previous == 2


def test_a_writer_killed_holding_the_lock_leaves_it_free(registry, tmp_path):
    holder = start_child(HOLD_LOCK, tmp_path / "reg" / ".lock")
    try:
        wait_for_line(holder, "held")
        with pytest.raises(RegistryBusy, match="locked by process %d" % holder.pid):
            registry.promote("reactor", 1, wait=0)
    finally:
        holder.kill()
        holder.communicate()
    assert registry.promote("reactor", 1, wait=0).version == 1


@pytest.mark.parametrize(
    "name", ["..", ".", "../x", "a/b", "/etc", "", ".hidden", "a" * 65, "a\x00b", "réacteur", "a b"]
)
def test_unit_names_that_could_leave_the_registry_are_refused(registry, tmp_path, name):
    before = listing(tmp_path)
    with pytest.raises(RegistryError, match="no unit name"):
        check_unit(name)
    for attempt in (
        lambda: registry.add(name, tmp_path / "record.json"),
        lambda: registry.versions(name),
        lambda: registry.promote(name, 1),
        lambda: registry.promoted(name),
    ):
        with pytest.raises(RegistryError, match="no unit name"):
            attempt()
    assert listing(tmp_path) == before


@pytest.mark.parametrize("text", ["0", "-1", "1.5", "../1", "1/..", "１", "3", "1e3", " 1"])
def test_versions_the_unit_lacks_are_refused(registry, text):
    with pytest.raises(RegistryError, match="no version"):
        registry.version("reactor", text)
    if text != "3":
        with pytest.raises(RegistryError):
            parse_version(text)


@pytest.mark.parametrize(
    "link, refused_by",
    [
        ("units", {"reading", "promoting", "adding"}),
        ("units/reactor", {"reading", "promoting", "adding"}),
        ("units/reactor/2", {"reading", "adding"}),
        ("units/reactor/2/model.json", {"reading"}),
        ("registry.json", {"reading", "promoting", "adding"}),
        ("journal.jsonl", {"reading", "promoting", "adding"}),
        (".lock", {"promoting", "adding"}),
    ],
)
def test_no_symbolic_link_is_followed_out_of_the_registry(registry, tmp_path, link, refused_by):
    """Each part of the registry in turn moved outside and replaced by a link to it: whoever
    would pass through the link refuses it, and nothing outside is read as the registry's or
    changed."""
    inside = tmp_path / "reg" / link
    outside = tmp_path / "outside" / link.replace("/", "-")
    outside.parent.mkdir()
    os.rename(inside, outside)
    os.symlink(outside, inside)
    kept = listing(tmp_path / "outside")
    third = tmp_path / "third.json"
    third.write_text((tmp_path / "record.json").read_text("utf-8") + " ", encoding="utf-8")

    def reading():
        reader = Registry(tmp_path / "reg")
        reader.model_text("reactor", 2)
        reader.journal()

    attempts = {
        "reading": reading,
        "promoting": lambda: Registry(tmp_path / "reg").promote("reactor", 1, wait=0),
        "adding": lambda: Registry(tmp_path / "reg").add("reactor", third, wait=0),
    }
    refused = set()
    for name, attempt in attempts.items():
        try:
            attempt()
        except RegistryError as error:
            assert "symbolic link; the registry follows none" in str(error), error
            refused.add(name)
    assert refused == refused_by
    assert listing(tmp_path / "outside") == kept


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda reg: (reg.mkdir(), (reg / "notes.txt").write_text("mine")), "not a model registry"),
        (lambda reg: reg.write_text("a file"), "is a file, not a model registry"),
    ],
    ids=["a folder of other files", "a file"],
)
def test_a_folder_that_is_no_registry_is_left_alone(tmp_path, make, message):
    reg = tmp_path / "reg"
    make(reg)
    before = listing(tmp_path)
    for attempt in (lambda: Registry.create(reg), lambda: Registry(reg)):
        with pytest.raises(RegistryError, match=message):
            attempt()
    assert listing(tmp_path) == before


@pytest.mark.parametrize(
    "damage, message",
    [
        ("registry.json", "registry.json is damaged: it is not JSON text"),
        ("units/reactor/2/version.json", "version.json is damaged: it is not JSON text"),
        ("units/reactor/2/model.json", "model.json has changed since it was added"),
    ],
)
def test_a_damaged_registry_is_named(registry, tmp_path, damage, message):
    path = tmp_path / "reg" / damage
    path.write_bytes(path.read_bytes()[:-20])
    with pytest.raises(RegistryError, match=message):
        Registry(tmp_path / "reg").model_text("reactor", 2)


@pytest.mark.parametrize(
    "content, message",
    [
        (b"[1, 2]", "not a model record: a JSON array"),
        (b"not json", "not JSON text"),
        (b'{"Model_info": {"K": 1}}', "Model_info lacks"),
        (b"\xff\xfe", "not UTF-8 text"),
    ],
)
def test_a_file_that_is_no_model_is_not_added(registry, tmp_path, content, message):
    bad = tmp_path / "bad.json"
    bad.write_bytes(content)
    before = listing(tmp_path / "reg")
    with pytest.raises(RegistryError, match=message):
        registry.add("reactor", bad)
    assert listing(tmp_path / "reg") == before


LOCK_AS_NOBODY = """
import os, pwd, sys
from pcatrain.stores.lock import LockBusy, exclusive
nobody = pwd.getpwnam("nobody")
os.setgid(nobody.pw_gid)
os.setuid(nobody.pw_uid)
try:
    with exclusive(sys.argv[1], wait=0):
        print("held")
except LockBusy as error:
    print(error)
"""


@pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="switching users needs root"
)
def test_a_writer_who_may_only_read_the_lock_file_takes_turns_too():
    """A registry kept by several users: the lock file another user made is locked all the
    same, and the lock of another holder is seen."""
    # A folder of its own that the other user may reach (the tests' folders are root's alone).
    folder = tempfile.mkdtemp(prefix="pcatrain-shared-lock-")
    try:
        os.chmod(folder, 0o755)
        lock = os.path.join(folder, ".lock")
        with exclusive(lock, wait=0, mode=0o644):
            pass

        def attempt():
            child = start_child(LOCK_AS_NOBODY, lock)
            out, errors = child.communicate()
            assert child.returncode == 0, errors
            return out.strip()

        assert attempt() == "held"
        with exclusive(lock, wait=0):
            assert attempt() == "%s is locked by process %d" % (lock, os.getpid())
    finally:
        shutil.rmtree(folder)


def test_model_files_that_begin_with_a_byte_order_mark_are_read_as_without(models, tmp_path):
    # Editors on some systems write one before UTF-8 text; the JSON reader refuses it.
    samples = numpy.random.default_rng(8).normal(size=(40, 4))
    registry = Registry.create(tmp_path / "marked")
    for number, (source, kind) in enumerate(zip(models, ("record", "monitor file")), start=1):
        marked = tmp_path / ("marked-" + source.name)
        marked.write_bytes(b"\xef\xbb\xbf" + source.read_bytes())
        model, plain = (
            Model.load(marked, points=RECORD_POINTS if number == 1 else None),
            Model.load(source, points=RECORD_POINTS if number == 1 else None),
        )
        assert model.record == plain.record and model.limits == plain.limits
        assert numpy.array_equal(model.monitor(samples).q, plain.monitor(samples).q, equal_nan=True)
        version = registry.add("reactor", marked)
        assert version.model["kind"] == kind
        assert registry.load_model("reactor", number).record == plain.record
