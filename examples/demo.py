"""Fits BM25 on the raw text of a small bundled corpus and prints the best documents for a few queries."""
import pathlib

import quillrank

HERE = pathlib.Path(__file__).parent


def main():
    corpus = HERE / "corpus.txt"
    documents = corpus.read_text(encoding="utf-8").splitlines()
    # The file is one document a line; the index analyses it (English:
    # case folding, stopwords, stemming) in the core, as it does the queries.
    index = quillrank.Index("BM25", k=1.5, b=0.75).fit(corpus)
    queries = ["quick brown fox", "lazy dog sleeps", "ocean waves", "ranking documents by relevance"]
    scores, indices = index.search(queries, k=3)
    for query, query_scores, query_indices in zip(queries, scores, indices):
        print(f"query: {query}")
        for score, index_of_document in zip(query_scores, query_indices):
            print(f"  {score:7.4f}  {documents[index_of_document]}")


if __name__ == "__main__":
    main()
