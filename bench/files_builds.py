"""Save, full load, pickle dumps and loads of the BM25 models of
bench/files.py, for comparing two builds of quillrank in the same window:
run it alternately with each build first on PYTHONPATH (for instance a copy
of an installed quillrank package made before a change).

Usage: PYTHONPATH=DIR python bench/files_builds.py [--repeat 5] [--workdir DIR]

Prints, per corpus, ms per million postings (best of --repeat) and the
one-minute load average.
"""

import argparse
import os
import pickle
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402


def main():
    import quillrank as qr
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--workdir", default=None, help="where the files go (default: a temporary directory)")
    args = ap.parse_args()
    prepare.ensure_wordnet()
    corpora = {
        "WordNet": prepare.read_corpus(),
        "synthetic 100k": scale.generate(100_000, vocab=200_000, exponent=1.1, min_len=10, max_len=30, queries=100,
                                         seed=7)[0],
    }
    with tempfile.TemporaryDirectory(dir=args.workdir) as workdir:
        for label, corpus in corpora.items():
            model = qr.BM25()
            model.set_model(corpus, 1.5, 0.75)
            million = sum(len(set(document)) for document in corpus) / 1e6
            path = os.path.join(workdir, "model.qrm")
            save, _ = pages.best_of(args.repeat, lambda: model.save(path))
            load, _ = pages.best_of(args.repeat, lambda: qr.load(path))
            data = pickle.dumps(model)
            dumps, _ = pages.best_of(args.repeat, lambda: pickle.dumps(model))
            loads, _ = pages.best_of(args.repeat, lambda: pickle.loads(data))
            print("%s (%s): save %.1f, full load %.1f, pickle dumps %.1f / loads %.1f ms/M postings; load average %.2f"
                  % (label, os.path.dirname(qr.__file__), 1000 * save / million, 1000 * load / million,
                     1000 * dumps / million, 1000 * loads / million, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()
