"""Ranking quality on Cranfield through quillrank.Index (raw text, the English analyzer) beside the Python
pipeline a user writes (lowercase, \\w+ words, the same 33 English stopwords, PyStemmer's English stemmer),
BM25 in each weighting.

Usage (normally through `bash run.sh bench-text-quality [--data DIR]`):
  python bench/text_quality.py [--data DIR]

The collection, the judgements and the measures are those of bench/quality.py
(nDCG@10 with graded gains, Recall@100, the 225 judged queries; a document is
its title followed by its text). Both sides rank with the same model, only
the tokens differ: the Index analyses the raw text and queries itself, the
pipeline's token lists go to set_model. Prints one line per configuration.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quality  # noqa: E402
from analysis import python_pipeline  # noqa: E402

import quillrank as qr  # noqa: E402

CONFIGURATIONS = [("presence", "default"), ("counts", "default"), ("counts", "lucene"), ("counts", "robertson")]


def read_texts(folder):
    docs = sorted(quality.read_xml(os.path.join(folder, "cran.all.1400.xml")).iter("doc"),
                  key=lambda doc: int(quality.field(doc, "docno")))
    texts = [quality.field(doc, "title") + " " + quality.field(doc, "text") for doc in docs]
    queries = [quality.field(top, "title") for top in quality.read_xml(os.path.join(folder, "cran.qry.xml")).iter("top")]
    return texts, queries


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default=os.path.join(HERE, "..", "..", "shared", "data", "cranfield"))
    args = parser.parse_args()
    if not os.path.isdir(args.data):
        print(f"text_quality: no Cranfield collection at {args.data}; nothing measured")
        return
    texts, queries = read_texts(args.data)
    gains = quality.read_collection(args.data)["gains"]
    tokenize = python_pipeline()
    document_tokens, query_tokens = tokenize(texts), tokenize(queries)
    for weighting, idf_formula in CONFIGURATIONS:
        index = qr.Index("BM25", weighting=weighting, idf_formula=idf_formula, k=1.2, b=0.75).fit(texts)
        analysed = np.asarray(index.model.score(index.tokenize(queries)))
        model = qr.BM25()
        model.weighting, model.idf_formula = weighting, idf_formula
        model.set_model(document_tokens, k=1.2, b=0.75)
        pipeline = np.asarray(model.score(query_tokens))
        ours, theirs = quality.measure(analysed, gains), quality.measure(pipeline, gains)
        print(f"BM25 k=1.2 b=0.75 {weighting:8s} idf {idf_formula:9s}: Index nDCG@10 {ours['ndcg_at_10']:.4f} "
              f"Recall@100 {ours['recall_at_100']:.4f} | Python pipeline nDCG@10 {theirs['ndcg_at_10']:.4f} "
              f"Recall@100 {theirs['recall_at_100']:.4f}")


if __name__ == "__main__":
    main()
