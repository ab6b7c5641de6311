"""Fit time of BM25 against the peers, engines one after the other in one process.

Usage: python bench/fit.py [--repeat 5] [--peer-repeat 3] [--synthetic-docs 200000]
                           [--no-peers-on-synthetic] [--quillrank-only]

Corpora: the WordNet glosses of bench/prepare.py and a synthetic Zipf corpus of
bench/scale.py's generator (vocabulary 200,000, document lengths uniform in
[10, 180], about 95 tokens a document: 19 M tokens at 200,000 documents).
Each engine fits through bench/engine.py's engine class (k1 1.5, b 0.75); the
figure is the best wall-clock time of the repetitions. quillrank runs before
and after the peers, so that a change of load during the run shows. The load
average is printed with the figures: on a shared machine they are indicative.
"""

import argparse
import gc
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def best_fit(eng, corpus, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        model = eng.fit(corpus)
        times.append(time.perf_counter() - start)
        del model
    return min(times), times


def measure(label, corpus, engines, repeat, peer_repeat):
    tokens = sum(map(len, corpus))
    print("\n%s: %d documents, %d tokens (load average %s)" % (label, len(corpus), tokens, load_average()))
    quill = engine.QuillRank()
    first, first_times = best_fit(quill, corpus, repeat)
    print("  quillrank first round: %s" % ", ".join("%.3f" % t for t in first_times), flush=True)
    figures = {}
    for name in engines:
        best, times = best_fit(engine.ENGINES[name](), corpus, peer_repeat)
        figures[name] = best
        print("  %s: %s (load average %s)" % (name, ", ".join("%.3f" % t for t in times), load_average()),
              flush=True)
    second, second_times = best_fit(quill, corpus, repeat)
    print("  quillrank second round: %s" % ", ".join("%.3f" % t for t in second_times))
    ours = min(first, second)
    print("  | engine | best fit s | its time / quillrank's |")
    print("  |---|---|---|")
    print("  | quillrank | %.3f | 1 |" % ours)
    for name, best in figures.items():
        print("  | %s | %.3f | %.2f |" % (name, best, best / ours))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=5, help="quillrank fits per round")
    ap.add_argument("--peer-repeat", type=int, default=3, help="fits per peer")
    ap.add_argument("--synthetic-docs", type=int, default=200_000)
    ap.add_argument("--no-peers-on-synthetic", action="store_true")
    ap.add_argument("--quillrank-only", action="store_true", help="leave both peers out")
    args = ap.parse_args()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=HERE).stdout.strip()
    print("commit %s, %s, %d cores, Python %s" % (commit, platform.processor() or platform.machine(),
                                                  len(os.sched_getaffinity(0)), platform.python_version()))
    prepare.ensure_wordnet()
    peers = [] if args.quillrank_only else ["rank_bm25", "bm25s"]
    measure("WordNet", prepare.read_corpus(), peers, args.repeat, args.peer_repeat)
    synthetic, _, _ = scale.generate(args.synthetic_docs, vocab=200_000, exponent=1.1, min_len=10, max_len=180,
                                     queries=0, seed=7)
    measure("synthetic", synthetic, [] if args.no_peers_on_synthetic else peers, args.repeat, args.peer_repeat)
    print("\nload average at the end: %s" % load_average())


if __name__ == "__main__":
    main()
