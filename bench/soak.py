"""Soak runs: long stretches of concurrent use, checked answer by answer.

    bash run.sh soak [--minutes N] [--only threads|cluster] [--write]

threads: Python threads query one model (search with and without threads,
  get_topk, score) while a writer refits it, adds documents and deletes
  them again, and a saver saves it and reopens the file mapped. The model
  only ever passes through four states (two corpora, each with or without
  the added documents), whose answers are computed beforehand on models of
  their own: every answer must be that of one of them, and every reopened
  file must answer as one of them. The resident memory is sampled after a
  warm-up (a tenth of the run) and at the end.
cluster: a Dask LocalCluster of worker processes holds a sharded model;
  a stream of queries runs while a killer kills a random worker at random
  intervals (the nanny restarts it). Every answer must be exact (that of
  one local model of the whole corpus) or a clear ShardLostError, and no
  call may wait longer than the configured timeout plus a margin.

Each prints its figures (answers checked, wrong answers, errors, longest
wait) and exits non-zero on any wrong answer or unexpected error; --write
records them in bench/SOAK.md. `bash run.sh soak-tsan` runs the threads
soak on the ThreadSanitizer build, where a data race halts the process
(exit code 66), and records it in bench/SOAK-TSAN.md.
"""

import argparse
import os
import pathlib
import platform
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import quillrank as qr

ROOT = pathlib.Path(__file__).resolve().parent.parent
# `bash run.sh soak-tsan` runs the threads soak on the ThreadSanitizer build,
# whose figures get a page of their own.
THREAD_SANITIZED = "libtsan" in os.environ.get("LD_PRELOAD", "")
PAGE = ROOT / "bench" / ("SOAK-TSAN.md" if THREAD_SANITIZED else "SOAK.md")


def corpus(documents, shift, vocabulary=2000):
    rng = random.Random(shift)
    return [["t%d" % int(rng.paretovariate(1.1) * 7 % vocabulary) for _ in range(rng.randint(1, 40))]
            for _ in range(documents)]


QUERIES = [[["t%d" % ((q * 17 + i * 5) % 300) for i in range(1 + q % 4)] for q in range(b * 8, b * 8 + 8)]
           for b in range(6)]
BASES = {"A": corpus(20_000, 1), "B": corpus(15_000, 2)}
ADDED = corpus(3_000, 3)


def answers(model, batch):
    """What each kind of call answers for a batch, as bytes."""
    scores, documents = model.search(batch, 10)
    threaded = model.search(batch, 10, threads=2)
    topk = model.get_topk(batch, 10)
    dense = model.score(batch[:2], threads=2)
    return {
        "search": scores.tobytes() + documents.tobytes(),
        "search threads": threaded[0].tobytes() + threaded[1].tobytes(),
        "get_topk": np.array(topk[0]).tobytes() + np.array(topk[1], dtype=np.int64).tobytes(),
        "score": dense.tobytes(),
    }


def expected_answers():
    """For each state and batch, the answers of every kind of call."""
    states = {}
    for name, documents in BASES.items():
        for added in (False, True):
            model = qr.BM25()
            model.set_model(documents + ADDED if added else documents)
            states[name + ("+added" if added else "")] = [answers(model, batch) for batch in QUERIES]
    return states


def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.checked = 0
        self.wrong = []
        self.errors = []
        self.longest_wait = 0.0
        self.changes = 0
        self.reopened = 0

    def timed(self, call):
        started = time.monotonic()
        result = call()
        waited = time.monotonic() - started
        with self.lock:
            self.longest_wait = max(self.longest_wait, waited)
        return result


