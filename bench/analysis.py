"""Analysis speed: raw English text to stemmed tokens without stopwords,
quillrank.Analyzer against the Python pipeline a user writes (lowercase,
\\w+ words, the same 33 English stopwords, PyStemmer's English stemmer).

The text is WordNet 3.0's synsets (their words and gloss, one document
each), as bench/prepare.py reads them from Debian's wordnet-base. Each
engine runs on one core (the process pinned to it), then quillrank on every
core of the process as well; the figure is the best of --repeat runs, in MB
of UTF-8 text per second. Both outputs are lists of lists of str.

    bash run.sh bench-analysis [--repeat N]
"""
import argparse
import os
import platform
import re
import subprocess

import pages
import prepare

import quillrank as qr

WORD = re.compile(r"\w+")


def texts():
    prepare.ensure_wordnet()
    found = []
    for path in prepare.wordnet_paths():
        with open(path, encoding="utf-8", errors="replace") as lines:
            found += [prepare.parse_synset_line(line.rstrip("\n")) for line in lines
                      if not line.startswith("  ") and line.strip()]
    return found


def python_pipeline():
    import Stemmer
    stemmer = Stemmer.Stemmer("english")
    stopwords = frozenset(qr.Analyzer.default_stopwords("english"))

    def tokenize(documents):
        return [stemmer.stemWords([word for word in WORD.findall(text.lower()) if word not in stopwords])
                for text in documents]
    return tokenize


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    documents = texts()
    megabytes = sum(len(text.encode()) for text in documents) / 1e6
    cores = sorted(os.sched_getaffinity(0))
    analyzer = qr.Analyzer("english")
    pipeline = python_pipeline()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    print(f"commit {commit}, {platform.processor() or platform.machine()}, {len(cores)} cores, "
          f"load {os.getloadavg()[0]:.2f}; {len(documents)} documents, {megabytes:.1f} MB")

    os.sched_setaffinity(0, cores[:1])
    rows = [
        ("quillrank.Analyzer, 1 thread, 1 core",
         pages.best_of(args.repeat, lambda: analyzer.tokenize(documents, threads=1))[0]),
        ("Python pipeline (PyStemmer), 1 core", pages.best_of(args.repeat, lambda: pipeline(documents))[0]),
    ]
    os.sched_setaffinity(0, cores)
    rows.append((f"quillrank.Analyzer, {len(cores)} threads, {len(cores)} cores",
                 pages.best_of(args.repeat, lambda: analyzer.tokenize(documents, threads=len(cores)))[0]))
    for name, seconds in rows:
        print(f"{name:42s} {seconds:7.3f} s  {megabytes / seconds:7.1f} MB/s")
    print("tokens agree with the pipeline on", agreement(analyzer.tokenize(documents[:2000]),
                                                         pipeline(documents[:2000])), "of 2000 documents")


def agreement(ours, theirs):
    return sum(a == b for a, b in zip(ours, theirs))


if __name__ == "__main__":
    main()
