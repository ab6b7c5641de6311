"""Drop-in replacements for the interfaces of other ranking packages.

- `quillrank.compat.rank_bm25`: `BM25Okapi`, `BM25L` and `BM25Plus` of
  rank_bm25 0.2.2, with the same scores to the last bit.
"""