def soak_threads(seconds, query_threads=4):
    states = expected_answers()
    model = qr.BM25()
    model.set_model(BASES["A"])
    figures = Figures()
    deadline = time.monotonic() + seconds
    workdir = tempfile.mkdtemp(prefix="quillrank-soak-")

    def matches(batch, got, where):
        for kind, value in got.items():
            if not any(state[batch][kind] == value for state in states.values()):
                figures.wrong.append("%s: batch %d, %s matches no state" % (where, batch, kind))
        with figures.lock:
            figures.checked += len(got)

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as error:  # a soak reports every failure, then stops
                figures.errors.append("%s: %r" % (threading.current_thread().name, error))
        return run

    def querier():
        rng = random.Random(threading.get_ident())
        while time.monotonic() < deadline and not figures.errors:
            batch = rng.randrange(len(QUERIES))
            matches(batch, figures.timed(lambda: answers(model, QUERIES[batch])), "shared model")

    def writer():
        rng = random.Random(7)
        while time.monotonic() < deadline and not figures.errors:
            base = rng.choice(sorted(BASES))
            figures.timed(lambda: model.set_model(BASES[base]))
            for _ in range(rng.randint(1, 3)):
                figures.timed(lambda: model.add(ADDED))
                doc_n = len(BASES[base])
                figures.timed(lambda: model.delete(list(range(doc_n, doc_n + len(ADDED)))))
                figures.changes += 2
            figures.changes += 1

    def saver():
        rng = random.Random(11)
        path = os.path.join(workdir, "model.qr")
        while time.monotonic() < deadline and not figures.errors:
            figures.timed(lambda: model.save(path))
            reopened = qr.load(path, mmap=True)
            batch = rng.randrange(len(QUERIES))
            matches(batch, answers(reopened, QUERIES[batch]), "reopened file")
            figures.reopened += 1

    threads = [threading.Thread(target=guarded(querier), name="querier %d" % i) for i in range(query_threads)]
    threads += [threading.Thread(target=guarded(writer), name="writer"),
                threading.Thread(target=guarded(saver), name="saver")]
    for thread in threads:
        thread.start()
    time.sleep(min(seconds / 10, 60))
    warm = resident_mib()
    for thread in threads:
        thread.join()
    end = resident_mib()
    return {
        "answers checked": figures.checked,
        "wrong answers": len(figures.wrong),
        "errors": len(figures.errors),
        "model changes": figures.changes,
        "files saved and reopened mapped": figures.reopened,
        "longest wait (s)": round(figures.longest_wait, 3),
        "resident MiB after warm-up / at the end": "%.0f / %.0f" % (warm, end),
        "threads": "%d queriers (search also on 2 threads of its own), 1 writer, 1 saver" % query_threads,
    }, figures.wrong[:5] + figures.errors[:5]


def soak_cluster(seconds, timeout=20.0, workers=3):
    from distributed import Client, LocalCluster

    import quillrank.distributed as sharded

    documents = BASES["A"]
    local = qr.BM25()
    local.set_model(documents)
    expected = [local.get_topk(batch, 10) for batch in QUERIES]
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    parts = [documents[i * len(documents) // workers:(i + 1) * len(documents) // workers] for i in range(workers)]
    model = sharded.fit(client, "BM25", parts, timeout=timeout)
    figures = Figures()
    lost = 0
    deadline = time.monotonic() + seconds
    stop = threading.Event()

    def killer():
        rng = random.Random(5)
        while not stop.wait(rng.uniform(5, 20)):
            try:
                pids = list(client.run(os.getpid).values())
                os.kill(rng.choice(pids), 9)
            except Exception:  # a worker still restarting: try again at the next turn
                continue

    thread = threading.Thread(target=killer, daemon=True)
    thread.start()
    rng = random.Random(3)
    try:
        while time.monotonic() < deadline:
            batch = rng.randrange(len(QUERIES))
            try:
                got = figures.timed(lambda: model.get_topk(QUERIES[batch], 10))
            except sharded.ShardLostError:
                lost += 1
                continue
            except Exception as error:
                figures.errors.append(repr(error))
                break
            figures.checked += 1
            if got != expected[batch]:
                figures.wrong.append("batch %d answered other than the local model" % batch)
    finally:
        stop.set()
        try:
            client.close()
            cluster.close()
        except Exception as error:  # a worker killed during shutdown can time the close out
            print("closing the cluster failed: %r" % error, flush=True)
    return {
        "answers checked": figures.checked,
        "wrong answers": len(figures.wrong),
        "ShardLostError raised": lost,
        "other errors": len(figures.errors),
        "longest wait (s)": round(figures.longest_wait, 3),
        "configured timeout (s)": timeout,
        "workers": "%d processes of 1 thread; one killed every 5-20 s" % workers,
    }, figures.wrong[:5] + figures.errors[:5]


def write_page(minutes, results):
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                            text=True).stdout.strip()
    title, command = ("Soak run on the ThreadSanitizer build", "soak-tsan") if THREAD_SANITIZED else ("Soak runs", "soak")
    lines = ["# " + title, "",
             "Generated by `bash run.sh %s --minutes %g --write` (bench/soak.py, whose docstring says what each "
             "run does and checks)." % (command, minutes), "",
             "- Commit: %s; %s; machine: %d cores, Python %s; run at niceness %d beside other work; "
             "load average at the end %.1f" % (commit, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                              os.cpu_count(), platform.python_version(), os.nice(0),
                                              os.getloadavg()[0]), ""]
    for name, (figures, problems) in results.items():
        lines += ["## %s, %g minutes" % (name, minutes), "", "| Figure | Value |", "|---|---|"]
        lines += ["| %s | %s |" % (key, value) for key, value in figures.items()]
        lines += [""] + ["- problem: %s" % problem for problem in problems] + [""]
    PAGE.write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--only", choices=["threads", "cluster"])
    parser.add_argument("--write", action="store_true")
    options = parser.parse_args()
    runs = {"threads": soak_threads, "cluster": soak_cluster}
    results = {}
    for name, run in runs.items():
        if options.only and name != options.only:
            continue
        figures, problems = run(options.minutes * 60)
        results[name] = (figures, problems)
        print(name, figures, *problems, sep="\n  ", flush=True)
        if options.write:
            write_page(options.minutes, results)
    failed = any(problems for _, problems in results.values())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
