"""Saves killed at random moments: the harness of tests/test_durability.py
and bench/kill_saves.py.

A server process (this file run as a script) loads two models, "old" and
"new", once. For each kill it forks a child that saves new and old in turn
into the target, over and over, until the caller kills it with SIGKILL after
a random delay. The caller then checks that the target holds the complete
bytes of one of the two and loads to its scores, looks at what the killed
save left beside it, and saves the old model itself: afterwards the
directory must hold the target alone.
"""

import os
import random
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np

import quillrank as qr


@dataclass(frozen=True)
class Format:
    save: object  # (model, path) -> None
    load: object  # path -> model


def load_pickled(path):
    model = qr.BM25()
    model.load_model(path)
    return model


FORMATS = {
    "compact": Format(save=lambda model, path: model.save(path), load=qr.load),
    "pickle": Format(save=lambda model, path: model.save_model(path), load=load_pickled),
}

TARGET_NAME = "model"
# What a save writes beside its target before the rename.
TEMPORARY = re.compile(re.escape(TARGET_NAME) + r"\.[0-9a-f]{16}\.tmp")

QUERIES = [["w1", "w2"], ["w3"], ["w7", "w11", "w400"], ["absent"]]


def corpus(documents, seed):
    rng = random.Random(seed)
    words = ["w%d" % i for i in range(500)]
    # A skewed vocabulary, as text has: long columns for a few terms.
    return [rng.choices(words, weights=[1.0 / (rank + 1) for rank in range(len(words))], k=rng.randint(5, 60))
            for _ in range(documents)]


def write_models(directory, documents):
    """Fits the old and the new model (of unequal sizes, so that neither is
    a prefix of the other) and saves them in the compact format; returns
    their paths."""
    paths = {}
    for version, count, seed in (("old", documents, 1), ("new", documents * 3 // 2, 2)):
        model = qr.BM25()
        model.set_model(corpus(count, seed))
        paths[version] = os.path.join(directory, version + ".qrm")
        model.save(paths[version])
    return paths


@dataclass
class Tally:
    """What the kills of one format found."""
    kills: int = 0
    old: int = 0
    new: int = 0
    torn: int = 0
    unreadable: int = 0
    wrong_scores: int = 0
    not_killed: int = 0  # a child that ended otherwise than by the SIGKILL
    leftover_kills: int = 0  # kills after which a temporary file was beside the target
    leftover_sizes: list = field(default_factory=list)
    leftovers_after_save: int = 0  # temporary files still there after the next save
    foreign_files: int = 0  # files that are neither the target nor a temporary of it
    file_sizes: dict = field(default_factory=dict)  # of the old and the new file

    def failures(self):
        return (self.torn + self.unreadable + self.wrong_scores + self.not_killed + self.leftovers_after_save
                + self.foreign_files)


class KillRun:
    """The models, their expected bytes and scores in `format_name`, and a
    server that forks the saving children."""

    def __init__(self, format_name, model_paths, workdir):
        self.format = FORMATS[format_name]
        self.workdir = workdir
        self.target_dir = os.path.join(workdir, "target")
        os.mkdir(self.target_dir)
        self.target = os.path.join(self.target_dir, TARGET_NAME)
        self.models = {version: qr.load(path) for version, path in model_paths.items()}
        self.expected = {}
        self.scores = {}
        start = time.perf_counter()
        for version, model in self.models.items():
            reference = os.path.join(workdir, "%s.%s" % (version, format_name))
            self.format.save(model, reference)
            with open(reference, "rb") as file:
                self.expected[version] = file.read()
            self.scores[version] = model.score(QUERIES)
        self.cycle_seconds = time.perf_counter() - start
        self.restore()
        self.server = subprocess.Popen(
            [sys.executable, __file__, format_name, self.target, model_paths["new"], model_paths["old"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.server.stdout.readline().strip() != "ready":
            raise RuntimeError("the saving server did not start")

    def close(self):
        self.server.stdin.close()
        self.server.stdout.close()
        if self.server.wait() != 0:
            raise RuntimeError("the saving server failed")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ask(self, line):
        self.server.stdin.write(line + "\n")
        self.server.stdin.flush()
        return int(self.server.stdout.readline())

    def restore(self):
        """Saves the old model into the target: the state each kill starts
        from, and the later save that must leave no temporary file."""
        self.format.save(self.models["old"], self.target)

    def kill_once(self, rng, tally):
        child = self.ask("fork")
        # Over a cycle and a half of saves, so that kills fall on every
        # step of either save, the encoding, writing, flushing and renaming.
        time.sleep(rng.uniform(0, 1.5 * self.cycle_seconds))
        os.kill(child, signal.SIGKILL)
        status = self.ask("reap %d" % child)
        tally.kills += 1
        if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
            tally.not_killed += 1
        self.check_target(tally)
        self.check_leftovers(tally)

    def check_target(self, tally):
        with open(self.target, "rb") as file:
            content = file.read()
        version = next((v for v, expected in self.expected.items() if expected == content), None)
        if version is None:
            tally.torn += 1
            return
        setattr(tally, version, getattr(tally, version) + 1)
        try:
            loaded = self.format.load(self.target)
        except Exception:
            tally.unreadable += 1
            return
        if not np.array_equal(loaded.score(QUERIES), self.scores[version]):
            tally.wrong_scores += 1

    def check_leftovers(self, tally):
        leftovers = self.beside_target(tally)
        if leftovers:
            tally.leftover_kills += 1
            tally.leftover_sizes += [os.path.getsize(os.path.join(self.target_dir, name)) for name in leftovers]
        self.restore()
        tally.leftovers_after_save += len(self.beside_target(tally))

    def beside_target(self, tally):
        """The temporary files of the target's saves beside it; anything
        else there counts as foreign."""
        names = [name for name in os.listdir(self.target_dir) if name != TARGET_NAME]
        temporaries = [name for name in names if TEMPORARY.fullmatch(name)]
        tally.foreign_files += len(names) - len(temporaries)
        return temporaries


def run_kills(format_name, model_paths, workdir, kills, seed):
    tally = Tally()
    rng = random.Random(seed)
    with KillRun(format_name, model_paths, workdir) as run:
        tally.file_sizes = {version: len(content) for version, content in run.expected.items()}
        for _ in range(kills):
            run.kill_once(rng, tally)
    return tally


def serve(format_name, target, *model_paths):
    """The server: one line per request on stdin, one number per answer."""
    models = [qr.load(path) for path in model_paths]
    save = FORMATS[format_name].save
    print("ready", flush=True)
    for line in sys.stdin:
        request = line.split()
        if request[0] == "fork":
            child = os.fork()
            if child == 0:
                try:
                    while True:
                        for model in models:
                            save(model, target)
                finally:
                    os._exit(1)  # a save that raised: the caller sees no SIGKILL
            print(child, flush=True)
        else:
            _, status = os.waitpid(int(request[1]), 0)
            print(status, flush=True)


if __name__ == "__main__":
    serve(*sys.argv[1:])
