"""Long fuzz run of load_model and load_corpus over hostile files.

Usage: python bench/fuzz_files.py [--seconds 600] [--inputs N] [--seed S]
                                  [--workdir DIR] [--max-memory-gib 8]

Runs the harness of tests/hostile_files.py: first every valid, structured
and name-bearing input once, then mutated valid files (bit flips, byte
changes, truncations, insertions, deletions, duplicated chunks, splices and
overwritten length fields) until the time or the input count runs out. Each
input is loaded into an object of every class and read as a corpus file; it
must load or raise a Python exception, import and run nothing, leave a model
unchanged when its load fails, and leave a loaded model answering every
operation.

Before each input is tried it is written to WORKDIR/last-input.pkl, so a
crash leaves the input that caused it behind. `bash run.sh fuzz [options]`
runs this script on the sanitizer build, where a memory error is a crash.

Exit status: 0 when every input kept the rules, 1 when one broke them (the
input is kept as WORKDIR/failing-input.pkl), 2 when quillrank cannot be
imported.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=600.0, help="time for mutated inputs")
    ap.add_argument("--inputs", type=int, default=0, help="stop after this many mutated inputs (0: no limit)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--workdir", default=None, help="default: a new temporary directory")
    ap.add_argument("--max-memory-gib", type=float, default=8.0,
                    help="address space cap of the run (not applied under AddressSanitizer)")
    args = ap.parse_args()

    try:
        import hostile_files as hf
    except ImportError as exc:
        print("fuzz_files: cannot import quillrank: %s" % exc)
        return 2

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    workdir = args.workdir or tempfile.mkdtemp(prefix="quillrank-fuzz-")
    os.makedirs(workdir, exist_ok=True)
    canary_dir = os.path.join(workdir, "canary")
    os.makedirs(canary_dir, exist_ok=True)
    sys.path.insert(0, canary_dir)
    marker = os.path.join(workdir, "marker")
    last = os.path.join(workdir, "last-input.pkl")
    print("fuzz_files: seed %d, work directory %s" % (seed, workdir), flush=True)

    seeds = hf.valid_model_files(workdir) + hf.valid_corpus_files(workdir)
    fixed = seeds + hf.structured_inputs(hf.valid_model_files(workdir)) + hf.naming_inputs(marker, canary_dir)
    run = hf.Harness(workdir, marker)
    rng = random.Random(seed)

    def attempt(label, data):
        with open(last, "wb") as f:
            f.write(data)
        try:
            run.check(label, data)
        except AssertionError as exc:
            shutil.copy(last, os.path.join(workdir, "failing-input.pkl"))
            print("fuzz_files: FAIL after %d inputs: %s" % (run.inputs, exc))
            return False
        return True

    start = time.time()
    with hf.registered_extension(), hf.limited_address_space(args.max_memory_gib):
        for label, data in fixed:
            if not attempt(label, data):
                return 1
        fixed_done = run.inputs
        fixed_time = time.time() - start
        print("fuzz_files: %d fixed inputs in %.1f s" % (fixed_done, fixed_time), flush=True)

        mutated_start = time.time()
        next_report = mutated_start + 60
        while True:
            done = run.inputs - fixed_done
            if args.inputs and done >= args.inputs:
                break
            if not args.inputs and time.time() - mutated_start >= args.seconds:
                break
            label, data = hf.mutate(seeds, rng)
            if not attempt(label, data):
                return 1
            if time.time() >= next_report:
                next_report += 60
                print("  %d mutated inputs, %d loads" % (done + 1, run.loads), flush=True)

    mutated = run.inputs - fixed_done
    elapsed = time.time() - mutated_start
    print("fuzz_files: PASS: %d inputs tried (%d fixed, %d mutated in %.0f s, %.0f/s); "
          "%d loads into a class or as a corpus succeeded" % (
              run.inputs, fixed_done, mutated, elapsed, mutated / max(elapsed, 1e-9), run.loads))
    print("fuzz_files: refusals by exception: %s" % ", ".join(
        "%s %d" % item for item in sorted(run.refusals.items(), key=lambda kv: -kv[1])))
    if args.workdir is None:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
