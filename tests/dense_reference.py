"""Plain-Python dense reference of quillrank's statistics, weights and scoring.

Every formula is written with the same operands in the same bracket order as
the C++ code computes it, so that on IEEE doubles the results agree bit for
bit. Python raises on a few operations where C++ yields inf or NaN (division
by zero, log of zero or of a negative number); `div` and `log` below give the
IEEE results instead. Tables use str tokens: two str tokens are equal exactly
when their UTF-8 bytes are, which is the module's notion of the same term.

The second half holds comparison helpers that tell floats apart bit for bit
(so -0.0 differs from 0.0) while taking every NaN as equal to every NaN.
"""

import math
import struct

U64 = 2**64
NAN = float("nan")
INF = float("inf")


# ---------------------------------------------------------------- arithmetic

def div(x, y):
    """IEEE double division, including a zero divisor."""
    if y != 0.0 or math.isnan(y):
        return x / y
    if x == 0.0 or math.isnan(x):
        return NAN
    return math.copysign(INF, x) * math.copysign(1.0, y)


def log(x):
    """Natural logarithm with the C library's results outside the domain."""
    if math.isnan(x) or x < 0.0:
        return NAN
    if x == 0.0:
        return -INF
    return math.log(x)


# ---------------------------------------------------------------- statistics

def init(corpus):
    """Statistics of one corpus: doc_n, dl, avgdl, freq, df."""
    dl, freq, df = [], [], {}
    suml = 0
    for doc in corpus:
        dl.append(len(doc))
        suml += len(doc)
        counts = {}
        for tok in doc:
            counts[tok] = counts.get(tok, 0) + 1
        freq.append(counts)
        for tok in set(doc):
            df[tok] = df.get(tok, 0.0) + 1.0
    doc_n = len(corpus)
    return {"doc_n": doc_n, "dl": dl, "avgdl": div(float(suml), float(doc_n)),
            "freq": freq, "df": df}


def base_idf(doc_n, df):
    # doc_n + 1 wraps like the unsigned 64-bit count it is built from
    n1 = float((doc_n + 1) % U64)
    return {t: log(n1) - log(d + 0.5) for t, d in df.items()}


def tfidf_idf(doc_n, df):
    return {t: log(float(doc_n)) - log(1.0 + d) for t, d in df.items()}


def lucene_idf(doc_n, df):
    """ln(1 + (doc_n - df + 0.5) / (df + 0.5)): never negative."""
    n = float(doc_n)
    return {t: log(1.0 + div((n - d) + 0.5, d + 0.5)) for t, d in df.items()}


def robertson_idf(doc_n, df):
    """ln((doc_n - df + 0.5) / (df + 0.5)): negative for tokens in more than half the documents."""
    n = float(doc_n)
    return {t: log(div((n - d) + 0.5, d + 0.5)) for t, d in df.items()}


# "designed" is the class's own IDF: TFIDF's for TFIDF, the base formula
# for every other class.
IDF_CHOICES = ("designed", "lucene", "robertson")


def idf_table(name, doc_n, df, idf="designed"):
    """The IDF table of class `name` under the choice `idf`."""
    if idf == "designed":
        return tfidf_idf(doc_n, df) if name == "TFIDF" else base_idf(doc_n, df)
    return {"lucene": lucene_idf, "robertson": robertson_idf}[idf](doc_n, df)


def presence(word, freq, doc_n):
    return [1.0 if word in freq[i] else 0.0 for i in range(doc_n)]


def occurrences(word, freq, doc_n):
    """How often each document holds `word`, as the double its count converts to."""
    return [float(freq[i].get(word, 0)) for i in range(doc_n)]


# What each weighting reads where a formula reads a term's value in a document.
WEIGHTINGS = {"presence": presence, "counts": occurrences}


def term_values(word, freq, doc_n, weighting="presence"):
    return WEIGHTINGS[weighting](word, freq, doc_n)


# ------------------------------------------------------------------- weights

