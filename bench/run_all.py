"""Runs the whole quillrank benchmark and writes bench/results.json and bench/results.md.

Usage (normally through `bash run.sh bench [options]`):
  python bench/run_all.py [--quick] [--engines quillrank,bm25s,rank_bm25]
                          [--skip-scale] [--skip-leak] [--scale-docs 10000,100000,1000000]

Steps, each engine and each scale point in a process of its own, one after the
other, so that every figure comes from the same machine in the same run:
  1. prepare the WordNet corpus and queries once (cached under bench/data/);
  2. bench/engine.py for quillrank, bm25s and rank_bm25 on that cache, each
     pinned to one core (the peers run on one thread), then quillrank again
     on every core the run may use;
  3. bench/scale.py for quillrank on synthetic Zipf corpora, pinned to one core;
  4. bench/leak_check.py;
  5. bench/pages.py draws the plots of the page (bench/results.md).
An engine that fails (for example quillrank not yet built) is reported as
failed and the others still run.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import pages  # noqa: E402
import prepare  # noqa: E402

ENGINES = ("quillrank", "bm25s", "rank_bm25")
# quillrank's fit runs on every core it may use, so it is also measured
# unpinned, beside the one-core figures that compare with the peers.
ALL_CORES = "quillrank_all_cores"
FIT_LABEL = {
    "quillrank": "BM25().set_model(corpus)",
    "bm25s": "BM25().index(corpus)",
    "rank_bm25": "BM25Okapi(corpus)",
}

# Targets the benchmark reports against.
FIT_VS_BM25S = 1.0       # quillrank fit at least as fast as bm25s indexing
FIT_VS_RANK = 20.0       # and >= 20x faster than rank-bm25's constructor
QPS_VS_BM25S = 3.0
QPS_VS_RANK = 100.0
BYTES_PER_POSTING = 48
BYTES_PER_TOKEN = 100


def versions():
    from importlib.metadata import PackageNotFoundError, version
    out = {}
    for name in ("quillrank", "bm25s", "rank-bm25", "numpy", "scipy"):
        try:
            out[name] = version(name)
        except PackageNotFoundError:
            out[name] = None
    return out


def pinned_environment():
    """The environment of a process pinned to one core: the numerical
    libraries are told to start no thread pools of their own either."""
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = "1"
    return env


def run_child(label, argv, timeout, core=None):
    """Runs one measuring process, on the one CPU `core` when given (else on
    every CPU this process may use); returns (result dict or None, error or None)."""
    fd, out = tempfile.mkstemp(prefix="quillrank-bench-", suffix=".json")
    os.close(fd)
    os.remove(out)
    cmd = [sys.executable, *argv, "--out", out]
    load = os.getloadavg()[0]
    pinning = {}
    if core is not None:
        pinning = {"env": pinned_environment(),
                   "preexec_fn": lambda: os.sched_setaffinity(0, {core})}
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, cwd=ROOT, timeout=timeout, stderr=subprocess.PIPE,
                              text=True, **pinning)
    except subprocess.TimeoutExpired:
        return None, "timed out after %d s" % timeout
    wall = time.perf_counter() - t0
    try:
        if proc.returncode != 0 or not os.path.exists(out):
            tail = (proc.stderr or "").strip().splitlines()[-12:]
            sys.stderr.write("%s failed (exit %d):\n    %s\n"
                             % (label, proc.returncode, "\n    ".join(tail)))
            last = tail[-1] if tail else "no output"
            return None, "exit %d: %s" % (proc.returncode, last)
        with open(out) as f:
            result = json.load(f)
        result["process_wall_s"] = wall
        # Another busy process on the machine skews every figure; kept so a
        # reader can tell a quiet run from a noisy one.
        result["loadavg_1min_before"] = load
        return result, None
    finally:
        if os.path.exists(out):
            os.remove(out)


def overlap(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return None
    total = 0.0
    for x, y in zip(a[:n], b[:n]):
        total += len(set(x) & set(y)) / max(1, len(x))
    return {"queries": n, "mean_overlap_at_10": total / n}


def target(name, required, measured, ok, note):
    return {"target": name, "required": required, "measured": measured,
            "met": ok, "note": note}


def by_cpu(first, second, key):
    """The same ratio by CPU time, the steadier one on a busy machine."""
    if key not in first or key not in second:
        return ""
    return "; by CPU time %.2fx" % (first[key] / second[key])


def evaluate(engines, scale):
    q = engines.get("quillrank")
    s = engines.get("bm25s")
    r = engines.get("rank_bm25")
    out = []

    def ratio(num, den):
        return num / den if num is not None and den else None

    if q and s:
        x = ratio(s["fit_best_s"], q["fit_best_s"])
        out.append(target("BM25 fit no slower than bm25s indexing",
                           ">= %.0fx" % FIT_VS_BM25S, "%.2fx" % x, x >= FIT_VS_BM25S,
                           "bm25s %.3f s / quillrank %.3f s%s" % (s["fit_best_s"], q["fit_best_s"],
                                                                  by_cpu(s, q, "fit_cpu_best_s"))))
    if q and r:
        x = ratio(r["fit_best_s"], q["fit_best_s"])
        out.append(target("BM25 fit vs rank-bm25 constructor",
                           ">= %.0fx" % FIT_VS_RANK, "%.2fx" % x, x >= FIT_VS_RANK,
                           "rank-bm25 %.3f s / quillrank %.3f s%s" % (r["fit_best_s"], q["fit_best_s"],
                                                                      by_cpu(r, q, "fit_cpu_best_s"))))
    if q and s:
        x = ratio(q["qps_best"], s["qps_best"])
        out.append(target("batch top-10 throughput vs bm25s",
                           ">= %.0fx" % QPS_VS_BM25S, "%.2fx" % x, x >= QPS_VS_BM25S,
                           "quillrank %.1f q/s / bm25s %.1f q/s%s" % (q["qps_best"], s["qps_best"],
                                                                      by_cpu(q, s, "qps_cpu_best"))))
    if q and r:
        x = ratio(q["qps_best"], r["qps_best"])
        out.append(target("batch top-10 throughput vs rank-bm25",
                           ">= %.0fx" % QPS_VS_RANK, "%.1fx" % x, x >= QPS_VS_RANK,
                           "quillrank %.1f q/s / rank-bm25 %.2f q/s (%d queries)%s"
                           % (q["qps_best"], r["qps_best"], r["queries"], by_cpu(q, r, "qps_cpu_best"))))
    if q:
        budget = BYTES_PER_POSTING * q["postings"] + BYTES_PER_TOKEN * q["distinct_tokens"]
        out.append(target("fitted model size (WordNet)",
                           "<= %.1f MiB (48 B/posting + 100 B/token)" % (budget / 2**20),
                           "%.1f MiB (%.1f B/posting)" % (q["model_rss_bytes"] / 2**20,
                                                         q["model_bytes_per_posting"]),
                           q["model_rss_bytes"] <= budget,
                           "%d postings, %d distinct tokens" % (q["postings"], q["distinct_tokens"])))
    big = [p for p in scale if p.get("documents") == 1_000_000]
    if big:
        p = big[0]
        ok = bool(p.get("answered")) and not p.get("error")
        out.append(target("1,000,000-document corpus fits and answers", "yes",
                          "yes" if ok else "no",
                          ok, p.get("error") or "fit %.2f s, %.3f ms/query"
                          % (p["fit_s"], p["query_ms_per_query_best"])))
    return out


def mib(x):
    return "%.1f" % (x / 2**20) if x is not None else "n/a"


LABELS = {"quillrank": "quillrank", ALL_CORES: "quillrank, all cores",
          "bm25s": "bm25s", "rank_bm25": "rank-bm25"}


def threads_text(e):
    """Cores the engine's process was allowed, and the threads it ran on them."""
    cores = e.get("cores_allowed")
    threads = e.get("threads")
    if not cores or not threads:
        return "not recorded"
    return "%d core%s; fit %d thread%s, queries %d" % (
        len(cores), "" if len(cores) == 1 else "s", threads["fit"],
        "" if threads["fit"] == 1 else "s", threads["query"])


