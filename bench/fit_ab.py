"""Fit time of two builds of quillrank side by side: BM25 fits of WordNet
(or of GCIDE), each build in a process of its own pinned to one core, the
builds taking turns round after round so that both meet the same load. Per
fit: wall time, CPU time (user + system) and minor page faults.

    python bench/fit_ab.py --old OLD_VENV/bin/python --old-commit C1 \\
        --new NEW_VENV/bin/python --new-commit C2 [--rounds 9] [--fits 4] \\
        [--corpus wordnet|gcide]

It writes bench/results-fit-ab.json (GCIDE: results-fit-ab-gcide.json) and,
from it, the page bench/FIT_AB.md (FIT_AB_GCIDE.md): medians, quartiles and
minor page faults of both builds, with the load; and prints the medians and
bests.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import gcide
import pages
import prepare

HERE = os.path.dirname(os.path.abspath(__file__))
# For each corpus: its short and long names on the page, the pickle its
# tokens come from (made if missing), the results file and the page.
CORPORA = {
    "wordnet": {"name": "WordNet", "text": "the WordNet glosses of bench/prepare.py",
                "make": lambda: (prepare.build(), prepare.DEFAULT_OUT)[1],
                "results": "results-fit-ab.json", "page": "FIT_AB.md", "chart": "fit_ab"},
    "gcide": {"name": "GCIDE", "text": "the GCIDE token lists of bench/gcide.py",
              "make": lambda: (gcide.build(), gcide.DATA)[1],
              "results": "results-fit-ab-gcide.json", "page": "FIT_AB_GCIDE.md", "chart": "fit_ab_gcide"},
}

CHILD = r"""
import pickle, resource, sys, time
import quillrank as qr
with open(sys.argv[1], "rb") as f:
    corpus = pickle.load(f)["corpus"]
qr.BM25().set_model(corpus)  # warm: the first fit of a process also pages in the module
for _ in range(int(sys.argv[2])):
    model = qr.BM25()
    before = resource.getrusage(resource.RUSAGE_SELF)
    wall = time.perf_counter()
    model.set_model(corpus)
    wall = time.perf_counter() - wall
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    print(wall, cpu, after.ru_minflt - before.ru_minflt)
"""


def fits(python, core, count, data):
    output = subprocess.run(["taskset", "-c", str(core), python, "-c", CHILD, data, str(count)],
                            capture_output=True, text=True, check=True).stdout
    return [dict(zip(("wall_s", "cpu_s", "minor_faults"), map(float, line.split()))) for line in output.splitlines()]


def summary(samples):
    figures = {}
    for figure in ("wall_s", "cpu_s", "minor_faults"):
        values = sorted(sample[figure] for sample in samples)
        first, median, third = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
        figures[figure] = {"median": statistics.median(values), "best": values[0],
                           "first_quartile": first, "third_quartile": third}
    return figures


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    old, new = res["builds"]["old"], res["builds"]["new"]
    # Runs from before the corpus was a choice are of WordNet.
    corpus = CORPORA[res.get("corpus", "wordnet")]
    lines = ["# Fit time of two builds side by side", "",
             "bench/fit_ab.py fits BM25 on %s with two builds of "
             "quillrank, each in a process of its own pinned to CPU %d (one thread), the builds taking "
             "turns for %d rounds of %d fits (which goes first alternates), after a first fit per "
             "process that is not counted. Per fit: wall time, CPU time and minor page faults "
             "(getrusage)." % (corpus["text"], res["core"], res["rounds"], res["fits_per_round"]), "",
             "Run of %s on %s (%d logical CPUs), Python %s; 1-minute load average %s before, %s after."
             % (res["date_utc"], res["machine"]["cpu_model"], res["machine"]["logical_cpus"],
                res["machine"]["python"], pages.load_text(res["load_before"][0]),
                pages.load_text(res["load_after"][0])), "",
             "| build | commit | wall median ms | wall quartiles ms | best ms | CPU median ms | minor faults per fit |",
             "|---|---|---|---|---|---|---|"]
    for name, build in (("old", old), ("new", new)):
        wall, cpu, faults = (build["summary"][figure] for figure in ("wall_s", "cpu_s", "minor_faults"))
        lines.append("| %s | %s | %.1f | %.1f - %.1f | %.1f | %.1f | %s |" % (
            name, build["commit"], 1e3 * wall["median"], 1e3 * wall["first_quartile"],
            1e3 * wall["third_quartile"], 1e3 * wall["best"], 1e3 * cpu["median"],
            "{:,.0f}".format(faults["median"])))
    ratio = new["summary"]["wall_s"]["median"] / old["summary"]["wall_s"]["median"]
    lines += ["", "New median / old median: %.3f." % ratio, "",
              pages.box_chart(corpus["chart"], "BM25 fit of %s, one core" % corpus["name"], "wall ms",
                              [("%s %s" % (name, build["commit"]), [1e3 * s["wall_s"] for s in build["samples"]])
                               for name, build in (("old", old), ("new", new))])]
    pages.write(os.path.join(HERE, corpus["page"]), os.path.relpath(json_path, HERE) + " (bench/fit_ab.py)", lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True)
    parser.add_argument("--old-commit", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--new-commit", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--fits", type=int, default=4)
    parser.add_argument("--corpus", choices=sorted(CORPORA), default="wordnet")
    args = parser.parse_args()
    data = CORPORA[args.corpus]["make"]()
    core = max(os.sched_getaffinity(0))
    builds = {"old": (args.old, args.old_commit), "new": (args.new, args.new_commit)}
    samples = {name: [] for name in builds}
    load_before = os.getloadavg()
    for round_number in range(args.rounds):
        # Alternate which build goes first, so neither always meets the other's wake.
        order = ["old", "new"] if round_number % 2 == 0 else ["new", "old"]
        for name in order:
            samples[name] += fits(builds[name][0], core, args.fits, data)
    result = {
        "date_utc": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "machine": pages.machine_info(),
        "corpus": args.corpus,
        "core": core,
        "threads": 1,
        "load_before": load_before,
        "load_after": os.getloadavg(),
        "rounds": args.rounds,
        "fits_per_round": args.fits,
        "builds": {name: {"commit": commit, "summary": summary(samples[name]), "samples": samples[name]}
                   for name, (_, commit) in builds.items()},
    }
    out = os.path.join(HERE, CORPORA[args.corpus]["results"])
    with open(out, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    write_page_from(out)
    for name, build in result["builds"].items():
        figures = build["summary"]
        print("%s %s: wall median %.4f s best %.4f s; cpu median %.4f s; minor faults median %.0f" % (
            name, build["commit"], figures["wall_s"]["median"], figures["wall_s"]["best"],
            figures["cpu_s"]["median"], figures["minor_faults"]["median"]))
    print("load %.2f before, %.2f after; wrote %s" % (load_before[0], result["load_after"][0], out))


if __name__ == "__main__":
    sys.exit(main())
