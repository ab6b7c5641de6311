"""Fits BM25 on a small bundled corpus and prints the best documents for a few queries."""
import pathlib

import quillrank

HERE = pathlib.Path(__file__).parent


def tokenize(text):
    return text.lower().replace(",", " ").replace(".", " ").split()


def main():
    documents = [line for line in (HERE / "corpus.txt").read_text(encoding="utf-8").splitlines() if line]
    model = quillrank.BM25()
    model.set_model([tokenize(document) for document in documents], k=1.5, b=0.75)
    queries = ["quick brown fox", "lazy dog sleeps", "ocean waves", "ranking documents by relevance"]
    scores, indices = model.get_topk([tokenize(query) for query in queries], n=3)
    for query, query_scores, query_indices in zip(queries, scores, indices):
        print(f"query: {query}")
        for score, index in zip(query_scores, query_indices):
            print(f"  {score:7.4f}  {documents[index]}")


if __name__ == "__main__":
    main()
