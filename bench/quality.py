"""Ranking quality on the Cranfield collection: nDCG@10 and Recall@100 of every
quillrank class beside rank_bm25 and bm25s, all ranking the same tokens.

Usage (normally through `bash run.sh bench-quality [options]`):
  python bench/quality.py [--data DIR] [--out FILE.json] [--markdown FILE.md]

Writes the JSON, its page (bench/QUALITY.md) and the table of measured
quality in the guide (docs/models.md, between its markers).

DIR holds cran.all.1400.xml, cran.qry.xml and cranqrel.trec.txt; it defaults
to ../shared/data/cranfield beside the repository and is only read, never
copied. Where it is absent the script says so and exits 0, writing nothing.

Tokens, the same for every engine and for documents and queries alike: the
text lowercased, its \\w+ words, without Lucene's classic English stopwords,
stemmed by PyStemmer's Porter stemmer. A document is its <title> followed by
its <text>; the text repeats the title, so title words count twice wherever
counts are read. BM25F reads the <title> and the <text> as its two fields.

Ranking: every engine's full score vector per query, documents by descending
score, equal scores in document order, NaN last. Engines leave the order among
equal scores free; fixing it here keeps that freedom from moving the figures.

Measures, averaged over the 225 queries (each has judged relevant documents):
  nDCG@10     gain = the judged relevance (1, once 3), discount log2(rank + 1),
              divided by the DCG of the ideal order of that query's judgements;
              also with gain 1 for every relevant document (binary), which
              differs by the one judgement of 3 only;
  Recall@100  relevant documents among the first 100 over all relevant ones.
The judgements number the queries 1..225 in the order of cran.qry.xml, not by
their <num>: the i-th query of the file is query i of the judgements.
"""

import argparse
import datetime
import json
import math
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import pages  # noqa: E402  the machine and commit, as the other benchmarks record them

DEFAULT_DATA = os.path.join(ROOT, "..", "shared", "data", "cranfield")
FILES = ("cran.all.1400.xml", "cran.qry.xml", "cranqrel.trec.txt")
CUTOFF_NDCG = 10
CUTOFF_RECALL = 100

# Lucene's classic English stopword list (33 words).
STOPWORDS = frozenset("""
a an and are as at be but by for if in into is it no not of on or such that the
their then there these they this to was will with
""".split())
WORD = re.compile(r"\w+")


# -------------------------------------------------------------------- runs

def quillrank(model, weighting="presence", idf="default", **params):
    """One quillrank run: `weighting` ("presence" or "counts") and `idf`
    ("default", "lucene" or "robertson") are the model's settings of the
    same names (`idf` is `idf_formula`)."""
    return {"engine": "quillrank", "model": model, "params": params,
            "weighting": weighting, "idf": idf}


def peer(engine, model, idf, **params):
    """A run of a peer, which weighs counts; `idf` names its IDF."""
    return {"engine": engine, "model": model, "params": params, "weighting": "counts", "idf": idf}


