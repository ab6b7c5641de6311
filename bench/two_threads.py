"""Where the time of two Python threads calling get_topk goes, per call.

Usage: python bench/two_threads.py [--reps N]

On the WordNet corpus and queries of bench/query_engine.py (top 10), prints:
  - the fixed cost of a call (tokens the model does not know, so nothing is
    scored) and the cost per query of converting and looking up a batch
    (search over an empty subset), CPU microseconds;
  - the time of each one-query call alone (best of the passes), and the two
    halves calls_2 gives its threads (queries[0::2] and queries[1::2]): the
    longer half bounds what two threads can gain;
  - calls_1 and calls_2 as bench/query_engine.py times them, each thread's
    wall and CPU time per call, the share of its wall time it did not run
    (waiting for the interpreter lock, or preempted on a busy machine), and
    its voluntary (it slept: a lock) and involuntary (preempted) context
    switches per call, from getrusage(RUSAGE_THREAD).
Every figure is printed with the 1-minute load average.
"""

import argparse
import os
import resource
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

TOP = 10


def least_cpu(run, reps):
    best = None
    for _ in range(reps):
        start = time.process_time()
        run()
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return best


def fixed_costs(model, queries, reps):
    import numpy as np

    unknown = [["zzunknown%d" % i, "zzunknownb%d" % i] for i in range(len(queries))]

    def calls():
        for query in unknown:
            model.get_topk([query], TOP)

    empty = np.zeros(0, dtype=np.int64)
    batch = queries * 10
    print("load %.2f: call with unknown tokens %.2f us; converting and looking up a query of a batch %.3f us" % (
        os.getloadavg()[0], least_cpu(calls, reps) / len(unknown) * 1e6,
        least_cpu(lambda: model.search(batch, TOP, threads=1, subset=empty), reps) / len(batch) * 1e6))


def halves(model, queries, reps):
    best = [float("inf")] * len(queries)
    for _ in range(reps):
        for index, query in enumerate(queries):
            start = time.perf_counter()
            model.get_topk([query], TOP)
            best[index] = min(best[index], time.perf_counter() - start)
    total, ordered = sum(best), sorted(best)
    longer = max(sum(best[0::2]), sum(best[1::2]))
    print("load %.2f: one call ms mean %.4f, median %.4f, 99th percentile %.4f, most %.4f" % (
        os.getloadavg()[0], total / len(best) * 1e3, ordered[len(best) // 2] * 1e3,
        ordered[len(best) * 99 // 100] * 1e3, ordered[-1] * 1e3))
    print("  halves of calls_2: longer / mean half %.4f, so two threads / one at most %.3fx" % (
        longer / (total / 2), total / longer))


def accounted_calls(model, batch, out):
    before = resource.getrusage(resource.RUSAGE_THREAD)
    wall, cpu = time.perf_counter(), time.thread_time()
    for query in batch:
        model.get_topk([query], TOP)
    wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
    after = resource.getrusage(resource.RUSAGE_THREAD)
    out.append((wall, cpu, after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw, len(batch)))


def threads_accounting(model, queries, reps):
    for parts in (1, 2):
        passes = []
        for _ in range(reps):
            load = os.getloadavg()[0]
            outs = [[] for _ in range(parts)]
            workers = [threading.Thread(target=accounted_calls, args=(model, queries[i::parts], outs[i]))
                       for i in range(parts)]
            start = time.perf_counter()
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            passes.append((time.perf_counter() - start, load, [out[0] for out in outs]))
        wall, load, threads = min(passes, key=lambda p: p[0])
        print("load %.2f: calls_%d %.0f q/s" % (load, parts, len(queries) / wall))
        for index, (thread_wall, cpu, voluntary, involuntary, count) in enumerate(threads):
            print("  thread %d: wall %.2f us/call, CPU %.2f us/call, not running %.1f%%, "
                  "switches per call voluntary %.4f, involuntary %.4f" % (
                      index, thread_wall / count * 1e6, cpu / count * 1e6, 100 * (1 - cpu / thread_wall),
                      voluntary / count, involuntary / count))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    import prepare
    import quillrank

    prepare.build()
    corpus, queries, _ = prepare.load()
    model = quillrank.BM25()
    model.set_model(corpus, k=1.5, b=0.75)
    for query in queries:
        model.get_topk([query], TOP)  # the bounds cache warm, as in bench/query_engine.py's later passes
    fixed_costs(model, queries, args.reps)
    halves(model, queries, args.reps)
    threads_accounting(model, queries, args.reps)


if __name__ == "__main__":
    main()
