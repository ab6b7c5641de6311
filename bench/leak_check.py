"""Repeated fit / score / save / load cycles of quillrank.BM25, watching RSS.

Usage: python bench/leak_check.py [--cycles 400] [--block 25] [--warmup-blocks 2]
                                  [--threshold-mib 8]

Each cycle fits a new BM25 on a small seeded corpus (with some non-ASCII
tokens, so the UTF-8 conversions are exercised too), calls get_scores and
get_topk, and, where the module has them, get_topk_docs, and save_model into a
temporary file and load_model into a fresh object. The model files hold one
weight per token and document, so save/load use a smaller corpus of their own
to keep a cycle in the milliseconds. After every block of
cycles the RSS is printed, read after gc.collect() and malloc_trim(0) so that
the allocator's cache does not pass for a leak.

Exit status: 0 when RSS after the last block exceeds RSS after the warm-up
blocks by no more than the threshold, 1 when it does, 2 when quillrank cannot
be imported.
"""

import argparse
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402


def make_corpus(docs=2000, vocab=3000, seed=11):
    rng = random.Random(seed)
    words = ["w%d" % i for i in range(vocab)] + ["café", "naïve", "größe", "日本", "ελλάδα"]
    weights = [1.0 / (r + 1) for r in range(len(words))]
    corpus = [rng.choices(words, weights, k=rng.randint(5, 40)) for _ in range(docs)]
    queries = [rng.sample(words[:500] + words[-5:], rng.randint(1, 5)) for _ in range(20)]
    queries.append(["absent-token"])
    queries.append([])
    return corpus, queries


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cycles", type=int, default=400)
    ap.add_argument("--block", type=int, default=25)
    # The heap takes some cycles to reach its working size (pickle buffers,
    # allocator arenas); growth is judged only after that.
    ap.add_argument("--warmup-blocks", type=int, default=4)
    ap.add_argument("--threshold-mib", type=float, default=8.0)
    args = ap.parse_args()

    try:
        import quillrank
    except ImportError as exc:
        print("leak_check: cannot import quillrank: %s" % exc)
        return 2

    corpus, queries = make_corpus()
    docs = [" ".join(d) for d in corpus]
    small, _ = make_corpus(docs=300, vocab=800, seed=12)
    probe = quillrank.BM25()
    exercised = ["BM25()", "set_model", "get_scores", "get_topk"]
    has_docs = hasattr(probe, "get_topk_docs")
    has_save = hasattr(probe, "save_model") and hasattr(probe, "load_model")
    if has_docs:
        exercised.append("get_topk_docs")
    if has_save:
        exercised += ["save_model", "load_model"]
    else:
        print("leak_check: save_model/load_model not available, not exercised")
    del probe
    print("leak_check: %d cycles in blocks of %d, exercising %s"
          % (args.cycles, args.block, ", ".join(exercised)))

    tmpdir = tempfile.mkdtemp(prefix="quillrank-leak-")
    path = os.path.join(tmpdir, "model.pkl")
    blocks = max(1, args.cycles // args.block)
    readings = []
    try:
        for blk in range(blocks):
            for _ in range(args.block):
                m = quillrank.BM25()
                m.set_model(corpus, k=1.5, b=0.75)
                m.get_scores(queries)
                m.get_topk(queries, n=10)
                if has_docs:
                    m.get_topk_docs(queries, docs, n=10)
                del m
                if has_save:
                    m = quillrank.BM25()
                    m.set_model(small, k=1.5, b=0.75)
                    m.save_model(path)
                    m2 = quillrank.BM25()
                    m2.load_model(path)
                    m2.get_topk(queries, n=10)
                    del m, m2
            rss = memstat.settled_rss_bytes()
            readings.append(rss)
            print("  after %4d cycles: RSS %8.1f MiB" % ((blk + 1) * args.block, rss / 2**20),
                  flush=True)
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(tmpdir)

    # The reading that closes the warm-up is the reference.
    warm = max(1, min(args.warmup_blocks, len(readings)))
    growth = readings[-1] - readings[warm - 1]
    limit = args.threshold_mib * 2**20
    verdict = "PASS" if growth <= limit else "FAIL"
    print("leak_check: %s: RSS grew %.2f MiB after the first %d block(s); threshold %.1f MiB"
          % (verdict, growth / 2**20, warm, args.threshold_mib))
    return 0 if growth <= limit else 1


if __name__ == "__main__":
    sys.exit(main())