def provenance_lines(res):
    m = res["machine"]
    g = res.get("git") or {}
    s = res.get("settings", {})
    lines = ["Run of %s on %s (%s logical CPUs, %.0f GiB RAM), Python %s, Linux %s."
             % (res["date_utc"], m["cpu_model"], m["logical_cpus"],
                (m["mem_total_bytes"] or 0) / 2**30, m["python"], m["kernel"]),
             "quillrank built from commit %s." % pages.commit_text(g)]
    loads = [e["loadavg_1min_before"] for e in res["engines"].values()
             if "loadavg_1min_before" in e]
    loads += [p["loadavg_1min_before"] for p in res.get("scale", [])
              if "loadavg_1min_before" in p]
    lines.append("1-minute load average: %s at the start%s."
                 % (pages.load_text(res["loadavg_at_start"][0]),
                    ", %.2f-%.2f before the measuring processes" % (min(loads), max(loads))
                    if loads else ""))
    if "pinned_core" in s:
        lines.append("Every engine and every scale point ran pinned to CPU %d (one core, "
                     "thread pools of the numerical libraries set to one); the row "
                     "\"quillrank, all cores\" ran on CPUs %s."
                     % (s["pinned_core"], ",".join(map(str, s["cores_available"]))))
    if res["loadavg_at_start"][0] > (m["logical_cpus"] or 1):
        lines.append("**The machine was busy**: wall times are several times their idle value; "
                     "the CPU-time columns, and the targets' ratios by CPU time, compare better.")
    if s.get("quick"):
        lines.append("A `--quick` run: fewer repetitions and no million-document point.")
    v = res["versions"]
    lines.append("Versions: quillrank %s, bm25s %s, rank-bm25 %s, numpy %s, scipy %s."
                 % (v.get("quillrank"), v.get("bm25s"), v.get("rank-bm25"),
                    v.get("numpy"), v.get("scipy")))
    return [line + "  " for line in lines[:-1]] + lines[-1:]


