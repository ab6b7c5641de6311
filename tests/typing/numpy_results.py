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
print(best, float(scores[0, 0]), matrix.shape)
