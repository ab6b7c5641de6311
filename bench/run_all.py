"""Runs the whole quillrank benchmark and writes bench/results.json and bench/results.md.

Usage (normally through `bash run.sh bench [options]`):
  python bench/run_all.py [--quick] [--engines quillrank,bm25s,rank_bm25]
                          [--skip-scale] [--skip-leak] [--scale-docs 10000,100000,1000000]

Steps, each engine and each scale point in a process of its own, one after the
other, so that every figure comes from the same machine in the same run:
  1. prepare the WordNet corpus and queries once (cached under bench/data/);
  2. bench/engine.py for quillrank, bm25s and rank_bm25 on that cache;
  3. bench/scale.py for quillrank on synthetic Zipf corpora;
  4. bench/leak_check.py.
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

import prepare  # noqa: E402

ENGINES = ("quillrank", "bm25s", "rank_bm25")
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


def machine_info():
    cpu = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) * 1024
                    break
    except OSError:
        pass
    try:
        affinity = len(os.sched_getaffinity(0))
    except AttributeError:
        affinity = None
    return {
        "cpu_model": cpu,
        "logical_cpus": os.cpu_count(),
        "cpus_available": affinity,
        "mem_total_bytes": mem,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "python_impl": platform.python_implementation(),
    }


def versions():
    from importlib.metadata import PackageNotFoundError, version
    out = {}
    for name in ("quillrank", "bm25s", "rank-bm25", "numpy", "scipy"):
        try:
            out[name] = version(name)
        except PackageNotFoundError:
            out[name] = None
    return out


def git_state():
    def git(*args):
        try:
            return subprocess.run(["git", *args], cwd=ROOT, capture_output=True,
                                  text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""
    return {"commit": git("rev-parse", "--verify", "-q", "HEAD") or None,
            "dirty": bool(git("status", "--porcelain"))}


def run_child(label, argv, timeout):
    """Runs one measuring process; returns (result dict or None, error or None)."""
    fd, out = tempfile.mkstemp(prefix="quillrank-bench-", suffix=".json")
    os.close(fd)
    os.remove(out)
    cmd = [sys.executable, *argv, "--out", out]
    load = os.getloadavg()[0]
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, cwd=ROOT, timeout=timeout, stderr=subprocess.PIPE,
                              text=True)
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
                           "bm25s %.3f s / quillrank %.3f s" % (s["fit_best_s"], q["fit_best_s"])))
    if q and r:
        x = ratio(r["fit_best_s"], q["fit_best_s"])
        out.append(target("BM25 fit vs rank-bm25 constructor",
                           ">= %.0fx" % FIT_VS_RANK, "%.2fx" % x, x >= FIT_VS_RANK,
                           "rank-bm25 %.3f s / quillrank %.3f s" % (r["fit_best_s"], q["fit_best_s"])))
    if q and s:
        x = ratio(q["qps_best"], s["qps_best"])
        out.append(target("batch top-10 throughput vs bm25s",
                           ">= %.0fx" % QPS_VS_BM25S, "%.2fx" % x, x >= QPS_VS_BM25S,
                           "quillrank %.1f q/s / bm25s %.1f q/s" % (q["qps_best"], s["qps_best"])))
    if q and r:
        x = ratio(q["qps_best"], r["qps_best"])
        out.append(target("batch top-10 throughput vs rank-bm25",
                           ">= %.0fx" % QPS_VS_RANK, "%.1fx" % x, x >= QPS_VS_RANK,
                           "quillrank %.1f q/s / rank-bm25 %.2f q/s (%d queries)"
                           % (q["qps_best"], r["qps_best"], r["queries"])))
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


def render_markdown(res):
    lines = []
    m = res["machine"]
    lines.append("Run of %s on %s (%s logical CPUs, %.0f GiB RAM), Python %s, Linux %s; "
                 "1-minute load average at start %.2f."
                 % (res["date_utc"], m["cpu_model"], m["logical_cpus"],
                    (m["mem_total_bytes"] or 0) / 2**30, m["python"], m["kernel"],
                    res["loadavg_at_start"][0]))
    g = res.get("git") or {}
    if g.get("commit"):
        lines.append("quillrank built from commit %s%s."
                     % (g["commit"][:12], " plus uncommitted changes" if g.get("dirty") else ""))
    v = res["versions"]
    lines.append("Versions: quillrank %s, bm25s %s, rank-bm25 %s, numpy %s, scipy %s."
                 % (v.get("quillrank"), v.get("bm25s"), v.get("rank-bm25"),
                    v.get("numpy"), v.get("scipy")))
    c = res["corpus"]
    lines.append("")
    lines.append("WordNet corpus: %d documents, %d tokens, %d postings, %d distinct tokens; "
                 "%d queries (%d query tokens)."
                 % (c["documents"], c["tokens"], c["postings"], c["distinct_tokens"],
                    c["queries"], c["query_tokens"]))
    lines.append("")
    lines.append("| engine | fit s (best / median) | fit peak RSS growth MiB | model MiB | "
                 "model B/posting | queries timed | q/s (best / median) | "
                 "fit time / quillrank's | quillrank q/s / engine's | "
                 "fit CPU s (best) | q/s by CPU time (best) |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
    q = res["engines"].get("quillrank")
    for name in ENGINES:
        e = res["engines"].get(name)
        if e is None:
            if name in res["engine_errors"]:
                lines.append("| %s | failed: %s | | | | | | | |"
                             % (name, res["engine_errors"][name].replace("|", "/")))
            continue
        if q:
            fit_ratio = "%.2f" % (e["fit_best_s"] / q["fit_best_s"])
            qps_ratio = "%.2f" % (q["qps_best"] / e["qps_best"])
        else:
            fit_ratio = qps_ratio = "n/a"
        cpu_fit = "%.3f" % e["fit_cpu_best_s"] if "fit_cpu_best_s" in e else "n/a"
        cpu_qps = "%.1f" % e["qps_cpu_best"] if "qps_cpu_best" in e else "n/a"
        lines.append("| %s %s | %.3f / %.3f | %s | %s | %.1f | %d | %.1f / %.1f | %s | %s | %s | %s |"
                     % (name, e.get("version"), e["fit_best_s"], e["fit_median_s"],
                        mib(e["fit_peak_rss_growth_bytes"]), mib(e["model_rss_bytes"]),
                        e["model_bytes_per_posting"], e["queries"], e["qps_best"],
                        e["qps_median"], fit_ratio, qps_ratio, cpu_fit, cpu_qps))
    if res.get("agreement"):
        lines.append("")
        for k, a in res["agreement"].items():
            lines.append("Top-10 overlap %s: %.3f over %d queries."
                         % (k, a["mean_overlap_at_10"], a["queries"]))
    if res.get("scale"):
        lines.append("")
        lines.append("Scale curve (quillrank BM25, synthetic Zipf corpus):")
        lines.append("")
        lines.append("| documents | postings | distinct tokens | fit s | fit peak RSS growth MiB | "
                     "model MiB | model B/posting | budget MiB | top-10 ms/query | "
                     "top-10 CPU ms/query | answered |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
        for p in res["scale"]:
            if p.get("error"):
                lines.append("| %d | | | failed: %s | | | | | | | no |"
                             % (p["documents"], p["error"].replace("|", "/")))
                continue
            cpu_q = ("%.3f" % p["query_cpu_ms_per_query_best"]
                     if "query_cpu_ms_per_query_best" in p else "n/a")
            lines.append("| %d | %d | %d | %.2f | %s | %s | %.1f | %s | %.3f | %s | %s |"
                         % (p["documents"], p["postings"], p["distinct_tokens"], p["fit_s"],
                            mib(p["fit_peak_rss_growth_bytes"]), mib(p["model_rss_bytes"]),
                            p["model_bytes_per_posting"], mib(p["model_budget_bytes"]),
                            p["query_ms_per_query_best"], cpu_q,
                            "yes" if p["answered"] else "no"))
    if res.get("leak_check"):
        lc = res["leak_check"]
        lines.append("")
        lines.append("Leak check: exit %s; %s" % (lc["exit"], lc.get("verdict", "")))
    if res.get("targets"):
        lines.append("")
        lines.append("| target | required | measured | met | detail |")
        lines.append("|---|---|---|---|---|")
        for t in res["targets"]:
            lines.append("| %s | %s | %s | %s | %s |"
                         % (t["target"], t["required"], t["measured"],
                            "yes" if t["met"] else "no", t["note"]))
    return "\n".join(lines) + "\n"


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
        md_path = os.path.splitext(args.render)[0] + ".md"
        with open(md_path, "w") as f:
            f.write(render_markdown(res))
        print("wrote %s" % md_path)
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

    started = time.perf_counter()
    res = {
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine_info(),
        "versions": versions(),
        "git": git_state(),
        "settings": {"k1": 1.5, "b": 0.75, "top": 10, "fit_reps": fit_reps,
                     "query_reps": query_reps, "rank_bm25_queries": rank_queries,
                     "quick": args.quick},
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

    for name in engines:
        argv = [os.path.join(HERE, "engine.py"), name, "--data", data,
                "--fit-reps", str(fit_reps), "--query-reps", str(query_reps)]
        if name == "rank_bm25":
            # Each rank-bm25 query takes tens of milliseconds in Python: one
            # pass over a prefix of the batch gives its rate.
            argv += ["--query-limit", str(rank_queries), "--query-reps", "1"]
        print("running %s ..." % name, flush=True)
        result, err = run_child(name, argv, args.timeout)
        if err:
            res["engine_errors"][name] = err
            print("  %s: FAILED (%s)" % (name, err), flush=True)
        else:
            res["engines"][name] = result

    eng = res["engines"]
    top = {k: v.pop("top_indices") for k, v in eng.items()}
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
            result, err = run_child("scale %d" % n, argv, args.timeout)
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
    md = render_markdown(res)
    md_path = os.path.splitext(args.out)[0] + ".md"
    with open(md_path, "w") as f:
        f.write(md)
    print()
    print(md)
    print("wrote %s and %s (%.0f s in all)"
          % (os.path.relpath(args.out, ROOT), os.path.relpath(md_path, ROOT),
             res["total_wall_s"]))
    failed = bool(res["engine_errors"]) or any(p.get("error") for p in res["scale"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
