"""Builds the WordNet benchmark corpus and its query batch, once, into a cache.

One document per synset of WordNet 3.0 as Debian's wordnet-base package ships
it (data.noun, data.verb, data.adj, data.adv): the synset's words followed by
its gloss. Tokenisation is re.findall(r"[a-z0-9]+", text.lower()), so
underscores in multi-word lemmas, punctuation and quotes all split tokens.

Queries: 2 to 5 distinct tokens drawn from one randomly chosen document each,
with a fixed seed, so every query matches at least one document.

Usage: python bench/prepare.py [--out bench/data/wordnet.pkl] [--force]
"""

import argparse
import hashlib
import os
import pickle
import random
import re
import shutil
import subprocess
import sys
import time

WORDNET_DIR = "/usr/share/wordnet"
POS_FILES = ("data.noun", "data.verb", "data.adj", "data.adv")
QUERY_SEED = 20240917
QUERY_COUNT = 1000
QUERY_MIN_LEN, QUERY_MAX_LEN = 2, 5
# Bumped whenever the parsing, tokenisation or query sampling changes, so a
# stale cache is never mistaken for the current corpus.
CACHE_FORMAT = 1

TOKEN_RE = re.compile(r"[a-z0-9]+")
# Adjective lemmas may carry a syntactic marker such as "(a)", "(p)" or "(ip)";
# it is part of the lemma field, not of the word.
ADJ_MARKER_RE = re.compile(r"\([a-z]+\)$")

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "data", "wordnet.pkl")


def wordnet_paths():
    return [os.path.join(WORDNET_DIR, name) for name in POS_FILES]


def ensure_wordnet():
    """Installs Debian's wordnet-base when its data files are missing."""
    if all(os.path.isfile(p) for p in wordnet_paths()):
        return
    if shutil.which("apt-get") is None:
        sys.exit("prepare: WordNet data missing and apt-get not available; "
                 "install Debian's wordnet-base package")
    if os.geteuid() != 0:
        sys.exit("prepare: WordNet data missing; run as root or "
                 "`apt-get install -y wordnet-base` first")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = ["apt-get", "install", "-y", "--no-install-recommends", "wordnet-base"]
    print("prepare: installing wordnet-base with apt-get", flush=True)
    if subprocess.call(cmd, env=env) != 0:
        # A fresh machine may have no package lists yet; refresh them only then.
        subprocess.check_call(["apt-get", "update"], env=env)
        subprocess.check_call(cmd, env=env)
    missing = [p for p in wordnet_paths() if not os.path.isfile(p)]
    if missing:
        sys.exit("prepare: wordnet-base installed but missing: %s" % missing)


def parse_synset_line(line):
    head, sep, gloss = line.partition(" | ")
    if not sep:
        gloss = ""
    fields = head.split()
    w_cnt = int(fields[3], 16)
    words = fields[4:4 + 2 * w_cnt:2]
    words = [ADJ_MARKER_RE.sub("", w).replace("_", " ") for w in words]
    return " ".join(words) + " " + gloss.strip()


def read_corpus():
    corpus = []
    for path in wordnet_paths():
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  ") or not line.strip():
                    continue  # license header
                text = parse_synset_line(line.rstrip("\n"))
                corpus.append(TOKEN_RE.findall(text.lower()))
    return corpus


def sample_queries(corpus, count=QUERY_COUNT, seed=QUERY_SEED):
    rng = random.Random(seed)
    queries = []
    while len(queries) < count:
        length = rng.randint(QUERY_MIN_LEN, QUERY_MAX_LEN)
        doc = corpus[rng.randrange(len(corpus))]
        # Sorted so the draw does not depend on str hash randomisation.
        distinct = sorted(set(doc))
        if len(distinct) < length:
            continue
        queries.append(rng.sample(distinct, length))
    return queries


def corpus_stats(corpus):
    vocab = set()
    postings = 0
    tokens = 0
    for doc in corpus:
        distinct = set(doc)
        postings += len(distinct)
        tokens += len(doc)
        vocab.update(distinct)
    return {
        "documents": len(corpus),
        "tokens": tokens,
        "distinct_tokens": len(vocab),
        "postings": postings,
        "avg_doc_len": tokens / max(1, len(corpus)),
    }


def source_fingerprint():
    h = hashlib.sha256()
    for path in wordnet_paths():
        with open(path, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def build(out_path=DEFAULT_OUT, force=False):
    ensure_wordnet()
    fingerprint = source_fingerprint()
    if not force and os.path.isfile(out_path):
        try:
            with open(out_path, "rb") as f:
                cached = pickle.load(f)
            if (cached.get("format") == CACHE_FORMAT
                    and cached.get("source_sha256") == fingerprint):
                print("prepare: using cached %s" % os.path.relpath(out_path),
                      flush=True)
                return cached["meta"]
        except Exception:
            pass  # unreadable cache: rebuild it
    t0 = time.perf_counter()
    corpus = read_corpus()
    queries = sample_queries(corpus)
    meta = corpus_stats(corpus)
    meta.update({
        "source": "Debian wordnet-base, %s/{%s}" % (WORDNET_DIR, ",".join(POS_FILES)),
        "tokeniser": "re.findall(r'[a-z0-9]+', text.lower())",
        "queries": len(queries),
        "query_tokens": sum(len(q) for q in queries),
        "query_seed": QUERY_SEED,
        "query_len": [QUERY_MIN_LEN, QUERY_MAX_LEN],
    })
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        pickle.dump({"format": CACHE_FORMAT, "source_sha256": fingerprint,
                     "meta": meta, "corpus": corpus, "queries": queries},
                    f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp, out_path)
    print("prepare: wrote %s in %.1f s (%d documents, %d postings, %d distinct tokens)"
          % (os.path.relpath(out_path), time.perf_counter() - t0,
             meta["documents"], meta["postings"], meta["distinct_tokens"]),
          flush=True)
    return meta


def load(path=DEFAULT_OUT):
    with open(path, "rb") as f:
        data = pickle.load(f)
    return data["corpus"], data["queries"], data["meta"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--force", action="store_true", help="rebuild the cache")
    args = ap.parse_args()
    meta = build(args.out, args.force)
    for k, v in meta.items():
        print("  %s: %s" % (k, v))


if __name__ == "__main__":
    main()
