"""quillrank beside tantivy, bm25s and rank_bm25 on the whole of GCIDE, every engine on one core.

Usage (normally through `bash run.sh bench-gcide [options]`):
  python bench/gcide.py [--engines quillrank,tantivy,bm25s,rank_bm25] [--core N]
                        [--fit-reps 3] [--query-reps 5] [--rank-bm25-queries 100]
                        [--out FILE] [--render RESULTS_JSON]

The corpus: one document per entry of gcide.index in Debian's dict-gcide
package (installed when missing), skipping the 00-database-*, 00-gcide-* and
00-web1913-* entries: the headword followed by the entry's text, with the
lines that only name a source (such as "[1913 Webster]") removed; lowercased,
split on anything that is not a Unicode letter or digit, one-character tokens
dropped. Queries: 2 to 5 distinct tokens of one random document each, kept in
the document's order; one query in ten swaps a token for one that occurs in a
single document, one in twenty adds a token that occurs in none.

Each engine runs bench/engine.py on that corpus in a process of its own,
pinned to one core: fit, peak RSS of the process (the corpus as Python
lists of shared token strings included), and top-10 queries/s over the 1,000 queries. The raw texts
are cached beside the tokens (bench/data/gcide-texts.pkl) for the benches of
text analysis. Writes bench/results-gcide.json and the page bench/GCIDE.md.
"""

import argparse
import datetime
import gzip
import hashlib
import os
import pickle
import random
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import prepare  # noqa: E402
import run_all  # noqa: E402

DICT_DIR = "/usr/share/dictd"
INDEX_PATH = os.path.join(DICT_DIR, "gcide.index")
DICT_PATH = os.path.join(DICT_DIR, "gcide.dict.dz")
SKIPPED_PREFIXES = ("00-database-", "00-gcide-", "00-web1913-")
DATA = os.path.join(HERE, "data", "gcide.pkl")
TEXTS = os.path.join(HERE, "data", "gcide-texts.pkl")
RESULTS = os.path.join(HERE, "results-gcide.json")
ENGINES = ("quillrank", "quillrank_counts", "tantivy", "bm25s", "rank_bm25")
QUERY_SEED = 20261218
QUERY_COUNT = 1000
# Bumped whenever parsing, tokenisation or query sampling changes.
CACHE_FORMAT = 2

# The digits of dictd's base-64 offsets and lengths, most significant first.
BASE64_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
SOURCE_LINE = re.compile(r"^[ \t]*\[[^\[\]\n]*\][ \t]*$", re.MULTILINE)
# \w less the underscore: Unicode letters and digits.
TOKEN = re.compile(r"[^\W_]+")
ABSENT_TOKEN = "qqzxq"


def ensure_gcide():
    if os.path.isfile(INDEX_PATH) and os.path.isfile(DICT_PATH):
        return
    if shutil.which("apt-get") is None or os.geteuid() != 0:
        sys.exit("gcide: Debian's dict-gcide package is missing and cannot be installed here")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-qq", "dict-gcide"], check=True)


def base64_number(digits):
    value = 0
    for digit in digits:
        value = value * 64 + BASE64_DIGITS.index(digit)
    return value


def read_texts():
    """The raw text of every entry: headword, a space, the entry without its source lines."""
    with gzip.open(DICT_PATH) as f:
        dictionary = f.read()
    texts = []
    with open(INDEX_PATH, encoding="utf-8") as index:
        for line in index:
            headword, offset, length = line.rstrip("\n").split("\t")
            if headword.startswith(SKIPPED_PREFIXES):
                continue
            start = base64_number(offset)
            # A few entries hold bytes that are not UTF-8 (a cp1252 quote): replaced,
            # they split tokens as any other non-letter does.
            entry = dictionary[start:start + base64_number(length)].decode("utf-8", errors="replace")
            texts.append(headword + " " + SOURCE_LINE.sub("", entry))
    return texts


def tokens_of(text):
    # Interned, so that the cache stores each distinct token once and every
    # engine's process holds the corpus as lists of shared strings, as a
    # tokenizer that interns hands it over.
    return [sys.intern(token) for token in TOKEN.findall(text.lower()) if len(token) > 1]


def sample_queries(corpus, rng):
    df = {}
    for doc in corpus:
        for token in set(doc):
            df[token] = df.get(token, 0) + 1
    # Sorted so that the draw does not depend on str hash randomisation.
    rare = sorted(token for token, count in df.items() if count == 1)
    queries = []
    while len(queries) < QUERY_COUNT:
        length = rng.randint(2, 5)
        doc = corpus[rng.randrange(len(corpus))]
        distinct = list(dict.fromkeys(doc))
        if len(distinct) < length:
            continue
        query = [distinct[i] for i in sorted(rng.sample(range(len(distinct)), length))]
        draw = rng.random()
        if draw < 0.1:
            query[rng.randrange(length)] = rng.choice(rare)
        elif draw < 0.15:
            query.append(ABSENT_TOKEN)
        queries.append(query)
    return queries