# Every class with its parameters of the table, in both weightings.
CLASS_PARAMS = [
    ("TFIDF", {}),
    ("BM25", {"k": 1.2, "b": 0.75}),
    ("BM25", {"k": 0.9, "b": 0.4}),
    ("BM11", {"k": 1.2}),
    ("BM15", {"k": 1.2}),
    ("BM25L", {"k": 1.2, "b": 0.75, "delta": 1.0}),
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 1.0}),
    ("BM25T", {"k": 1.2, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    ("BM25F", {"k": 1.2, "b": [0.75, 0.75], "w": [2.0, 1.0]}),
]

# One entry a run: a configuration to measure is one more line here.
RUNS = [
    *(quillrank(model, weighting, **params) for weighting in ("presence", "counts")
      for model, params in CLASS_PARAMS),
    *(quillrank(model, "counts", idf, **params) for idf in ("lucene", "robertson")
      for model, params in CLASS_PARAMS if model in ("BM25", "BM25F")),
    peer("rank_bm25", "BM25Okapi", "okapi, floored", k1=1.2, b=0.75),
    peer("bm25s", "lucene", "lucene", k1=1.2, b=0.75),
    peer("bm25s", "lucene", "lucene", k1=0.9, b=0.4),
]


def label(run):
    params = " ".join(f"{name}={value}" for name, value in run["params"].items())
    return f"{run['engine']} {run['model']} {params}".rstrip() + f" ({run['weighting']}, {run['idf']} IDF)"


# ----------------------------------------------------------------- engines

def quillrank_scores(run, collection):
    import quillrank
    model = getattr(quillrank, run["model"])()
    model.weighting = run["weighting"]
    model.idf_formula = run["idf"]
    corpus = ([collection["titles"], collection["texts"]] if run["model"] == "BM25F"
              else collection["documents"])
    model.set_model(corpus, **run["params"])
    return model.score(collection["queries"])


def rank_bm25_scores(run, collection):
    import rank_bm25
    model = getattr(rank_bm25, run["model"])(collection["documents"], **run["params"])
    return np.array([model.get_scores(query) for query in collection["queries"]])


def bm25s_scores(run, collection):
    import bm25s
    model = bm25s.BM25(method=run["model"], **run["params"])
    model.index(collection["documents"], show_progress=False)
    return np.array([model.get_scores(query) for query in collection["queries"]])


SCORERS = {"quillrank": quillrank_scores, "rank_bm25": rank_bm25_scores, "bm25s": bm25s_scores}


# -------------------------------------------------------------- collection

def tokenizer():
    import Stemmer
    stemmer = Stemmer.Stemmer("porter")

    def tokens(text):
        return stemmer.stemWords([w for w in WORD.findall(text.lower()) if w not in STOPWORDS])
    return tokens


def read_xml(path):
    """The elements of a file that may lack a single root element."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^<\?xml[^>]*\?>", "", text.lstrip())
    return ElementTree.fromstring(f"<root>{text}</root>")


def field(element, name):
    return element.findtext(name) or ""


def read_collection(folder):
    tokens = tokenizer()
    docs = read_xml(os.path.join(folder, "cran.all.1400.xml")).iter("doc")
    docs = sorted(docs, key=lambda doc: int(field(doc, "docno")))
    docnos = [int(field(doc, "docno")) for doc in docs]
    # Query i of the judgements is the i-th query of the file, whatever its <num>.
    queries = [field(top, "title") for top in read_xml(os.path.join(folder, "cran.qry.xml")).iter("top")]
    judgements = {}
    with open(os.path.join(folder, "cranqrel.trec.txt")) as f:
        for line in f:
            if line.strip():
                query, _, docno, relevance = line.split()
                if int(relevance) > 0:
                    judgements.setdefault(int(query) - 1, {})[int(docno)] = int(relevance)
    titles = [tokens(field(doc, "title")) for doc in docs]
    texts = [tokens(field(doc, "text")) for doc in docs]
    return {
        "docnos": docnos,
        "titles": titles,
        "texts": texts,
        "documents": [title + text for title, text in zip(titles, texts)],
        "queries": [tokens(query) for query in queries],
        # by document index, per query in file order
        "gains": [{docnos.index(d): g for d, g in judgements.get(q, {}).items()} for q in range(len(queries))],
    }


# ----------------------------------------------------------------- metrics

def ranking(scores):
    """Document indices by descending score, ties in document order, NaN last."""
    return np.argsort(-scores, kind="stable")


def ndcg(ranked, gains, cutoff):
    def dcg(values):
        return sum(g / math.log2(rank + 1) for rank, g in enumerate(values, start=1))
    ideal = dcg(sorted(gains.values(), reverse=True)[:cutoff])
    return dcg(gains.get(int(d), 0) for d in ranked[:cutoff]) / ideal


def recall(ranked, gains, cutoff):
    return len(set(map(int, ranked[:cutoff])) & set(gains)) / len(gains)


def measure(scores, gains):
    judged = [q for q, g in enumerate(gains) if g]
    rankings = {q: ranking(scores[q]) for q in judged}

    def mean(metric):
        return sum(metric(rankings[q], gains[q]) for q in judged) / len(judged)
    return {"ndcg_at_10": mean(lambda ranked, g: ndcg(ranked, g, CUTOFF_NDCG)),
            "ndcg_at_10_binary": mean(lambda ranked, g: ndcg(ranked, dict.fromkeys(g, 1), CUTOFF_NDCG)),
            "recall_at_100": mean(lambda ranked, g: recall(ranked, g, CUTOFF_RECALL)),
            "queries_measured": len(judged)}


# ------------------------------------------------------------------ output

def versions():
    from importlib.metadata import PackageNotFoundError, version
    out = {}
    for name in ("quillrank", "rank-bm25", "bm25s", "PyStemmer", "numpy", "scipy"):
        try:
            out[name] = version(name)
        except PackageNotFoundError:
            out[name] = None
    return out


def render_markdown(results):
    git, machine, v = results["git"], results["machine"], results["versions"]
    collection = results["collection"]
    lines = [
        "# Ranking quality on Cranfield",
        "",
        "Generated by `bash run.sh bench-quality` (bench/quality.py) from the Cranfield",
        f"collection in `../shared/data/cranfield` ({collection['documents']:,} abstracts,",
        f"{collection['queries']} queries with relevance judgements); do not edit by hand.",
        "Where that folder is absent the script skips and this page keeps the last",
        "run's figures.",
        "",
        f"Run of {results['date_utc']}, commit {(git['commit'] or 'unknown')[:7]}"
        + (" with uncommitted changes" if git["dirty"] else "")
        + f"; {machine['cpu_model']}, Python {machine['python']};",
        ", ".join(f"{name} {version}" for name, version in v.items()) + ".",
        "",
        "Tokens, the same for every engine: lowercase, `\\w+` words, Lucene's classic",
        "English stopwords removed, Porter stemming (PyStemmer). A document is its",
        "title followed by its text, which repeats the title: title words count",
        "twice where counts are read. BM25F ranks title and text as two fields.",
        "Documents are ranked by each engine's full scores, equal scores in document",
        "order. nDCG@10 takes the judged relevance as gain (1, for one judgement 3)",
        "with the discount log2(rank + 1); the binary column gives every relevant",
        "document gain 1. Recall@100 counts every judged relevance above 0. All are",
        f"averaged over the {results['runs'][0]['queries_measured']} queries, which the judgements",
        "number by their order in the query file.",
        "",
        "| engine | weighting | IDF | nDCG@10 | nDCG@10 (binary) | Recall@100 |",
        "|---|---|---|---|---|---|",
    ]
    for run in results["runs"]:
        params = ", ".join(f"{name}={value}" for name, value in run["params"].items())
        name = f"{run['engine']} {run['model']}" + (f" ({params})" if params else "")
        lines.append(f"| {name} | {run['weighting']} | {run['idf']} | "
                     f"{run['ndcg_at_10']:.3f} | {run['ndcg_at_10_binary']:.3f} | {run['recall_at_100']:.3f} |")
    return "\n".join(lines) + "\n"


GUIDE = os.path.join(ROOT, "docs", "models.md")
GUIDE_START = "<!-- The table below is written by bench/quality.py: run it, do not edit. -->"
GUIDE_END = "<!-- End of the table written by bench/quality.py. -->"


def guide_table(results):
    """The guide's table: every quillrank configuration in both weightings side
    by side, then the other IDF formulas and the peers."""
    runs = results["runs"]

    def figures(run):
        return f"{run['ndcg_at_10']:.3f} / {run['recall_at_100']:.3f}" if run else ""

    def name(run):
        params = ", ".join(f"{key}={value}" for key, value in run["params"].items())
        return f"{run['model']}" + (f" ({params})" if params else "")

    def find(engine, model, params, weighting, idf):
        return next((run for run in runs if (run["engine"], run["model"], run["params"], run["weighting"], run["idf"])
                     == (engine, model, params, weighting, idf)), None)

    lines = [GUIDE_START, "",
             f"Cranfield ({results['collection']['documents']:,} abstracts, "
             f"{results['runs'][0]['queries_measured']} queries), nDCG@10 / Recall@100, "
             f"run of {results['date_utc']}; how it is measured: [bench/QUALITY.md](../bench/QUALITY.md).", "",
             "| class (parameters) | presence, default IDF | counts, default IDF | counts, Lucene IDF | counts, Robertson IDF |",
             "|---|---|---|---|---|"]
    seen = []
    for run in runs:
        key = (run["model"], run["params"])
        if run["engine"] != "quillrank" or key in seen:
            continue
        seen.append(key)
        cells = [figures(find("quillrank", run["model"], run["params"], weighting, idf))
                 for weighting, idf in (("presence", "default"), ("counts", "default"),
                                        ("counts", "lucene"), ("counts", "robertson"))]
        lines.append(f"| {name(run)} | " + " | ".join(cells) + " |")
    lines += ["", "| peer, same tokens | IDF | nDCG@10 / Recall@100 |", "|---|---|---|"]
    lines += [f"| {run['engine']} {name(run)} | {run['idf']} | {figures(run)} |"
              for run in runs if run["engine"] != "quillrank"]
    return "\n".join(lines + ["", GUIDE_END])


def write_guide_table(results):
    with open(GUIDE) as f:
        text = f.read()
    start, end = text.index(GUIDE_START), text.index(GUIDE_END) + len(GUIDE_END)
    with open(GUIDE, "w") as f:
        f.write(text[:start] + guide_table(results) + text[end:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", default=DEFAULT_DATA, help="the Cranfield folder (default %(default)s)")
    ap.add_argument("--out", default=os.path.join(HERE, "results-quality.json"))
    ap.add_argument("--markdown", default=os.path.join(HERE, "QUALITY.md"))
    args = ap.parse_args()
    missing = [name for name in FILES if not os.path.isfile(os.path.join(args.data, name))]
    if missing:
        print(f"quality.py: skipped: the Cranfield collection is not in {os.path.abspath(args.data)} "
              f"(missing {', '.join(missing)}); nothing written")
        return 0

    collection = read_collection(args.data)
    results = {
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": pages.machine_info(),
        "versions": versions(),
        "git": pages.git_state(),
        "collection": {"documents": len(collection["documents"]), "queries": len(collection["queries"]),
                       "postings": sum(len(set(document)) for document in collection["documents"]),
                       "tokens": sum(map(len, collection["documents"]))},
        "runs": [],
    }
    for run in RUNS:
        scores = np.asarray(SCORERS[run["engine"]](run, collection), dtype=np.float64)
        measured = dict(run, label=label(run), **measure(scores, collection["gains"]))
        results["runs"].append(measured)
        print(f"{measured['label']}: nDCG@10 {measured['ndcg_at_10']:.4f}, "
              f"Recall@100 {measured['recall_at_100']:.4f}", flush=True)

    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")
    with open(args.markdown, "w") as f:
        f.write(render_markdown(results))
    write_guide_table(results)
    print(f"wrote {os.path.relpath(args.out)}, {os.path.relpath(args.markdown)} and the table of "
          f"{os.path.relpath(GUIDE)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
