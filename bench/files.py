"""Model files and pickling, side by side with bm25s: bytes per posting in
memory and on disk, fit, save, full load and first query after a load.

Usage: python bench/files.py [--synthetic-docs 200000] [--repeat 3] [--quillrank-only]
                             [--all-cores] [--out FILE.json]

Corpora: the WordNet glosses of bench/prepare.py and a synthetic corpus of
Zipf-distributed tokens (bench/scale.py's generator). Figures are the best
of --repeat runs. Memory is the growth of the process's resident set while
the fitted (or the loaded) model is alive (bench/memstat.py trims the allocator first),
divided by the number of postings (distinct (term, document) pairs). The
run is pinned to one core (bm25s runs on one thread) unless --all-cores.
Writes bench/results-files.json and, from it, the page bench/FILES.md.
"""

import argparse
import datetime
import json
import os
import pickle
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402
import pages  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402


def postings_of(corpus):
    return sum(len(set(doc)) for doc in corpus)


def directory_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def measure_quillrank(corpus, queries, repeat, workdir):
    import quillrank as qr
    before = memstat.settled_rss_bytes()
    fit_s, model = pages.best_of(repeat, lambda: _fit(qr, corpus))
    retained = memstat.settled_rss_bytes() - before
    path = os.path.join(workdir, "model.qrm")
    save_s, _ = pages.best_of(repeat, lambda: model.save(path))
    load_s, _ = pages.best_of(repeat, lambda: qr.load(path))
    before = memstat.settled_rss_bytes()
    loaded = qr.load(path)
    loaded_retained = memstat.settled_rss_bytes() - before
    dumps_s, data = pages.best_of(repeat, lambda: pickle.dumps(model))
    loads_s, _ = pages.best_of(repeat, lambda: pickle.loads(data))
    first_s, _ = pages.best_of(1, lambda: loaded.get_topk(queries[:1], 10))
    warm_s, _ = pages.best_of(repeat, lambda: loaded.get_topk(queries[:1], 10))
    # Each mapped model is opened anew, so that its first query meets
    # columns that nothing has checked yet.
    mmap_s, mapped = pages.best_of(repeat, lambda: qr.load(path, mmap=True))
    mapped_first_s, _ = pages.best_of(1, lambda: mapped.get_topk(queries[:1], 10))
    mapped_warm_s, _ = pages.best_of(repeat, lambda: mapped.get_topk(queries[:1], 10))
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
    fit_s, model = pages.best_of(repeat, lambda: _index(bm25s, corpus))
    retained = memstat.settled_rss_bytes() - before
    path = os.path.join(workdir, "bm25s")
    save_s, _ = pages.best_of(repeat, lambda: model.save(path))
    load_s, _ = pages.best_of(repeat, lambda: bm25s.BM25.load(path, mmap=False))
    mmap_s, mapped = pages.best_of(repeat, lambda: bm25s.BM25.load(path, mmap=True))
    first_s, _ = pages.best_of(1, lambda: mapped.retrieve(queries[:1], k=10, show_progress=False))
    warm_s, _ = pages.best_of(repeat, lambda: mapped.retrieve(queries[:1], k=10, show_progress=False))
    return {"fit": fit_s, "retained": retained, "disk": directory_bytes(path), "save": save_s,
            "load": load_s, "mmap open": mmap_s, "first query after mmap": first_s, "warm mapped query": warm_s}


def _index(bm25s, corpus):
    model = bm25s.BM25(k1=1.5, b=0.75)
    model.index(corpus, show_progress=False)
    return model


def report(label, corpus, figures):
    print("\n%s: %d documents, %d postings, %d tokens"
          % (label, corpus["documents"], corpus["postings"], corpus["tokens"]))
    for engine, f in figures.items():
        print("  %-9s " % engine + "; ".join("%s %s" % (name, value) for name, value in f.items()))


# The page's rows: (label, figure, unit, scale to the unit). Sizes and
# save or load times are per posting, so that the two corpora compare.
ROWS = [
    ("memory after fit", "retained", "B/posting", "posting"),
    ("memory after a full load", "loaded retained", "B/posting", "posting"),
    ("disk", "disk", "B/posting", "posting"),
    ("fit", "fit", "s", 1),
    ("save", "save", "ms/M postings", "million"),
    ("full load, every check", "load", "ms/M postings", "million"),
    ("pickle dumps", "dumps", "ms/M postings", "million"),
    ("pickle loads", "loads", "ms/M postings", "million"),
    ("mmap open", "mmap open", "ms", 1000),
    ("first query after a full load", "first query", "ms", 1000),
    ("warm query", "warm query", "ms", 1000),
    ("first query after an mmap open", "first query after mmap", "ms", 1000),
    ("warm mapped query", "warm mapped query", "ms", 1000),
]


def in_unit(value, scale, corpus):
    if scale == "posting":
        return value / corpus["postings"]
    if scale == "million":
        return 1000 * value / (corpus["postings"] / 1e6)
    return value * scale


