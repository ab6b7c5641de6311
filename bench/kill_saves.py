"""Kills saves of both file formats with SIGKILL, many times, and counts
what each kill left.

Usage: python bench/kill_saves.py [--kills 1000] [--documents 2000]
                                  [--formats compact,pickle] [--seed S]
                                  [--workdir DIR] [--json FILE]

Runs the harness of tests/killed_saves.py (which the suite runs with a few
dozen kills, tests/test_durability.py): a child saves an old and a new
BM25 model in turn into one target until it is killed after a random delay
of up to one and a half save cycles; then the target must hold the complete
bytes of one of them and load to its scores, and a save of the old model
must leave the target alone in its directory, whatever temporary file the
killed save left beside it. Writes every figure, with the commit, the
machine, the load and the file system of the work directory, to FILE
(default bench/results-kill-saves.json). `bash run.sh bench-kill [options]`
runs it.

Exit status: 0 when no kill left a torn, unreadable or wrongly scoring
target or a file the next save did not remove, 1 otherwise.
"""

import argparse
import json
import os
import platform
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import killed_saves as ks  # noqa: E402


def machine():
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True,
                            text=True).stdout.strip()
    with open("/proc/cpuinfo") as cpuinfo:
        cpu = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")),
                   platform.machine())
    return {"commit": commit, "cpu": cpu, "logical cpus": os.cpu_count(), "python": platform.python_version()}


def file_system(directory):
    return subprocess.run(["df", "--output=fstype", directory], capture_output=True,
                          text=True).stdout.split()[-1]


def summary(tally, seconds):
    sizes = tally.leftover_sizes
    return {
        "kills": tally.kills,
        "seconds": round(seconds, 1),
        "target old": tally.old,
        "target new": tally.new,
        "torn targets": tally.torn,
        "unreadable targets": tally.unreadable,
        "targets scoring wrong": tally.wrong_scores,
        "children not ended by the kill": tally.not_killed,
        "kills that left a temporary file": tally.leftover_kills,
        "file sizes": tally.file_sizes,
        "temporary files left by kills": len(sizes),
        "empty ones": sizes.count(0),
        "partly written ones": sum(0 < size and size not in tally.file_sizes.values() for size in sizes),
        "complete ones": sum(size in tally.file_sizes.values() for size in sizes),
        "temporary files left after the next save": tally.leftovers_after_save,
        "foreign files": tally.foreign_files,
        "failures": tally.failures(),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kills", type=int, default=1000, help="kills per format")
    ap.add_argument("--documents", type=int, default=200, help="documents of the old model (the new has 1.5 times)")
    ap.add_argument("--formats", default=",".join(sorted(ks.FORMATS)))
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--workdir", default=None, help="default: a new temporary directory")
    ap.add_argument("--json", default=os.path.join(HERE, "results-kill-saves.json"))
    args = ap.parse_args()

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    workdir = args.workdir or tempfile.mkdtemp(prefix="quillrank-kill-saves-")
    os.makedirs(workdir, exist_ok=True)
    model_paths = ks.write_models(workdir, args.documents)
    results = {"machine": machine(), "seed": seed, "workdir file system": file_system(workdir),
               "documents": {"old": args.documents, "new": args.documents * 3 // 2},
               "load average before": os.getloadavg(), "formats": {}}
    print("kill_saves: seed %d, work directory %s (%s)" % (seed, workdir, results["workdir file system"]),
          flush=True)
    for format_name in args.formats.split(","):
        format_dir = os.path.join(workdir, format_name)
        os.mkdir(format_dir)
        start = time.perf_counter()
        tally = ks.run_kills(format_name, model_paths, format_dir, args.kills, seed)
        results["formats"][format_name] = summary(tally, time.perf_counter() - start)
        print("kill_saves: %s: %s" % (format_name, json.dumps(results["formats"][format_name])), flush=True)
    results["load average after"] = os.getloadavg()
    with open(args.json, "w") as file:
        json.dump(results, file, indent=2)
        file.write("\n")
    failed = sum(result["failures"] for result in results["formats"].values())
    print("kill_saves: %s; figures in %s" % ("FAILED" if failed else "no failure", args.json))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