def tfidf_tf(st, weighting="presence"):
    out = {}
    for t in st["df"]:
        v = term_values(t, st["freq"], st["doc_n"], weighting)
        out[t] = [div(v[i], float(st["dl"][i])) for i in range(st["doc_n"])]
    return out


def _per_doc(st, weight, weighting="presence"):
    out = {}
    for t in st["df"]:
        v = term_values(t, st["freq"], st["doc_n"], weighting)
        out[t] = [weight(v[j], float(st["dl"][j])) for j in range(st["doc_n"])]
    return out


def bm25_tf(st, k, b, weighting="presence"):
    avgdl = st["avgdl"]
    return _per_doc(st, lambda f, L: div(f * (k + 1), (div(L * b, avgdl) + (1 - b)) * k + f), weighting)


def bm11_tf(st, k, weighting="presence"):
    avgdl = st["avgdl"]
    return _per_doc(st, lambda f, L: div(f * (k + 1), div(L, avgdl) * k + f), weighting)


def bm15_tf(st, k, weighting="presence"):
    return _per_doc(st, lambda f, L: div((1 + k) * f, f + k), weighting)


def bm25l_tf(st, k, b, delta, weighting="presence"):
    avgdl = st["avgdl"]

    def weight(x, L):
        norm = (1 - b) + div(L * b, avgdl)
        s = div(x, norm) + delta
        return div(s * (k + 1), s + k)
    return _per_doc(st, weight, weighting)


def bm25plus_tf(st, k, b, delta, weighting="presence"):
    avgdl = st["avgdl"]

    def weight(x, L):
        norm = (1 - b) + div(L * b, avgdl)
        return div(x * (k + 1), norm * k + x) + delta
    return _per_doc(st, weight, weighting)


def bm25t_sum_log_c(st, word, b, weighting="presence"):
    v = term_values(word, st["freq"], st["doc_n"], weighting)
    s = 0.0
    for i in range(st["doc_n"]):
        c = div(v[i], div(float(st["dl"][i]), st["avgdl"]) * b + (1 - b))
        if c > 0:
            s = s + log(c)
    return s


def compute_optimal_k(df, word, k, sum_log_c, eps, max_iter):
    alpha = 1.0
    upper_bound = k
    i = 0
    while i < max_iter:
        if k > 1:
            g_value = div(k, k - 1) * log(k)
            g_prime = div((k - 1) - log(k), (k - 1) * (k - 1))
        else:
            g_value = k
            g_prime = 0.0
        if abs(g_prime) < eps:
            return k
        t = div(1 + sum_log_c, df.get(word, 0.0))
        f_value = (g_value - t) * (g_value - t)
        f_prime = ((g_value - t) + (g_value - t)) * g_prime
        if f_prime < eps:
            return k
        k_new = k - div(f_value, f_prime)
        if abs(k_new - k) < eps:
            return k_new
        if abs(k_new - k) < upper_bound:
            upper_bound = abs(k_new - k)
            k = k_new
        else:
            alpha = alpha * 0.5
            k = k - div(f_value, f_prime) * alpha
        i += 1
    return k


def bm25t_tf(st, k, b, eps, max_iter, weighting="presence"):
    """Returns (tf, optk_set) for the terms of df."""
    avgdl = st["avgdl"]
    tf, optk_set = {}, {}
    for t in st["df"]:
        sum_log_c = bm25t_sum_log_c(st, t, b, weighting)
        optk = compute_optimal_k(st["df"], t, k, sum_log_c, eps, max_iter)
        optk_set[t] = optk
        v = term_values(t, st["freq"], st["doc_n"], weighting)
        tf[t] = [div(v[j] * (optk + 1),
                     (div(float(st["dl"][j]) * b, avgdl) + (1 - b)) * optk + v[j])
                 for j in range(st["doc_n"])]
    return tf, optk_set


# ---------------------------------------------------------------------- BM25F

def bm25f_adjust(values, field_n, fill):
    values = list(values[:field_n])
    return values + [fill] * (field_n - len(values))


