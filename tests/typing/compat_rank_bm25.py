# quillrank.compat.rank_bm25 used as rank_bm25's users do, annotated: the
# module's own annotations must give these types (tests/test_typing.py).
import numpy as np
import numpy.typing as npt

from quillrank.compat.rank_bm25 import BM25L, BM25Okapi, BM25Plus

corpus = [["a", "b"], ["b"]]
model = BM25Okapi(corpus, k1=1.2, b=0.75, epsilon=0.25)
scores: npt.NDArray[np.float64] = model.get_scores(["a"])
batch: list[float] = model.get_batch_scores(["a"], [0, 1])
best: list[str] = model.get_top_n(["a"], ["first", "second"], n=1)
idf: float = model.idf["a"]
lengths: list[int] = model.doc_len
others = [BM25L(corpus, delta=0.5), BM25Plus(["a b", "b"], tokenizer=str.split, delta=1)]
print(float(scores[0]), batch, best, idf, lengths, [other.get_scores(["b"]).shape for other in others])
