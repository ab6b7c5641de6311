"""The pickle files of `save_model` and `save_corpus` as the tests read and
write them, a payload that shows whether a reader looks names up, and a form
of their tables in which values compare exactly."""

import os
import pickle
import shlex
import struct


def read_pickle(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def write_pickle(path, obj):
    with open(path, "wb") as f:
        pickle.dump(obj, f)


class Payload:
    """Pickles into a call that creates `path` if an unpickler looks names up."""

    def __init__(self, how, path):
        self.how, self.path = how, path

    def __reduce__(self):
        if self.how == "open":
            return (open, (self.path, "w"))
        return (os.system, ("touch " + shlex.quote(self.path),))


def run_unrestricted(raw):
    """Unpickles `raw` as plain pickle does, calls included."""
    result = pickle.loads(raw)
    if hasattr(result, "close"):
        result.close()


def canon(value):
    """Comparable form that keeps int and float apart, compares floats by
    their bits (NaN equals NaN, -0.0 differs from 0.0) and ignores dict order."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, (str, bytes)):
        return (type(value).__name__, value)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(canon(v) for v in value))
    if isinstance(value, dict):
        return ("dict", frozenset((canon(k), canon(v)) for k, v in value.items()))
    raise TypeError(f"unexpected value in a model file: {value!r}")
