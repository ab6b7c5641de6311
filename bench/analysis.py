"""Analysis speed: raw English text to stemmed tokens without stopwords,
quillrank.Analyzer against the Python pipeline a user writes (lowercase,
\\w+ words, the same 33 English stopwords, PyStemmer's English stemmer).

The text is WordNet 3.0's synsets (their words and gloss, one document
each), as bench/prepare.py reads them from Debian's wordnet-base, or with
--corpus gcide the entries of GCIDE as bench/gcide.py reads them. Each
engine runs on one core (the process pinned to it), then quillrank on every
core of the process as well; the figure is the best of --repeat runs, in MB
of UTF-8 text per second. Both outputs are lists of lists of str. The
analysis alone (bench/analysis_alone.cpp: the same analyzer from C++, its
tokens counted and never made Python objects, as a fit from raw text uses
it) runs on one core too, built here with g++.

    bash run.sh bench-analysis [--repeat N] [--corpus wordnet|gcide]
"""
import argparse
import glob
import os
import platform
import re
import struct
import subprocess
import tempfile

import pages
import prepare

import quillrank as qr

WORD = re.compile(r"\w+")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def texts(corpus="wordnet"):
    if corpus == "gcide":
        import gcide
        gcide.ensure_gcide()
        return gcide.read_texts()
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


def analysis_alone(documents, analyzer, repeat):
    """The fastest of `repeat` passes of bench/analysis_alone.cpp over the documents, in seconds."""
    program = os.path.join(ROOT, "build", "analysis_alone")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    sources = [os.path.join(HERE, "analysis_alone.cpp")]
    sources += sorted(glob.glob(os.path.join(ROOT, "src", "analysis", "*.cpp")))
    # The flags of the extension's Release build.
    subprocess.run(["g++", "-std=c++17", "-O3", "-DNDEBUG", "-flto", "-ffp-contract=off", "-fno-fast-math",
                    "-DUTF8PROC_STATIC", "-I", os.path.join(ROOT, "src"), *sources, "-o", program,
                    "-l:libutf8proc.a", "-l:libstemmer.a", "-lpthread"], check=True)
    with tempfile.TemporaryDirectory() as directory:
        texts_file = os.path.join(directory, "texts")
        with open(texts_file, "wb") as f:
            for text in documents:
                encoded = text.encode()
                f.write(struct.pack("<Q", len(encoded)) + encoded)
        stopwords_file = os.path.join(directory, "stopwords")
        with open(stopwords_file, "w", encoding="utf-8") as f:
            f.write("".join(word + "\n" for word in analyzer.stopwords))
        output = subprocess.run([program, texts_file, stopwords_file, str(repeat)], capture_output=True, text=True,
                                check=True).stdout.split()
    expected = sum(map(len, analyzer.tokenize(documents)))
    if int(output[1]) != expected:
        raise SystemExit(f"analysis_alone made {output[1]} tokens where tokenize makes {expected}")
    return float(output[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--corpus", choices=["wordnet", "gcide"], default="wordnet")
    args = parser.parse_args()
    documents = texts(args.corpus)
    megabytes = sum(len(text.encode()) for text in documents) / 1e6
    cores = sorted(os.sched_getaffinity(0))
    analyzer = qr.Analyzer("english")
    pipeline = python_pipeline()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    print(f"commit {commit}, {platform.processor() or platform.machine()}, {len(cores)} cores, "
          f"load {os.getloadavg()[0]:.2f}; {args.corpus}, {len(documents)} documents, {megabytes:.1f} MB")

    os.sched_setaffinity(0, cores[:1])
    rows = [
        ("analysis alone (C++, no Python objects), 1 core", analysis_alone(documents, analyzer, args.repeat)),
        ("quillrank.Analyzer, 1 thread, 1 core",
         pages.best_of(args.repeat, lambda: analyzer.tokenize(documents, threads=1))[0]),
        ("Python pipeline (PyStemmer), 1 core", pages.best_of(args.repeat, lambda: pipeline(documents))[0]),
    ]
    os.sched_setaffinity(0, cores)
    rows.append((f"quillrank.Analyzer, {len(cores)} threads, {len(cores)} cores",
                 pages.best_of(args.repeat, lambda: analyzer.tokenize(documents, threads=len(cores)))[0]))
    for name, seconds in rows:
        print(f"{name:48s} {seconds:7.3f} s  {megabytes / seconds:7.1f} MB/s")
    print(f"load {os.getloadavg()[0]:.2f} at the end")
    print("tokens agree with the pipeline on", agreement(analyzer.tokenize(documents[:2000]),
                                                         pipeline(documents[:2000])), "of 2000 documents")


def agreement(ours, theirs):
    return sum(a == b for a, b in zip(ours, theirs))


if __name__ == "__main__":
    main()
