"""Fit time of two builds of quillrank side by side: BM25 fits of WordNet,
each build in a process of its own pinned to one core, the builds taking
turns round after round so that both meet the same load. Per fit: wall
time, CPU time (user + system) and minor page faults.

    python bench/fit_ab.py --old OLD_VENV/bin/python --old-commit C1 \\
        --new NEW_VENV/bin/python --new-commit C2 [--rounds 9] [--fits 4] [--gcide]

--gcide fits the token lists of GCIDE (bench/gcide.py) instead of WordNet's.

It writes bench/results-fit-ab.json and, from it, the page bench/FIT_AB.md
(medians, quartiles and minor page faults of both builds, with the load), and
prints the medians and bests.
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


def corpus_text(res):
    if res.get("corpus") == "gcide":
        return "the token lists of GCIDE (bench/gcide.py)"
    return "the WordNet glosses of bench/prepare.py"


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    old, new = res["builds"]["old"], res["builds"]["new"]
    lines = ["# Fit time of two builds side by side", "",
             "bench/fit_ab.py fits BM25 on %s with two builds of "
             "quillrank, each in a process of its own pinned to CPU %d (one thread), the builds taking "
             "turns for %d rounds of %d fits (which goes first alternates), after a first fit per "
             "process that is not counted. Per fit: wall time, CPU time and minor page faults "
             "(getrusage)." % (corpus_text(res), res["core"], res["rounds"], res["fits_per_round"]), "",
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
              pages.box_chart("fit_ab", "BM25 fit of %s, one core" % res.get("corpus", "wordnet"), "wall ms",
                              [("%s %s" % (name, build["commit"]), [1e3 * s["wall_s"] for s in build["samples"]])
                               for name, build in (("old", old), ("new", new))])]
    pages.write(os.path.join(os.path.dirname(os.path.abspath(__file__)), "FIT_AB.md"),
                os.path.relpath(json_path, os.path.dirname(os.path.abspath(__file__))) + " (bench/fit_ab.py)",
                lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True)
    parser.add_argument("--old-commit", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--new-commit", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--fits", type=int, default=4)
    parser.add_argument("--gcide", action="store_true", help="fit GCIDE's token lists instead of WordNet's")
    args = parser.parse_args()
    if args.gcide:
        gcide.build()
        data, corpus = gcide.DATA, "gcide"
    else:
        prepare.build()
        data, corpus = prepare.DEFAULT_OUT, "wordnet"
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
        "corpus": corpus,
        "core": core,
        "threads": 1,
        "load_before": load_before,
        "load_after": os.getloadavg(),
        "rounds": args.rounds,
        "fits_per_round": args.fits,
        "builds": {name: {"commit": commit, "summary": summary(samples[name]), "samples": samples[name]}
                   for name, (_, commit) in builds.items()},
    }
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results-fit-ab.json")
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
