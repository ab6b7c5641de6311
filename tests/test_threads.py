"""Many threads on one model: readers score (without the interpreter lock)
while a writer refits, loads and assigns tables. Every answer must be
exactly the answer of one of the states the writer sets, never a mix, and
nothing may crash or hang. Also run by `run.sh sanitize`.
"""

import random
import threading

import quillrank as qr

VOCAB = ["a"] * 8 + ["b"] * 4 + ["c", "d", "e", "f"]
QUERIES = [["a", "c"], ["d", "f", "b"], ["e"], ["zz", "a"]]


def corpus(seed, docs):
    rng = random.Random(seed)
    return [[rng.choice(VOCAB) for _ in range(rng.randint(1, 5))] for _ in range(docs)]


def ask(model, what):
    if what == "get_topk":
        return model.get_topk(QUERIES, 5)
    if what == "search":
        scores, indices = model.search(QUERIES, 5, threads=2)
        return scores.tobytes(), indices.tolist()
    if what == "score":
        return model.score(QUERIES, threads=1).tobytes()
    if what == "filtered":
        return model.search(QUERIES, 3, subset=[0, 2, 4, 6])[1].tolist()
    return model.doc_n


KINDS = ["get_topk", "search", "score", "filtered", "doc_n"]
ROUNDS = 40


def test_readers_never_see_a_torn_model(tmp_path):
    first, second = corpus(1, 400), corpus(2, 250)
    states = []
    for data in (first, second):
        m = qr.BM25()
        m.set_model(data)
        states.append({what: ask(m, what) for what in KINDS})
    files = []
    for i, data in enumerate((first, second)):
        m = qr.BM25()
        m.set_model(data)
        files.append(str(tmp_path / ("%d.pkl" % i)))
        m.save_model(files[-1])
    # the state of `second` reached by assignment instead of a fit
    donor = qr.BM25()
    donor.set_model(second)
    tables = {name: getattr(donor, name) for name in ("dl", "freq", "df", "tf", "idf")}

    model = qr.BM25()
    model.set_model(first)
    done = threading.Event()
    failures = []

    def writer():
        try:
            for i in range(ROUNDS):
                # refits and loads, each one complete state
                step = i % 4
                if step == 0:
                    model.set_model(second)
                elif step == 1:
                    model.load_model(files[0])
                elif step == 2:
                    model.load_model(files[1])
                else:
                    model.set_model(first)
        except Exception as error:  # pragma: no cover - reported below
            failures.append(("writer", repr(error)))
        finally:
            done.set()

    def reader(seed):
        rng = random.Random(seed)
        seen = 0
        try:
            while not done.is_set() or seen < 5:
                what = rng.choice(KINDS)
                answer = ask(model, what)
                if all(answer != state[what] for state in states):
                    failures.append((what, "an answer of neither state"))
                    return
                seen += 1
        except Exception as error:  # pragma: no cover - reported below
            failures.append(("reader", repr(error)))

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(3)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert failures == []

    # assignments, one table at a time, while readers run: states in
    # between mix tables, so only a crash, a hang or an error other than a
    # refusal fails; the final state answers like the fit it was copied from
    stop = threading.Event()

    def assigning():
        for _ in range(ROUNDS):
            for name, value in tables.items():
                setattr(model, name, value)
            model.doc_n = len(second)
        stop.set()

    def scoring():
        while not stop.is_set():
            try:
                model.get_topk(QUERIES, 3)
                model.search(QUERIES, 3, threads=2)
            except ValueError:
                pass  # a moment where doc_n and the tables disagree is refused

    runners = [threading.Thread(target=scoring) for _ in range(2)] + [threading.Thread(target=assigning)]
    for t in runners:
        t.start()
    for t in runners:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in runners), "a thread hangs"
    assert ask(model, "get_topk") == states[1]["get_topk"]


def test_threads_that_first_reach_the_columns_of_a_mapped_file_agree(tmp_path):
    # A mapped file decodes each column when a query first reaches it: many
    # threads reaching the same columns at once must each get the whole column.
    fitted = qr.BM25T()
    fitted.set_model(corpus(3, 600))
    expected = {what: ask(fitted, what) for what in KINDS}
    fitted.save(tmp_path / "model.qrm")
    for _ in range(5):
        mapped = qr.load(tmp_path / "model.qrm", mmap=True)
        start = threading.Barrier(6)
        answers, failures = [], []

        def reader(kind):
            try:
                start.wait()
                answers.append((kind, ask(mapped, kind)))
            except Exception as error:  # reported below with the others
                failures.append(error)

        threads = [threading.Thread(target=reader, args=(KINDS[i % len(KINDS)],)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not failures
        assert all(answer == expected[kind] for kind, answer in answers) and len(answers) == 6