DEFAULT_SYNTHETIC_DOCS = 200_000


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    s = res["settings"]
    lines = ["# Model files and pickling: quillrank and bm25s", "",
             "`bash run.sh bench-files` (bench/files.py) fits BM25 (k1 1.5, b 0.75) on the WordNet "
             "glosses of bench/prepare.py and a synthetic Zipf corpus (bench/scale.py's generator, "
             "seed 7), then measures memory and disk per posting, fit, save, full load, pickling, "
             "`mmap` open and the first query after a load or an open. Times are the best of "
             "%d; memory is the growth of the settled resident set while the model is alive "
             "(bench/memstat.py)." % s["repeat"], ""]
    lines += provenance(res) + [""]
    for label, corpus in res["corpora"].items():
        lines += ["## %s: %d documents, %d postings, %d tokens"
                  % (label, corpus["documents"], corpus["postings"], corpus["tokens"]), ""]
        engines = corpus["engines"]
        lines += ["| figure | unit | " + " | ".join(engines) + " |",
                  "|---|---|" + "---|" * len(engines)]
        for row, key, unit, scale in ROWS:
            cells = [pages.number(in_unit(f[key], scale, corpus)) if key in f else "" for f in engines.values()]
            if any(cells):
                lines.append("| %s | %s | %s |" % (row, unit, " | ".join(cells)))
        lines.append("")
    lines += plots(res)
    pages.write(os.path.join(HERE, "FILES.md"), os.path.relpath(json_path, HERE) + " (bench/files.py)", lines)


def provenance(res):
    threads = "; ".join("%s: %s" % (engine, text) for engine, text in res["threads"].items())
    return [pages.run_text(res) + "  ",
            "1-minute load average %s at the start, %s at the end.  "
            % (pages.load_text(res["load_at_start"]), pages.load_text(res["load_at_end"])),
            ("The whole run was pinned to CPU %d. " % res["pinned_core"] if res["pinned_core"] is not None
             else "The run was not pinned: quillrank fitted on every core. ")
            + "Threads: %s." % threads
            + pages.smaller_run_text("--synthetic-docs", res["settings"]["synthetic_docs"], DEFAULT_SYNTHETIC_DOCS)]


def plots(res):
    bars = {"memory": [], "disk": [], "save": [], "load": []}
    for label, corpus in res["corpora"].items():
        for engine, f in corpus["engines"].items():
            name = "%s, %s" % (engine, label)
            bars["memory"].append((name, in_unit(f["retained"], "posting", corpus)))
            bars["disk"].append((name, in_unit(f["disk"], "posting", corpus)))
            bars["save"].append((name, in_unit(f["save"], "million", corpus)))
            bars["load"].append((name, in_unit(f["load"], "million", corpus)))
    return [pages.bar_chart("files-memory", "Memory after a fit", "bytes per posting", bars["memory"]), "",
            pages.bar_chart("files-disk", "Model file on disk", "bytes per posting", bars["disk"]), "",
            pages.bar_chart("files-save", "Save", "ms per million postings", bars["save"]), "",
            pages.bar_chart("files-load", "Full load", "ms per million postings", bars["load"])]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--synthetic-docs", type=int, default=DEFAULT_SYNTHETIC_DOCS)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quillrank-only", action="store_true", help="leave bm25s out (a shorter run)")
    ap.add_argument("--all-cores", action="store_true",
                    help="do not pin the run to one core (bm25s runs on one thread whatever this says)")
    ap.add_argument("--out", default=os.path.join(HERE, "results-files.json"),
                    help="where the figures go; the page bench/FILES.md is written from the default file only")
    args = ap.parse_args()
    core = None if args.all_cores else pages.pin_to_one_core()
    res = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": pages.machine_info(), "git": pages.git_state(), "load_at_start": os.getloadavg()[0],
           "pinned_core": core, "settings": vars(args),
           "threads": {"quillrank": "fit on %d thread(s), queries on 1" % len(os.sched_getaffinity(0)),
                       "bm25s": "1 (numpy and scipy on the calling thread)"},
           "corpora": {}}
    print("commit %s, %s, load average %.2f" % (res["git"]["commit"], res["machine"]["cpu_model"],
                                                res["load_at_start"]))
    prepare.ensure_wordnet()
    wordnet = prepare.read_corpus()
    synthetic, synthetic_queries, _ = scale.generate(args.synthetic_docs, vocab=200_000, exponent=1.1,
                                                     min_len=10, max_len=30, queries=100, seed=7)
    corpora = {"WordNet": (wordnet, prepare.sample_queries(wordnet)),
               "synthetic %d" % args.synthetic_docs: (synthetic, synthetic_queries)}
    for label, (corpus, queries) in corpora.items():
        with tempfile.TemporaryDirectory() as workdir:
            figures = {"quillrank": measure_quillrank(corpus, queries, args.repeat, workdir)}
            if not args.quillrank_only:
                figures["bm25s"] = measure_bm25s(corpus, queries, args.repeat, workdir)
        measured = {"documents": len(corpus), "postings": postings_of(corpus),
                    "tokens": sum(map(len, corpus)), "engines": figures}
        res["corpora"][label] = measured
        report(label, measured, figures)
    res["load_at_end"] = os.getloadavg()[0]
    pages.save_results(res, args.out, os.path.join(HERE, "results-files.json"), write_page_from)


if __name__ == "__main__":
    main()
