"""Hostile model and corpus files against load_model and load_corpus of
every class: mutated valid files, hand-made hostile values and files that
name modules, functions or classes. Each input either loads or raises a
Python exception, imports and runs nothing, and a failed load leaves the
model as it was (rules in hostile_files.Harness).

A short seeded run; bench/fuzz_files.py runs the same harness for longer.
"""

import random

import pytest

import hostile_files as hf

MUTATED_INPUTS = 1500


@pytest.fixture
def harness(tmp_path, monkeypatch):
    """A harness whose marker file and canary module live in tmp_path; the
    canary is importable, so a reader that imported names would import it."""
    canary_dir = tmp_path / "canary"
    canary_dir.mkdir()
    monkeypatch.syspath_prepend(str(canary_dir))
    marker = str(tmp_path / "marker")
    work = tmp_path / "work"
    work.mkdir()

    def make(inputs_from):
        inputs = inputs_from(str(work), marker, str(canary_dir))
        # created after the inputs, so that what building them imported
        # does not count against the loads
        return inputs, hf.Harness(str(work), marker)
    return make


def mutated(work, marker, canary_dir):
    seeds = hf.valid_model_files(work) + hf.valid_corpus_files(work)
    rng = random.Random(20240607)
    return [hf.mutate(seeds, rng) for _ in range(MUTATED_INPUTS)]


def structured(work, marker, canary_dir):
    return hf.structured_inputs(hf.valid_model_files(work))


def naming(work, marker, canary_dir):
    return hf.naming_inputs(marker, canary_dir)


def valid(work, marker, canary_dir):
    return hf.valid_model_files(work) + hf.valid_corpus_files(work)


@pytest.mark.parametrize("inputs_from", [valid, mutated, structured, naming])
def test_hostile_files_load_or_raise(harness, inputs_from):
    inputs, run = harness(inputs_from)
    with hf.registered_extension(), hf.limited_address_space():
        for label, data in inputs:
            run.check(label, data)
    assert run.inputs == len(inputs)
    if inputs_from is valid:
        # every class reads its own file and every other file it covers
        assert run.loads > 0 and "UnpicklingError" not in run.refusals
    elif inputs_from is naming:
        # the reader refuses every name: each model class and the corpus
        # reader fail with the unpickling error, only Base's no-op "loads"
        assert run.loads == run.inputs
        assert run.refusals == {"UnpicklingError": run.inputs * len(hf.MODEL_CLASSES + ["corpus"])}
    else:
        # a run that only ever failed at the first byte would test nothing
        assert run.loads > len(inputs)
        assert len(run.refusals) >= 3
