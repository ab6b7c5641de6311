# Calls a type checker must refuse; each line marked "refused" is expected
# among its errors (tests/test_typing.py).
import quillrank

model = quillrank.BM25()
model.set_model("the quick brown fox")  # refused: a str is not a corpus
model.set_model([["fox"]], k="1.5")  # refused: k is a float
scores = model.get_scores(["fox", "dog"])  # refused: one query is not a list of queries
top: list[list[str]] = model.get_topk_docs([["fox"]], ["a", "b"], n=1.0)  # refused: n is an int
fields = quillrank.BM25F()
fields.set_model([["fox"], ["dog"]])  # refused: BM25F takes fields of documents
model.search([["fox"]], subset=["0"])  # refused: a subset holds indices or flags, not str
model.search([["fox"]], subset=[0.5])  # refused: nor floats
quillrank.Index("BM25").search([["fox"]])  # refused: queries are text, not tokens
