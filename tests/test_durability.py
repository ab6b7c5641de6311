"""Saves killed midway and saves onto a full disk, in both file formats:
the target keeps its old content or gets the complete new one, and what a
save writes beside it does not outlive the next save."""

import errno
import fcntl
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pytest

import killed_saves as ks

# Enough to land kills on every step of a save in each run (the bench,
# bench/kill_saves.py, makes thousands).
KILLS = 40


@pytest.fixture(scope="module")
def model_paths(tmp_path_factory):
    return ks.write_models(str(tmp_path_factory.mktemp("models")), documents=200)


# A kill lands at a random moment of a save, and on a slow build (the
# sanitizers') a round may miss the short stretch in which a temporary file
# stands beside the target: rounds go on, every one checked, until the
# kills have fallen before, inside and after the replacement of the target.
MOST_ROUNDS = 5
PHASES = ("old", "new", "leftover_kills")


def every_phase_reached(rounds):
    return all(sum(getattr(tally, phase) for tally in rounds) > 0 for phase in PHASES)


@pytest.mark.parametrize("format_name", sorted(ks.FORMATS))
def test_killed_saves_leave_old_or_new_file_and_next_save_cleans_up(format_name, model_paths, tmp_path):
    rounds = []
    for seed in range(KILLS, KILLS + MOST_ROUNDS):
        workdir = tmp_path / str(seed)
        workdir.mkdir()
        tally = ks.run_kills(format_name, model_paths, str(workdir), KILLS, seed=seed)
        assert tally.failures() == 0, tally
        assert tally.kills == KILLS, tally
        rounds.append(tally)
        if every_phase_reached(rounds):
            break

    assert every_phase_reached(rounds), rounds


def fitted(documents, seed):
    model = ks.qr.BM25()
    model.set_model(ks.corpus(documents, seed))
    return model


TOKEN = "0123456789abcdef"


def held_leftover(directory):
    """A temporary file whose save is still running: its writer holds the lock."""
    path = directory / ("model.%s.tmp" % TOKEN)
    holder = open(path, "wb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    return holder


def leftover(name, make=lambda path: path.write_bytes(b"QRNK")):
    def place(directory):
        make(directory / name)
    return place


LEFTOVERS = [
    pytest.param(leftover("model.%s.tmp" % TOKEN), False, id="abandoned"),
    pytest.param(held_leftover, True, id="locked-by-a-running-save"),
    pytest.param(leftover("model.%s.tmp" % TOKEN.upper()), True, id="upper-case-token"),
    pytest.param(leftover("model.%s.tmp" % TOKEN[1:]), True, id="short-token"),
    pytest.param(leftover("model.%s.tmp.1" % TOKEN), True, id="longer-suffix"),
    pytest.param(leftover("other.%s.tmp" % TOKEN), True, id="other-target"),
    pytest.param(leftover("a-model.%s.tmp" % TOKEN), True, id="target-name-inside"),
    pytest.param(leftover("model.%s.tmp" % TOKEN, make=lambda path: path.mkdir()), True, id="directory"),
]


@pytest.mark.parametrize("place, kept", LEFTOVERS)
@pytest.mark.parametrize("format_name", sorted(ks.FORMATS))
def test_save_removes_only_temporaries_no_running_save_holds(format_name, place, kept, tmp_path):
    holder = place(tmp_path)
    before = sorted(os.listdir(tmp_path))
    try:
        ks.FORMATS[format_name].save(fitted(20, 1), str(tmp_path / "model"))
    finally:
        if holder is not None:
            holder.close()

    assert sorted(os.listdir(tmp_path)) == sorted(before + ["model"] if kept else ["model"])


@pytest.fixture
def fast_directory(tmp_path):
    """A directory in memory where one is (a flush costs nothing there, so
    saves come quickly after each other)."""
    if os.access("/dev/shm", os.W_OK):
        with tempfile.TemporaryDirectory(dir="/dev/shm") as directory:
            yield directory
    else:
        yield str(tmp_path)


SAVE_OVER_AND_OVER = """
import sys
sys.path.insert(0, sys.argv[1])
import killed_saves as ks
form = ks.FORMATS[sys.argv[2]]
model = ks.qr.load(sys.argv[3])
for _ in range(int(sys.argv[5])):
    form.save(model, sys.argv[4])
"""


@pytest.mark.parametrize("format_name", sorted(ks.FORMATS))
def test_concurrent_saves_into_one_target_all_succeed(format_name, fast_directory):
    # Each save looks for leftovers while the other may be between creating,
    # writing, closing and renaming its own temporary file.
    paths = ks.write_models(fast_directory, documents=20)
    target = os.path.join(fast_directory, ks.TARGET_NAME)
    savers = [subprocess.Popen([sys.executable, "-c", SAVE_OVER_AND_OVER, os.path.dirname(ks.__file__), format_name,
                                paths[version], target, "1000"], stderr=subprocess.PIPE, text=True)
              for version in ("old", "new")]
    errors = [saver.communicate()[1] for saver in savers]

    assert [saver.returncode for saver in savers] == [0, 0], errors
    form = ks.FORMATS[format_name]
    assert any(np.array_equal(form.load(target).score(ks.QUERIES), ks.qr.load(paths[version]).score(ks.QUERIES))
               for version in ("old", "new"))
    assert sorted(os.listdir(fast_directory)) == sorted([ks.TARGET_NAME, "new.qrm", "old.qrm"])


@pytest.fixture
def small_file_system(tmp_path):
    """A 1 MiB tmpfs mounted for the test, or a loud skip where mounting is
    not allowed."""
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True) if os.geteuid() == 0 else None
    if mounted is None or mounted.returncode != 0:
        why = "not root" if mounted is None else mounted.stderr.strip() or "mount failed"
        skip_loudly("cannot mount a small tmpfs (%s)" % why)
    try:
        # The test fills what it was given: never a disk that a mount which
        # reported success without taking effect (or ignored its size) left.
        status = os.statvfs(mount_point)
        if not os.path.ismount(mount_point) or status.f_blocks * status.f_frsize > 4 << 20:
            skip_loudly("the mounted tmpfs is not a small file system of its own")
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def skip_loudly(why):
    message = "the full-disk save test did not run: %s" % why
    warnings.warn(message)
    pytest.skip(message)


def fill(directory, leave):
    """Fills the file system of `directory` until `leave` bytes are free."""
    status = os.statvfs(directory)
    with open(directory / "filler", "wb") as file:
        file.write(b"\0" * (status.f_bavail * status.f_frsize - leave))


@pytest.mark.filterwarnings("default:the full-disk save test did not run")
@pytest.mark.parametrize("format_name", sorted(ks.FORMATS))
def test_save_onto_full_disk_raises_and_keeps_old_file(format_name, small_file_system, tmp_path):
    form = ks.FORMATS[format_name]
    old, new = fitted(50, 1), fitted(1500, 2)
    form.save(new, str(tmp_path / "new"))
    new_size = os.path.getsize(tmp_path / "new")
    target = small_file_system / "model"
    form.save(old, str(target))
    old_bytes = target.read_bytes()
    fill(small_file_system, leave=new_size // 2)

    with pytest.raises(OSError) as raised:
        form.save(new, str(target))

    assert raised.value.errno == errno.ENOSPC and raised.value.filename == str(target)
    assert target.read_bytes() == old_bytes
    assert np.array_equal(form.load(str(target)).score(ks.QUERIES), old.score(ks.QUERIES))
    assert sorted(os.listdir(small_file_system)) == ["filler", "model"]
