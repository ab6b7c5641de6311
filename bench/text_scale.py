"""The scale curve of quillrank.Index: a generated text corpus written to a file, fitted from the file, saved,
mapped and queried.

Usage (normally through `bash run.sh bench-text-scale [options]`):
  python bench/text_scale.py [--documents 1000000,3000000,10000000] [--cores 2] [--queries 1000]

For each size, a corpus of that many documents is written to a file under
bench/data/ (one document a line, made once per size and seed): documents of
about 40 words (Poisson), each word drawn from a vocabulary of 2 million
made-up words with Zipf's law (exponent 1.1), so that the vocabulary keeps
growing with the corpus as a natural one does. In a process of its own,
pinned to --cores cores, quillrank.Index("BM25") with the English analyzer
fits from the file (threads = cores), saves the index, maps it
(Index.load(mmap=True)) and answers --queries top-10 queries of 2 to 4 words
on one thread; the figures are the fit's seconds, the process's peak RSS
over the fit, the file's bytes per posting and the mean time per query.
Prints one line per size; writes bench/results-text-scale.json and the
page bench/TEXT_SCALE.md.
"""
import argparse
import datetime
import json
import os
import pathlib
import resource
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import run_all  # noqa: E402

VOCABULARY = 2_000_000
ZIPF_EXPONENT = 1.1
MEAN_WORDS = 40
SEED = 20270104
RESULTS = os.path.join(HERE, "results-text-scale.json")
LETTERS = np.array(list("bcdfghjklmnpqrstvwxz"))
VOWELS = np.array(list("aeiou"))


def words(count):
    """Made-up words of consonant-vowel syllables, one for each rank."""
    made = []
    for rank in range(count):
        syllables = []
        number = rank + 1
        while number:
            number, digit = divmod(number, 100)
            syllables.append(LETTERS[digit % 20] + VOWELS[digit // 20])
        made.append("".join(syllables) + "n")
    return made


def corpus_path(documents):
    return os.path.join(HERE, "data", f"text-scale-{documents}-{SEED}.txt")


def write_corpus(documents):
    path = corpus_path(documents)
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(SEED)
    vocabulary = np.array(words(VOCABULARY), dtype=object)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        for start in range(0, documents, 100_000):
            count = min(100_000, documents - start)
            lengths = rng.poisson(MEAN_WORDS, count)
            ranks = rng.zipf(ZIPF_EXPONENT, int(lengths.sum()))
            ranks = np.where(ranks > VOCABULARY, rng.integers(1, VOCABULARY + 1, ranks.size), ranks) - 1
            drawn = vocabulary[ranks]
            ends = np.cumsum(lengths)
            out.write("\n".join(" ".join(drawn[end - length:end]) for end, length in zip(ends, lengths)))
            out.write("\n")
    os.replace(path + ".tmp", path)
    return path


def run_child(args):
    import quillrank as qr
    os.sched_setaffinity(0, {int(core) for core in args.pin.split(",")})
    path = corpus_path(args.child)
    cores = len(os.sched_getaffinity(0))
    start = time.perf_counter()
    index = qr.Index("BM25").fit(pathlib.Path(path), threads=cores)
    fit_s = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    saved = path + ".qrm"
    index.save(saved)
    file_bytes = os.path.getsize(saved)
    doc_n = len(index)
    del index
    mapped = qr.Index.load(saved, mmap=True)
    rng = np.random.default_rng(SEED + 1)
    vocabulary = words(20_000)
    queries = [" ".join(vocabulary[rank] for rank in rng.integers(0, len(vocabulary), rng.integers(2, 5)))
               for _ in range(args.queries)]
    mapped.search(queries[:10], k=10, threads=1)
    start = time.perf_counter()
    for query in queries:
        mapped.search(query, k=10, threads=1)
    query_s = (time.perf_counter() - start) / len(queries)
    # Read last: the tables load the whole file.
    postings = int(sum(mapped.model.df.values()))
    os.remove(saved)
    with open(args.out, "w") as f:
        json.dump({"documents": doc_n, "cores": cores, "fit_s": fit_s, "peak_rss_bytes": peak,
                   "file_bytes": file_bytes, "postings": postings, "query_s": query_s,
                   "corpus_bytes": os.path.getsize(path)}, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--documents", default="1000000,3000000,10000000")
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--timeout", type=int, default=3600)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--render", metavar="RESULTS_JSON", help="only write the page from a results file")
    parser.add_argument("--pin", help=argparse.SUPPRESS)
    parser.add_argument("--out", default=RESULTS, help="the JSON file for the figures (the page's when the default)")
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return
    if args.render:
        write_page_from(args.render)
        return
    cores = sorted(os.sched_getaffinity(0))[-args.cores:]
    print(f"commit {pages.git_state()['commit'][:7]}, {pages.machine_info()['cpu_model']}, cores {cores}", flush=True)
    results = []
    for documents in (int(number) for number in args.documents.split(",")):
        write_corpus(documents)
        argv = [os.path.abspath(__file__), "--child", str(documents), "--pin", ",".join(map(str, cores)),
                "--queries", str(args.queries)]
        result, error = run_all.run_child(str(documents), argv, args.timeout, core=None)
        if result is None:
            print(f"{documents:,} documents: failed: {error}", flush=True)
            continue
        results.append(result)
        print(f"{documents:,} documents ({result['corpus_bytes'] / 1e6:.0f} MB of text, "
              f"{result['postings']:,} postings), {result['cores']} cores: fit {result['fit_s']:.1f} s, "
              f"peak RSS {result['peak_rss_bytes'] / 2**30:.2f} GiB, "
              f"{result['file_bytes'] / result['postings']:.2f} file bytes per posting, "
              f"{result['query_s'] * 1e3:.3f} ms per top-10 query on 1 thread (mapped); "
              f"load {result['loadavg_1min_before']:.2f}", flush=True)
    result = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "machine": pages.machine_info(), "git": pages.git_state(), "cores": cores, "results": results}
    pages.save_results(result, args.out, RESULTS, write_page_from)


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    lines = ["# quillrank.Index at scale: a generated text corpus fitted from a file", "",
             "`bash run.sh bench-text-scale` (bench/text_scale.py): documents of about 40 words, each drawn "
             "from 2 million made-up words by Zipf's law, one document a line in a file; "
             "`Index(\"BM25\")` with the English analyzer fits from the file on %d cores, saves, maps the "
             "file and answers 1,000 top-10 queries of 2 to 4 words on one thread." % len(res["cores"]), "",
             pages.run_text(res), "",
             "| documents | text MB | postings | fit s | peak RSS GiB | file bytes per posting "
             "| ms per query (mapped, 1 thread) | 1-minute load before |",
             "|---|---|---|---|---|---|---|---|"]
    for r in res["results"]:
        lines.append("| %s | %.0f | %s | %.1f | %.2f | %.2f | %.3f | %s |" % (
            pages.number(r["documents"]), r["corpus_bytes"] / 1e6, pages.number(r["postings"]), r["fit_s"],
            r["peak_rss_bytes"] / 2**30, r["file_bytes"] / r["postings"], r["query_s"] * 1e3,
            pages.load_text(r["loadavg_1min_before"])))
    lines += ["", "Peak RSS: the fitting process's highest resident set over the fit (the file is read in "
              "blocks, so the text is never held whole). The queries draw their words from the 20,000 "
              "most frequent."]
    pages.write(os.path.join(HERE, "TEXT_SCALE.md"), "bench/text_scale.py", lines)


if __name__ == "__main__":
    main()