def source_fingerprint():
    digest = hashlib.sha256()
    for path in (INDEX_PATH, DICT_PATH):
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def build():
    """Writes the token cache (in bench/prepare.py's form) and the text cache, unless current."""
    ensure_gcide()
    fingerprint = source_fingerprint()
    try:
        with open(DATA, "rb") as f:
            cached = pickle.load(f)
        if cached.get("format") == CACHE_FORMAT and cached.get("source_sha256") == fingerprint \
                and os.path.isfile(TEXTS):
            print("gcide: using cached %s" % os.path.relpath(DATA), flush=True)
            return cached["meta"]
    except (OSError, pickle.UnpicklingError, EOFError):
        pass
    start = time.perf_counter()
    texts = read_texts()
    corpus = [tokens_of(text) for text in texts]
    queries = sample_queries(corpus, random.Random(QUERY_SEED))
    meta = prepare.corpus_stats(corpus)
    meta.update({
        "source": "Debian dict-gcide, %s and %s" % (INDEX_PATH, DICT_PATH),
        "text_bytes": sum(len(text.encode("utf-8")) for text in texts),
        "tokeniser": "tokens of [^\\W_]+ in text.lower(), longer than one character",
        "queries": len(queries),
        "query_tokens": sum(len(q) for q in queries),
        "query_seed": QUERY_SEED,
    })
    os.makedirs(os.path.dirname(DATA), exist_ok=True)
    for path, content in ((TEXTS, {"format": CACHE_FORMAT, "source_sha256": fingerprint, "texts": texts}),
                          (DATA, {"format": CACHE_FORMAT, "source_sha256": fingerprint, "meta": meta,
                                  "corpus": corpus, "queries": queries})):
        with open(path + ".tmp", "wb") as f:
            pickle.dump(content, f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(path + ".tmp", path)
    print("gcide: wrote the caches in %.1f s (%d documents, %d postings, %d distinct tokens, %.0f MB of text)"
          % (time.perf_counter() - start, meta["documents"], meta["postings"], meta["distinct_tokens"],
             meta["text_bytes"] / 1e6), flush=True)
    return meta


def postings_per_query():
    """Mean postings in the lists of a query's distinct tokens: what a walk
    without pruning reads, against which a query's time per posting is given."""
    with open(DATA, "rb") as f:
        cached = pickle.load(f)
    df = {}
    for document in cached["corpus"]:
        for token in set(document):
            df[token] = df.get(token, 0) + 1
    queries = cached["queries"]
    return sum(sum(df.get(token, 0) for token in set(query)) for query in queries) / len(queries)


# Top-10 queries/s on one core against tantivy's, in both weightings.
TARGET_OVER_TANTIVY = 4.0


def target_lines(res):
    """Each weighting's queries/s against tantivy's of the same run, with
    the time per posting in the queries' lists."""
    engines = res["engines"]
    tantivy = engines.get("tantivy", {})
    postings = res.get("query_postings")
    lines = []
    for name in ("quillrank", "quillrank_counts"):
        r = engines.get(name, {})
        if "qps_best" not in r or "qps_best" not in tantivy:
            continue
        over = r["qps_best"] / tantivy["qps_best"]
        line = "- %s: %.2fx tantivy's top-10 queries/s (target >= %.0fx: %s)" % (
            name, over, TARGET_OVER_TANTIVY, "met" if over >= TARGET_OVER_TANTIVY else "missed")
        if postings:
            us = 1e6 / r["qps_best"]
            line += "; %.1f us per query over %s postings in the lists of its tokens, %.2f ns per posting" % (
                us, pages.number(round(postings)), us * 1000 / postings)
        lines.append(line)
    return ["", "Targets (same run, every engine on one core):", ""] + lines if lines else []


def run_engines(args, meta):
    results = {}
    for name in args.engines.split(","):
        argv = [os.path.join(HERE, "engine.py"), name, "--data", DATA,
                "--fit-reps", str(1 if name in ("bm25s", "rank_bm25") else args.fit_reps),
                "--query-reps", str(1 if name == "rank_bm25" else args.query_reps)]
        if name == "rank_bm25":
            argv += ["--query-limit", str(args.rank_bm25_queries)]
        print("gcide: %s on core %d" % (name, args.core), flush=True)
        result, error = run_all.run_child(name, argv, args.timeout, core=args.core)
        if result is not None:
            result.pop("top_indices", None)
        results[name] = result if result is not None else {"error": error}
    return results


# How many times faster than each peer's the fit from token lists is to be.
FIT_TARGETS = {"tantivy": 5.0, "rank_bm25": 10.0}


def fit_target_lines(engines):
    """quillrank's fit against each peer's of the same run, beside its target."""
    ours = engines.get("quillrank", {})
    if "fit_best_s" not in ours:
        return []
    lines = ["", "| fit from token lists | quillrank faster by | target | |", "|---|---|---|---|"]
    for peer, target in FIT_TARGETS.items():
        if "fit_best_s" in engines.get(peer, {}):
            ratio = engines[peer]["fit_best_s"] / ours["fit_best_s"]
            lines.append("| against %s | %.2fx | %.0fx | %s |" % (peer, ratio, target,
                                                               "met" if ratio >= target else "missed"))
    return lines


def write_page_from(json_path):
    import json
    with open(json_path) as f:
        res = json.load(f)
    meta = res["corpus"]
    lines = ["# GCIDE: quillrank beside tantivy, bm25s and rank_bm25", "",
             "`bash run.sh bench-gcide` (bench/gcide.py): the whole of GCIDE as Debian's dict-gcide "
             "package ships it, %s documents (%.0f MB of text, %s tokens, %s postings, %s distinct "
             "tokens), and %d queries of 2 to 5 tokens; top-10. How the corpus and the queries are "
             "made is in the script's docstring. Every engine runs in its own process pinned to "
             "core %d, one after the other, on the same token lists; quillrank (BM25, presence "
             "weighting as designed; quillrank_counts: weighing term counts as the peers do), bm25s and "
             "rank_bm25 weigh with k1 1.5 and b 0.75, tantivy with its fixed k1 1.2 and b 0.75."
             % (pages.number(meta["documents"]), meta["text_bytes"] / 1e6, pages.number(meta["tokens"]),
                pages.number(meta["postings"]), pages.number(meta["distinct_tokens"]), meta["queries"],
                res["core"]), "",
             pages.run_text(res) + "  ",
             "1-minute load average %s at the start, %s at the end." % (
                 pages.load_text(res["load"]["before"]), pages.load_text(res["load"]["after"])), "",
             "| engine | version | threads (fit / query) | fit s (best) | fit CPU s | top-10 queries/s "
             "| queries timed | peak RSS MiB | model RSS, B per posting |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, r in res["engines"].items():
        if "error" in r:
            lines.append("| %s | | | failed: %s | | | | | |" % (name, r["error"]))
            continue
        lines.append("| %s | %s | %d / %d | %.3f | %.3f | %s | %d | %.0f | %.1f |" % (
            name, r["version"], r["threads"]["fit"], r["threads"]["query"], r["fit_best_s"],
            r["fit_cpu_best_s"], pages.number(round(r["qps_best"], 1)), r["queries"],
            r["process_peak_rss_bytes"] / 2**20, r["model_bytes_per_posting"]))
    lines += fit_target_lines(res["engines"])
    lines += ["", "Peak RSS is the process's highest resident set over its first fit and its queries, "
              "the corpus as Python lists included; model RSS is the settled growth a fitted model "
              "keeps. Queries/s is the best of the repetitions over the batch (rank_bm25: a prefix "
              "of the batch, once). Postings per query count every posting of the query's distinct "
              "tokens, what a walk without pruning would read; pruning reads part of them."]
    lines += target_lines(res)
    pages.write(os.path.join(HERE, "GCIDE.md"), "bench/gcide.py", lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--core", type=int, default=None, help="the CPU every engine is pinned to (default: the last)")
    ap.add_argument("--fit-reps", type=int, default=3)
    ap.add_argument("--query-reps", type=int, default=5)
    ap.add_argument("--rank-bm25-queries", type=int, default=100)
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--out", default=RESULTS)
    ap.add_argument("--render", metavar="RESULTS_JSON", help="only write the page from a results file")
    args = ap.parse_args()
    if args.render:
        write_page_from(args.render)
        return
    if args.core is None:
        args.core = max(os.sched_getaffinity(0))
    meta = build()
    query_postings = postings_per_query()
    load_before = os.getloadavg()[0]
    engines = run_engines(args, meta)
    result = {
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": pages.machine_info(),
        "git": pages.git_state(),
        "core": args.core,
        "load": {"before": load_before, "after": os.getloadavg()[0]},
        "corpus": meta,
        "query_postings": query_postings,
        "engines": engines,
    }
    pages.save_results(result, args.out, RESULTS, write_page_from)


if __name__ == "__main__":
    main()