def bm25f_stats(corpus):
    """Field statistics of a field corpus whose fields list equally many documents."""
    out = {"field_dl": [], "field_avgdl": [], "field_df": [], "field_freq": [],
           "total_df": {}, "doc_n": 0}
    for field in corpus:
        st = init(field)
        out["field_dl"].append(st["dl"])
        out["field_avgdl"].append(st["avgdl"])
        out["field_df"].append(st["df"])
        out["field_freq"].append(st["freq"])
        for t in st["df"]:
            out["total_df"][t] = out["total_df"].get(t, 0.0) + 1.0
        out["doc_n"] = st["doc_n"]
    return out


def bm25f_tf(fs, field_n, k, b, w, weighting="presence"):
    doc_n = fs["doc_n"]
    tf = {}
    for i in range(field_n):
        for word in fs["field_df"][i]:
            v = term_values(word, fs["field_freq"][i], doc_n, weighting)
            v = [div(v[j] * w[i],
                     div(float(fs["field_dl"][i][j]) * b[i], fs["field_avgdl"][i]) + (1 - b[i]))
                 for j in range(doc_n)]
            if word in tf:
                tf[word] = [tf[word][j] + v[j] for j in range(doc_n)]
            else:
                tf[word] = v
    return {t: [div((1 + k) * c, k + c) for c in vec] for t, vec in tf.items()}


def bm25f_idf(fs, idf="designed"):
    # The field count total_df stands where the other classes read df, for
    # every choice.
    return idf_table("BM25F", fs["doc_n"], fs["total_df"], idf)


# ------------------------------------------------------------------- scoring

def get_scores(doc_n, tf, idf, queries):
    out = []
    for query in queries:
        score = [0.0] * doc_n
        for tok in query:
            if tok in tf:
                weights, d = tf[tok], idf.get(tok, 0.0)
                for i in range(doc_n):
                    score[i] = weights[i] * d + score[i]
        out.append(score)
    return out


# --------------------------------------------------------------------- fits

DEFAULTS = {
    "TFIDF": {},
    "BM25": {"k": 1.5, "b": 0.75},
    "BM11": {"k": 1.5},
    "BM15": {"k": 1.5},
    "BM25L": {"k": 1.5, "b": 0.75, "delta": 1.0},
    "BM25Plus": {"k": 1.5, "b": 0.75, "delta": 1.0},
    "BM25T": {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100},
    "BM25F": {"k": 1.5, "b": [0.75, 0.75], "w": [3.0, 1.0]},
}


def weights(name, st, params, weighting="presence"):
    """tf (and for BM25T optk_set) of a single-field class on statistics st."""
    p = dict(DEFAULTS[name], **params)
    if name == "TFIDF":
        return {"tf": tfidf_tf(st, weighting)}
    if name == "BM25":
        return {"tf": bm25_tf(st, p["k"], p["b"], weighting)}
    if name == "BM11":
        return {"tf": bm11_tf(st, p["k"], weighting)}
    if name == "BM15":
        return {"tf": bm15_tf(st, p["k"], weighting)}
    if name == "BM25L":
        return {"tf": bm25l_tf(st, p["k"], p["b"], p["delta"], weighting)}
    if name == "BM25Plus":
        return {"tf": bm25plus_tf(st, p["k"], p["b"], p["delta"], weighting)}
    if name == "BM25T":
        tf, optk = bm25t_tf(st, p["k"], p["b"], p["eps"], p["max_iter"], weighting)
        return {"tf": tf, "optk_set": optk}
    raise ValueError(name)


