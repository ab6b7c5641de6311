# The text front door, annotated as a user would (tests/test_typing.py).
import pathlib

import numpy as np
import numpy.typing as npt

import quillrank

index: quillrank.Index = quillrank.Index("BM25", quillrank.Analyzer("english"), k=1.2)
index.fit(["The quick brown fox", "A lazy dog"], threads=1, batch_size=100, progress=lambda read: None)
index.fit(text for text in ["a", "b"])
pathlib.Path("corpus.txt").write_text("a fox\na dog\n", encoding="utf-8")
index.fit(pathlib.Path("corpus.txt"))
scores: npt.NDArray[np.float64]
found: npt.NDArray[np.int64]
scores, found = index.search(["fox", "lazy dogs"], k=1, subset=np.array([True, False]))
scores, found = index.search("fox")
index.add(["Foxes"]).delete([0])
model: quillrank.Base = index.model
fields = quillrank.Index(quillrank.BM25F, fields=["title", "body"])
fields.fit([{"title": "Fox", "body": "a quick fox"}, ("Dog", "a lazy dog")])
names: tuple[str, ...] | None = fields.fields
index.save("index.qrm")
loaded: quillrank.Index = quillrank.Index.load("index.qrm", mmap=True)
print(len(loaded), float(scores[0]), int(found[0]), model.doc_n, names)
