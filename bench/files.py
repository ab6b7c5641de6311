"""Model files and pickling, side by side with bm25s: bytes per posting in
memory and on disk, fit, save, full load and first query after a load.

Usage: python bench/files.py [--synthetic-docs 200000] [--repeat 3] [--quillrank-only]

Corpora: the WordNet glosses of bench/prepare.py and a synthetic corpus of
Zipf-distributed tokens (bench/scale.py's generator). Figures are the best
of --repeat runs. Memory is the growth of the process's resident set while
the fitted (or the loaded) model is alive (bench/memstat.py trims the allocator first),
divided by the number of postings (distinct (term, document) pairs). The
load average is printed with the figures: the machine may be shared.
"""

import argparse
import os
import pickle
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402


def best_of(repeat, action):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
    return best, result


def postings_of(corpus):
    return sum(len(set(doc)) for doc in corpus)


def directory_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def measure_quillrank(corpus, queries, repeat, workdir):
    import quillrank as qr
    before = memstat.settled_rss_bytes()
    fit_s, model = best_of(repeat, lambda: _fit(qr, corpus))
    retained = memstat.settled_rss_bytes() - before
    path = os.path.join(workdir, "model.qrm")
    save_s, _ = best_of(repeat, lambda: model.save(path))
    load_s, _ = best_of(repeat, lambda: qr.load(path))
    before = memstat.settled_rss_bytes()
    loaded = qr.load(path)
    loaded_retained = memstat.settled_rss_bytes() - before
    dumps_s, data = best_of(repeat, lambda: pickle.dumps(model))
    loads_s, _ = best_of(repeat, lambda: pickle.loads(data))
    first_s, _ = best_of(1, lambda: loaded.get_topk(queries[:1], 10))
    warm_s, _ = best_of(repeat, lambda: loaded.get_topk(queries[:1], 10))
    # Each mapped model is opened anew, so that its first query meets
    # columns that nothing has checked yet.
    mmap_s, mapped = best_of(repeat, lambda: qr.load(path, mmap=True))
    mapped_first_s, _ = best_of(1, lambda: mapped.get_topk(queries[:1], 10))
    mapped_warm_s, _ = best_of(repeat, lambda: mapped.get_topk(queries[:1], 10))
    return {"fit": fit_s, "retained": retained, "loaded retained": loaded_retained, "disk": os.path.getsize(path), "save": save_s,
            "load": load_s, "dumps": dumps_s, "loads": loads_s, "first query": first_s, "warm query": warm_s,
            "mmap open": mmap_s, "first query after mmap": mapped_first_s, "warm mapped query": mapped_warm_s}


def _fit(qr, corpus):
    model = qr.BM25()
    model.set_model(corpus, 1.5, 0.75)
    return model


def measure_bm25s(corpus, queries, repeat, workdir):
    import bm25s
    before = memstat.settled_rss_bytes()
    fit_s, model = best_of(repeat, lambda: _index(bm25s, corpus))
    retained = memstat.settled_rss_bytes() - before
    path = os.path.join(workdir, "bm25s")
    save_s, _ = best_of(repeat, lambda: model.save(path))
    load_s, _ = best_of(repeat, lambda: bm25s.BM25.load(path, mmap=False))
    mmap_s, mapped = best_of(repeat, lambda: bm25s.BM25.load(path, mmap=True))
    first_s, _ = best_of(1, lambda: mapped.retrieve(queries[:1], k=10, show_progress=False))
    warm_s, _ = best_of(repeat, lambda: mapped.retrieve(queries[:1], k=10, show_progress=False))
    return {"fit": fit_s, "retained": retained, "disk": directory_bytes(path), "save": save_s,
            "load": load_s, "mmap open": mmap_s, "first query": first_s, "warm query": warm_s}


def _index(bm25s, corpus):
    model = bm25s.BM25(k1=1.5, b=0.75)
    model.index(corpus, show_progress=False)
    return model


def report(label, corpus, figures):
    postings = postings_of(corpus)
    million = postings / 1e6
    print("\n%s: %d documents, %d postings, %d tokens" % (label, len(corpus), postings, sum(map(len, corpus))))
    for engine, f in figures.items():
        line = ["%-9s" % engine,
                "memory %.1f B/posting" % (f["retained"] / postings)]
        if "loaded retained" in f:
            line.append("memory after load %.1f B/posting" % (f["loaded retained"] / postings))
        line += ["disk %.2f B/posting" % (f["disk"] / postings),
                 "fit %.3f s" % f["fit"],
                 "save %.1f ms/M postings" % (1000 * f["save"] / million),
                 "full load %.1f ms/M postings" % (1000 * f["load"] / million)]
        if "mmap open" in f:
            line.append("mmap open %.1f ms" % (1000 * f["mmap open"]))
        if "dumps" in f:
            line.append("pickle dumps %.1f / loads %.1f ms/M postings" % (
                1000 * f["dumps"] / million, 1000 * f["loads"] / million))
        line.append("first query after load %.2f ms (warm %.2f ms)" % (
            1000 * f["first query"], 1000 * f["warm query"]))
        if "first query after mmap" in f:
            line.append("first query after mmap open %.2f ms (warm %.2f ms)" % (
                1000 * f["first query after mmap"], 1000 * f["warm mapped query"]))
        print("  " + "; ".join(line))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--synthetic-docs", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quillrank-only", action="store_true", help="leave bm25s out (a shorter run)")
    args = ap.parse_args()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=HERE).stdout.strip()
    print("commit %s, %s, %d cores, Python %s, load average %s" % (
        commit, platform.processor() or platform.machine(), os.cpu_count(), platform.python_version(),
        " ".join("%.2f" % x for x in os.getloadavg())))
    prepare.ensure_wordnet()
    wordnet = prepare.read_corpus()
    synthetic, synthetic_queries, _ = scale.generate(args.synthetic_docs, vocab=200_000, exponent=1.1,
                                                     min_len=10, max_len=30, queries=100, seed=7)
    corpora = {"WordNet": (wordnet, prepare.sample_queries(wordnet)),
               "synthetic": (synthetic, synthetic_queries)}
    for label, (corpus, queries) in corpora.items():
        with tempfile.TemporaryDirectory() as workdir:
            figures = {"quillrank": measure_quillrank(corpus, queries, args.repeat, workdir)}
            if not args.quillrank_only:
                figures["bm25s"] = measure_bm25s(corpus, queries, args.repeat, workdir)
        report(label, corpus, figures)
    print("\nload average at the end: %s" % " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