def engine_rows(res):
    q = res["engines"].get("quillrank")
    rows = ["| engine | cores and threads | fit s (best / median) | fit peak RSS growth MiB | "
            "model MiB | model B/posting | queries timed | q/s (best / median) | "
            "fit time / quillrank's | quillrank q/s / engine's | "
            "fit CPU s (best) | q/s by CPU time (best) |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in ENGINES + (ALL_CORES,):
        e = res["engines"].get(name)
        if e is None:
            if name in res["engine_errors"]:
                rows.append("| %s | failed: %s | | | | | | | | | | |"
                            % (LABELS[name], res["engine_errors"][name].replace("|", "/")))
            continue
        if q:
            fit_ratio = "%.2f" % (e["fit_best_s"] / q["fit_best_s"])
            qps_ratio = "%.2f" % (q["qps_best"] / e["qps_best"])
        else:
            fit_ratio = qps_ratio = "n/a"
        cpu_fit = "%.3f" % e["fit_cpu_best_s"] if "fit_cpu_best_s" in e else "n/a"
        cpu_qps = "%.1f" % e["qps_cpu_best"] if "qps_cpu_best" in e else "n/a"
        rows.append("| %s %s | %s | %.3f / %.3f | %s | %s | %.1f | %d | %.1f / %.1f | %s | %s | %s | %s |"
                    % (LABELS[name], e.get("version"), threads_text(e), e["fit_best_s"],
                       e["fit_median_s"], mib(e["fit_peak_rss_growth_bytes"]),
                       mib(e["model_rss_bytes"]), e["model_bytes_per_posting"], e["queries"],
                       e["qps_best"], e["qps_median"], fit_ratio, qps_ratio, cpu_fit, cpu_qps))
    return rows


def scale_rows(res):
    rows = ["| documents | postings | distinct tokens | fit s | fit peak RSS growth MiB | "
            "model MiB | model B/posting | budget MiB | top-10 ms/query | "
            "top-10 CPU ms/query | answered |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for p in res["scale"]:
        if p.get("error"):
            rows.append("| %d | | | failed: %s | | | | | | | no |"
                        % (p["documents"], p["error"].replace("|", "/")))
            continue
        cpu_q = ("%.3f" % p["query_cpu_ms_per_query_best"]
                 if "query_cpu_ms_per_query_best" in p else "n/a")
        rows.append("| %d | %d | %d | %.2f | %s | %s | %.1f | %s | %.3f | %s | %s |"
                    % (p["documents"], p["postings"], p["distinct_tokens"], p["fit_s"],
                       mib(p["fit_peak_rss_growth_bytes"]), mib(p["model_rss_bytes"]),
                       p["model_bytes_per_posting"], mib(p["model_budget_bytes"]),
                       p["query_ms_per_query_best"], cpu_q,
                       "yes" if p["answered"] else "no"))
    return rows


def plots(res):
    """The figures a reader would rather look at than read, as image links."""
    measured = [(LABELS[n] + " " + (res["engines"][n].get("version") or ""), res["engines"][n])
                for n in ENGINES + (ALL_CORES,) if n in res["engines"]]
    links = [
        pages.grouped_bar_chart(
            "main-qps", "Top-10 queries per second, WordNet (best)", "queries/s (log scale)",
            [(l, {"by wall time": e["qps_best"], "by CPU time": e["qps_cpu_best"]}) for l, e in measured],
            log=True),
        pages.grouped_bar_chart(
            "main-fit", "Fit time, WordNet (best)", "seconds (log scale)",
            [(l, {"wall": e["fit_best_s"], "CPU": e["fit_cpu_best_s"]}) for l, e in measured], log=True),
        pages.bar_chart("main-bytes", "Fitted model resident size, WordNet", "bytes per posting",
                        [(l, e["model_bytes_per_posting"]) for l, e in measured]),
    ]
    points = [p for p in res.get("scale", []) if not p.get("error")]
    if len(points) > 1:
        docs = [p["documents"] for p in points]
        links.append(pages.line_chart(
            "main-scale", "quillrank, synthetic Zipf corpora", "documents",
            "seconds or ms",
            {"fit s": (docs, [p["fit_s"] for p in points]),
             "top-10 ms per query": (docs, [p["query_ms_per_query_best"] for p in points])}))
        links.append(pages.line_chart(
            "main-scale-bytes", "Fitted model resident size against the budget", "documents",
            "bytes per posting",
            {"model": (docs, [p["model_bytes_per_posting"] for p in points]),
             "budget (48 B/posting + 100 B/token)":
                 (docs, [p["model_budget_bytes"] / p["postings"] for p in points])},
            logy=False))
    return links


def render_markdown(res, with_plots=False):
    lines = ["# Benchmark figures: quillrank, rank-bm25 and bm25s", ""]
    lines += provenance_lines(res)
    c = res["corpus"]
    lines += ["", "WordNet corpus: %d documents, %d tokens, %d postings, %d distinct tokens; "
              "%d queries (%d query tokens). How each figure is taken: "
              "[bench/README.md](README.md)."
              % (c["documents"], c["tokens"], c["postings"], c["distinct_tokens"],
                 c["queries"], c["query_tokens"]), ""]
    links = plots(res) if with_plots else []
    for link in links[:3]:
        lines += [link, ""]
    lines += engine_rows(res)
    if res.get("agreement"):
        lines.append("")
        for k, a in res["agreement"].items():
            lines.append("Top-10 overlap %s: %.3f over %d queries.  "
                         % (k, a["mean_overlap_at_10"], a["queries"]))
    if res.get("scale"):
        pinned = "pinned_core" in res.get("settings", {})
        lines += ["", "## Scale curve (quillrank BM25%s, synthetic Zipf corpus)"
                  % (" on one core" if pinned else ""), ""]
        for link in links[3:]:
            lines += [link, ""]
        lines += scale_rows(res)
    if res.get("leak_check"):
        lc = res["leak_check"]
        lines += ["", "## Leak check", "", "Exit %s; %s" % (lc["exit"], lc.get("verdict", ""))]
    if res.get("targets"):
        lines += ["", "## Targets", "", "| target | required | measured | met | detail |",
                  "|---|---|---|---|---|"]
        for t in res["targets"]:
            lines.append("| %s | %s | %s | %s | %s |"
                         % (t["target"], t["required"], t["measured"],
                            "yes" if t["met"] else "no", t["note"]))
    return "\n".join(lines) + "\n"


def write_page(res, md_path):
    """The page of a run: its tables, and the plots for a full run's page."""
    quick = res.get("settings", {}).get("quick")
    # Derived from the figures, so a page written again shows the targets
    # as the current code states them.
    res = dict(res, targets=evaluate(res["engines"], res.get("scale", [])))
    text = render_markdown(res, with_plots=not quick)
    pages.write(md_path, "the JSON beside it (bench/run_all.py)", [text])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="smaller run for development: no 1M point, fewer repetitions")
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--skip-scale", action="store_true")
    ap.add_argument("--skip-leak", action="store_true")
    ap.add_argument("--scale-docs", default=None,
                    help="comma-separated document counts (default 10000,100000,1000000)")
    ap.add_argument("--fit-reps", type=int, default=None)
    ap.add_argument("--query-reps", type=int, default=None)
    ap.add_argument("--rank-bm25-queries", type=int, default=None,
                    help="queries timed for rank-bm25 (default 100)")
    ap.add_argument("--core", type=int, default=None,
                    help="the CPU every pinned process runs on (default: the last one this run may use)")
    ap.add_argument("--no-all-cores", action="store_true",
                    help="leave out the run of quillrank on every core")
    ap.add_argument("--timeout", type=int, default=900,
                    help="seconds allowed to each measuring process")
    ap.add_argument("--out", default=None,
                    help="default bench/results.json; bench/data/results-quick.json with --quick")
    ap.add_argument("--render", metavar="RESULTS_JSON",
                    help="only rewrite the .md tables beside an existing results file")
    args = ap.parse_args()
    if args.render:
        with open(args.render) as f:
            res = json.load(f)
        write_page(res, os.path.splitext(args.render)[0] + ".md")
        return 0
    if args.out is None:
        # A quick run must not overwrite the figures the README quotes.
        args.out = os.path.join(HERE, "data", "results-quick.json") if args.quick \
            else os.path.join(HERE, "results.json")

    fit_reps = args.fit_reps or (1 if args.quick else 3)
    query_reps = args.query_reps or (2 if args.quick else 5)
    rank_queries = args.rank_bm25_queries or (20 if args.quick else 100)
    scale_docs = ([int(x) for x in args.scale_docs.split(",")] if args.scale_docs
                  else ([10_000, 100_000] if args.quick else [10_000, 100_000, 1_000_000]))
    engines = [e for e in args.engines.split(",") if e]
    for e in engines:
        if e not in ENGINES:
            ap.error("unknown engine %r" % e)

    core = args.core if args.core is not None else max(os.sched_getaffinity(0))
    started = time.perf_counter()
    res = {
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": pages.machine_info(),
        "versions": versions(),
        "git": pages.git_state(),
        "settings": {"k1": 1.5, "b": 0.75, "top": 10, "fit_reps": fit_reps,
                     "query_reps": query_reps, "rank_bm25_queries": rank_queries,
                     "quick": args.quick, "pinned_core": core,
                     "cores_available": sorted(os.sched_getaffinity(0))},
        "engines": {},
        "engine_errors": {},
    }
    m = res["machine"]
    print("machine: %s, %s logical CPUs, %.1f GiB, Python %s"
          % (m["cpu_model"], m["logical_cpus"], (m["mem_total_bytes"] or 0) / 2**30, m["python"]))
    print("versions: %s" % ", ".join("%s %s" % kv for kv in res["versions"].items()))
    load = os.getloadavg()
    res["loadavg_at_start"] = load
    if load[0] > 0.5:
        print("warning: 1-minute load average is %.2f: other work on this machine "
              "will distort the timings" % load[0])

    res["corpus"] = prepare.build()
    data = prepare.DEFAULT_OUT

    runs = [(name, name, core) for name in engines]
    if "quillrank" in engines and not args.no_all_cores:
        runs.append((ALL_CORES, "quillrank", None))
    for label, name, pinned in runs:
        argv = [os.path.join(HERE, "engine.py"), name, "--data", data,
                "--fit-reps", str(fit_reps), "--query-reps", str(query_reps)]
        if name == "rank_bm25":
            # Each rank-bm25 query takes tens of milliseconds in Python: one
            # pass over a prefix of the batch gives its rate.
            argv += ["--query-limit", str(rank_queries), "--query-reps", "1"]
        print("running %s ..." % label, flush=True)
        result, err = run_child(label, argv, args.timeout, pinned)
        if err:
            res["engine_errors"][label] = err
            print("  %s: FAILED (%s)" % (label, err), flush=True)
        else:
            res["engines"][label] = result

    eng = res["engines"]
    top = {k: v.pop("top_indices") for k, v in eng.items()}
    top.pop(ALL_CORES, None)
    res["agreement"] = {}
    if "quillrank" in top:
        for other in ("bm25s", "rank_bm25"):
            if other in top:
                a = overlap(top["quillrank"], top[other])
                if a:
                    res["agreement"]["quillrank vs " + other] = a

    res["scale"] = []
    if not args.skip_scale:
        for n in scale_docs:
            print("running scale point %d documents ..." % n, flush=True)
            argv = [os.path.join(HERE, "scale.py"), "--docs", str(n)]
            if args.quick:
                argv += ["--query-reps", "1"]
            result, err = run_child("scale %d" % n, argv, args.timeout, core)
            if err:
                print("  scale %d: FAILED (%s)" % (n, err), flush=True)
                res["scale"].append({"documents": n, "error": err})
            else:
                res["scale"].append(result)

    if not args.skip_leak:
        print("running leak check ...", flush=True)
        argv = [sys.executable, os.path.join(HERE, "leak_check.py")]
        if args.quick:
            argv += ["--cycles", "100"]
        try:
            proc = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True,
                                  timeout=args.timeout)
            out = proc.stdout.strip().splitlines()
            for line in out:
                print("  " + line)
            if proc.returncode not in (0, 1) and proc.stderr:
                sys.stderr.write(proc.stderr[-2000:])
            res["leak_check"] = {"exit": proc.returncode, "output": out,
                                 "verdict": out[-1] if out else ""}
        except subprocess.TimeoutExpired:
            res["leak_check"] = {"exit": None, "verdict": "timed out"}

    res["targets"] = evaluate(eng, res["scale"])
    res["total_wall_s"] = time.perf_counter() - started

    with open(args.out, "w") as f:
        json.dump(res, f, indent=1)
        f.write("\n")
    md_path = os.path.splitext(args.out)[0] + ".md"
    print()
    print(render_markdown(res))
    write_page(res, md_path)
    print("wrote %s and %s (%.0f s in all)"
          % (os.path.relpath(args.out, ROOT), os.path.relpath(md_path, ROOT),
             res["total_wall_s"]))
    failed = bool(res["engine_errors"]) or any(p.get("error") for p in res["scale"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
