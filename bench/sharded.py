"""Sharded ranking on a LocalCluster against one process on one thread.

A synthetic corpus (Zipf-distributed tokens, lengths 5 to 40) is generated
partition by partition from seeds, on the workers for the cluster and in
this process for the baseline, so both see the same documents. Measured:

- fit: one BM25 set_model on one thread, against quillrank.distributed.fit
  on 2 single-threaded worker processes (the partitions already generated
  and held on the workers, so neither side pays for the generation);
- top-10 for batches of 1,000 queries, both ways (get_topk lists and
  search arrays, one thread per shard), best of a few repetitions;
- the fixed cost of one distributed call (a batch of 1 query);
- that both give the same top-10, score and index, for every query.

Run: .venv/bin/python bench/sharded.py [--documents N] [--json FILE]
(it prints the figures with the commit, CPU count and load average; with
--json bench/results-sharded-SIZE.json it also writes the page bench/SHARDED.md).
"""

import argparse
import datetime
import json
import os
import random
import subprocess
import time

import psutil
from distributed import Client, LocalCluster, wait

import quillrank
import quillrank.distributed
import sharded_page

VOCABULARY = 200_000
PARTITIONS = 2
QUERY_SEED = 7


def zipf_weights(size, exponent=1.07):
    return [1.0 / (rank ** exponent) for rank in range(1, size + 1)]


def generate(seed, count):
    """`count` documents from `seed`: the same list wherever it runs."""
    generator = random.Random(seed)
    tokens = ["t%d" % i for i in range(VOCABULARY)]
    cumulative = []
    total = 0.0
    for weight in zipf_weights(VOCABULARY):
        total += weight
        cumulative.append(total)
    documents = []
    for _ in range(count):
        length = generator.randint(5, 40)
        documents.append(generator.choices(tokens, cum_weights=cumulative, k=length))
    return documents


def make_queries(count):
    generator = random.Random(QUERY_SEED)
    # Mostly mid-frequency terms, 2 to 4 per query, as typed queries are.
    return [["t%d" % int(generator.paretovariate(0.6) * 20) for _ in range(generator.randint(2, 4))]
            for _ in range(count)]


def rss():
    return psutil.Process().memory_info().rss


def bytes_per_corpus_term(terms):
    """What a shard pays for each term of the corpus that none of its
    documents holds: df, idf and a weight column without postings."""
    df = {"x%d" % i: 1.0 for i in range(terms)}
    shard = quillrank.BM25()
    shard.init([["x0"]])
    before = rss()
    shard.df = df
    shard.doc_n, own = 2, shard.doc_n
    shard.set_idf()
    shard.doc_n = own
    shard.set_tf(1.5, 0.75)
    return (rss() - before) / terms


def best_of(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--documents", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    per_partition = args.documents // PARTITIONS
    queries = make_queries(1000)
    figures = {
        "commit": subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip(),
        "cpus": os.cpu_count(),
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "documents": per_partition * PARTITIONS,
        "load_before": os.getloadavg(),
    }

    # One process, one thread: the fit counts on every core the process may
    # use, so the process may use one until the cluster starts.
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    corpus = []
    for seed in range(PARTITIONS):
        corpus.extend(generate(seed, per_partition))
    figures["tokens"] = sum(len(document) for document in corpus)
    single = quillrank.BM25()
    before = rss()
    figures["single_fit_s"], _ = best_of(1, lambda: single.set_model(corpus))
    figures["single_model_rss_growth_mb"] = (rss() - before) / 2**20
    del corpus
    figures["single_top10_batch_s"], single_top = best_of(args.repeats, lambda: single.get_topk(queries, 10))
    figures["single_top10_one_query_s"], _ = best_of(20, lambda: single.get_topk(queries[:1], 10))

    os.sched_setaffinity(0, cores)

    # Two single-threaded worker processes.
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = Client(cluster)
    # Each worker generates its partition; the futures keep it there.
    start = time.perf_counter()
    held = client.map(generate, range(PARTITIONS), [per_partition] * PARTITIONS, pure=False)
    wait(held)
    figures["generate_on_workers_s"] = time.perf_counter() - start
    figures["partition_workers"] = [list(workers) for workers in client.who_has(held).values()]
    before = client.run(rss)
    start = time.perf_counter()
    sharded = quillrank.distributed.fit(client, "BM25", held)
    figures["sharded_fit_s"] = time.perf_counter() - start
    after = client.run(rss)
    figures["shard_rss_growth_mb"] = [(after[worker] - before[worker]) / 2**20 for worker in sorted(before)]
    figures["shard_documents"] = sharded.shard_doc_n
    figures["sharded_top10_batch_s"], sharded_top = best_of(args.repeats, lambda: sharded.get_topk(queries, 10))
    figures["sharded_top10_one_query_s"], _ = best_of(20, lambda: sharded.get_topk(queries[:1], 10))
    figures["identical_top10"] = sharded_top == single_top
    figures["single_search_batch_s"], single_found = best_of(
        args.repeats, lambda: single.search(queries, 10, threads=1))
    figures["sharded_search_batch_s"], sharded_found = best_of(
        args.repeats, lambda: sharded.search(queries, 10, threads=1))
    figures["identical_search"] = all(
        (mine.tobytes() == theirs.tobytes()) for mine, theirs in zip(single_found, sharded_found))
    figures["load_after"] = os.getloadavg()
    client.close()
    cluster.close()

    figures["bytes_per_corpus_term_on_a_shard"] = bytes_per_corpus_term(1_000_000)
    figures["fit_speedup"] = figures["single_fit_s"] / figures["sharded_fit_s"]
    figures["top10_throughput_single_qps"] = 1000 / figures["single_top10_batch_s"]
    figures["top10_throughput_sharded_qps"] = 1000 / figures["sharded_top10_batch_s"]
    figures["top10_throughput_ratio"] = figures["single_top10_batch_s"] / figures["sharded_top10_batch_s"]
    figures["distributed_call_overhead_s"] = (figures["sharded_top10_one_query_s"]
                                              - figures["single_top10_one_query_s"])
    print(json.dumps(figures, indent=2))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)
        sharded_page.write_page()


if __name__ == "__main__":
    main()
