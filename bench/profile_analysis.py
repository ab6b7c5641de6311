"""Instructions per byte of text analysis, counted by valgrind's callgrind.

Usage: python bench/profile_analysis.py [--corpus wordnet|gcide|scripts] [--megabytes M]

Runs Analyzer("english").tokenize(texts, threads=1) on about M MB of the
corpus (every n-th document, so the sample spreads over the whole of it)
under callgrind, collecting only inside tokenize, and prints instructions
per byte of UTF-8 text for the whole call and for its parts: reading the
str objects, the analysis itself (the C++ sessions, their tokens as C++
strings included; the stemmer's and utf8proc's shares of it) and the rest
of the call: reading the str objects and making the Python lists and str
of the result. The build must keep its symbols:
    pip install -C cmake.define.CMAKE_STRIP=/bin/true -C build-dir=build/profile .
into a venv of its own (pybind11 strips a Release build otherwise).
Instruction counts do not depend on the machine's load, so two builds
compare on a shared machine where seconds would not.
"""
import argparse
import os
import pickle
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Inclusive counts of these functions, by callgrind_annotate's names.
PARTS = [
    ("whole tokenize call", r"\(anonymous namespace\)::tokenize\("),
    ("analysis (C++ sessions)", r"quillrank::AnalysisSession::analyze\("),
    ("  of which the stemmer", r"\bsb_stemmer_stem\b"),
    ("  of which utf8proc", r"\butf8proc_(decompose|normalize_utf32|iterate)\b"),
    ("the result's Python str", r"\bPyUnicode_DecodeUTF8\b"),
]


# Text in other scripts: words of the shipped stopword lists, one in ten
# capitalised, sixty to a document.
SCRIPTS = ["russian", "greek", "arabic", "hindi"]


def text_in_other_scripts(megabytes):
    import random
    import quillrank as qr
    words = {language: qr.Analyzer.default_stopwords(language) for language in SCRIPTS}
    draw = random.Random(5)
    documents = []
    size = 0
    while size < megabytes * 1e6:
        chosen = words[SCRIPTS[len(documents) % len(SCRIPTS)]]
        documents.append(" ".join(word.capitalize() if draw.random() < 0.1 else word
                                  for word in draw.choices(chosen, k=60)))
        size += len(documents[-1].encode())
    return documents


def sample(corpus, megabytes):
    if corpus == "scripts":
        return text_in_other_scripts(megabytes)
    if corpus == "wordnet":
        import analysis
        documents = analysis.texts()
    else:
        import gcide
        documents = gcide.read_texts()
    total = sum(len(text.encode()) for text in documents)
    step = max(1, round(total / (megabytes * 1e6)))
    return documents[::step]


def child(sample_file):
    import quillrank as qr
    with open(sample_file, "rb") as f:
        documents = pickle.load(f)
    analyzer = qr.Analyzer("english")
    analyzer.tokenize(documents[:10], threads=1)  # the first call's imports and tables aside
    analyzer.tokenize(documents, threads=1)


def inclusive_counts(out_file):
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                               capture_output=True, text=True, check=True).stdout
    # A function may show twice, with and without its source file: each
    # counts once, by its name.
    functions = {}
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+) \([\d. %]+\)\s+(.*)$", line)
        if match:
            name = re.split(r"(?<!:):(?!:)", match.group(2), maxsplit=1)[-1].split(" [")[0]
            functions[name] = max(functions.get(name, 0), int(match.group(1).replace(",", "")))
    return {part: sum(count for name, count in functions.items() if re.search(pattern, name))
            for part, pattern in PARTS}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--corpus", choices=["wordnet", "gcide", "scripts"], default="wordnet")
    parser.add_argument("--megabytes", type=float, default=3.0)
    parser.add_argument("--keep", metavar="FILE", help="keep callgrind's output in FILE")
    parser.add_argument("--child", metavar="SAMPLE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    documents = sample(args.corpus, args.megabytes)
    text_bytes = sum(len(text.encode()) for text in documents)
    with tempfile.TemporaryDirectory() as directory:
        # The sample is read under valgrind from a file of its own: building
        # it there would cost minutes.
        sample_file = os.path.join(directory, "sample.pkl")
        with open(sample_file, "wb") as f:
            pickle.dump(documents, f)
        out_file = args.keep or os.path.join(directory, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                        "--toggle-collect=*tokenize*", sys.executable, os.path.abspath(__file__),
                        "--child", sample_file], capture_output=True, check=True)
        counts = inclusive_counts(out_file)
    counts["outside the analysis"] = counts.get("whole tokenize call", 0) - counts.get("analysis (C++ sessions)", 0)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=HERE).stdout.strip()
    print(f"commit {commit}; {args.corpus}, {text_bytes / 1e6:.2f} MB of UTF-8 text, one thread")
    for name in [name for name, _ in PARTS] + ["outside the analysis"]:
        count = counts.get(name, 0)
        print(f"{name:28s} {count:15,d} instructions  {count / text_bytes:7.1f} per byte")


if __name__ == "__main__":
    main()