def fit(name, corpus, params=None, weighting="presence", idf="designed"):
    """All tables that set_model of class `name` builds on a new object.

    `weighting` is "presence" (the default) or "counts", which reads each
    term's occurrence count wherever presence is read; `idf` is "designed"
    (the class's own, the default), "lucene" or "robertson".
    """
    if weighting not in WEIGHTINGS or idf not in IDF_CHOICES:
        raise ValueError(f"weighting {weighting!r}, idf {idf!r}")
    params = dict(DEFAULTS[name], **(params or {}))
    if name == "BM25F":
        field_n = len(corpus)
        b = bm25f_adjust(params["b"], field_n, 0.75)
        w = bm25f_adjust(params["w"], field_n, 1.0)
        fs = bm25f_stats(corpus)
        out = {"k": params["k"], "b": b, "w": w, "doc_n": fs["doc_n"],
               "field_dl": fs["field_dl"], "field_avgdl": fs["field_avgdl"],
               "field_freq": fs["field_freq"], "total_df": fs["total_df"],
               "dl": [], "freq": [], "df": {}, "avgdl": 0.0,
               "tf": bm25f_tf(fs, field_n, params["k"], b, w, weighting),
               "idf": bm25f_idf(fs, idf)}
        return out
    st = init(corpus)
    out = dict(st)
    out.update(params)
    out["idf"] = idf_table(name, st["doc_n"], st["df"], idf)
    out.update(weights(name, st, params, weighting))
    return out


def reference_scores(name, corpus, queries, params=None, weighting="presence", idf="designed"):
    """The dense scores of `queries` against class `name` fitted on `corpus`."""
    fitted = fit(name, corpus, params, weighting, idf)
    return get_scores(fitted["doc_n"], fitted["tf"], fitted["idf"], queries)


# ------------------------------------------------------- comparison helpers

def bits(x):
    return struct.pack("<d", x)


def canon(value):
    """A form of a converted table in which floats compare by their bits.

    Every NaN is one value here: the sign and payload of a NaN depend on
    which operation made it (0.0 / 0.0 on x86 gives a negative NaN, Python's
    float("nan") a positive one) and carry no meaning for the model.
    """
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("float", bits(value))
    if isinstance(value, dict):
        return {key: canon(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [canon(v) for v in value]
    return value


BASE_ATTRIBUTES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
# Attributes each class registers beyond Base's seven.
OWN_ATTRIBUTES = {
    "Base": [],
    "TFIDF": [],
    "BM25": ["k", "b"],
    "BM11": ["k"],
    "BM15": ["k"],
    "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set"],
    "BM25F": ["k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
}


def attribute_names(obj):
    cls = type(obj)
    return sorted(n for n in dir(cls) if isinstance(getattr(cls, n, None), property))


def snapshot(obj, exclude=()):
    """Every registered attribute of a model, canonicalised."""
    return {n: canon(getattr(obj, n)) for n in attribute_names(obj) if n not in exclude}


def first_difference(actual, expected, path="value"):
    """Path and values of the first place where two tables differ, or None."""
    a, e = canon(actual), canon(expected)
    if a == e:
        return None
    if isinstance(a, dict) and isinstance(e, dict):
        if a.keys() != e.keys():
            return f"{path}: keys {sorted(a)} != {sorted(e)}"
        for key in a:
            d = first_difference(actual[key], expected[key], f"{path}[{key!r}]")
            if d:
                return d
    if isinstance(a, list) and isinstance(e, list):
        if len(a) != len(e):
            return f"{path}: length {len(a)} != {len(e)}"
        for i in range(len(a)):
            d = first_difference(actual[i], expected[i], f"{path}[{i}]")
            if d:
                return d
    return f"{path}: {actual!r} != {expected!r}"


def assert_same(actual, expected, what="value"):
    d = first_difference(actual, expected, what)
    assert d is None, d


def check_topk(scores, top_scores, top_indices, n):
    """Checks one query's top-k against its dense score vector.

    The kept entries must be the n best scores, descending, with every NaN
    after every number; each index must be distinct and point at a document
    with exactly that score. The order among equal scores is free.
    """
    assert len(top_scores) == len(top_indices) == n
    assert len(set(top_indices)) == n
    for s, i in zip(top_scores, top_indices):
        assert 0 <= i < len(scores)
        assert bits(scores[i]) == bits(s), (i, scores[i], s)
    numbers = sorted((s for s in scores if not math.isnan(s)), reverse=True)
    kept = [s for s in top_scores if not math.isnan(s)]
    assert kept == numbers[:len(kept)]
    # all NaNs form the tail, and only once the numbers are used up
    assert all(math.isnan(s) for s in top_scores[len(kept):])
    assert len(kept) == min(n, len(numbers))
