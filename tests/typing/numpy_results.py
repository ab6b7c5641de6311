# Results as numpy arrays, annotated as a user would: the stubs must give
# arrays of the right element type (tests/test_typing.py).
import numpy as np
import numpy.typing as npt

import quillrank

model = quillrank.BM25()
model.set_model([["a", "b"], ["b"]])
scores: npt.NDArray[np.float64]
indices: npt.NDArray[np.int64]
scores, indices = model.search([["a"], ["b"]], k=1, threads=1)
matrix: npt.NDArray[np.float64] = model.score([["a"]])
best: int = int(indices[0, 0])
# a subset as indices (a list, a range, a numpy array) or as a mask
model.search([["a"]], subset=[1])
model.search([["a"]], subset=range(2))
model.search([["a"]], subset=np.array([0], dtype=np.int64))
model.search([["a"]], subset=np.array([True, False]))
print(best, float(scores[0, 0]), matrix.shape)
