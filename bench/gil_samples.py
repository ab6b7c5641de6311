"""Splits a perf profile of query calls by what each sample was doing.

Usage:
  perf record -F 999 --call-graph dwarf,16384 -p PID -o FILE -- sleep SECONDS
  python bench/gil_samples.py FILE

The profile must come from an unstripped build (cmake.build-type
RelWithDebInfo, install.strip=false), so that the core's frames have names.
A sample counts as
  - model work: the interpreter lock released, inside the query code;
  - waiting for the interpreter lock: inside take_gil;
  - model lock: taking or leaving the model's reader/writer lock;
  - interpreter lock held: everything else (the Python loop, the call's
    dispatch, converting the queries, building the result).
Prints the shares and the symbols the lock-held samples were in.
"""

import collections
import subprocess
import sys

MODEL_WORK = ("Base::get_topk", "Base::search", "quillrank::best", "run_on_threads",
              "execute_native_thread_routine")


def classify(stack):
    if "take_gil" in stack:
        return "waiting for the interpreter lock"
    if any(marker in stack for marker in MODEL_WORK):
        return "model work (lock released)"
    if "pthread_rwlock" in stack:
        return "model lock"
    return "interpreter lock held"


def main():
    script = subprocess.run(["perf", "script", "-i", sys.argv[1], "-F", "tid,ip,sym"], capture_output=True,
                            text=True, check=True).stdout
    kinds, held = collections.Counter(), collections.Counter()
    for sample in script.split("\n\n"):
        lines = [line.strip() for line in sample.strip().split("\n") if line.strip()]
        if len(lines) < 2:
            continue
        frames = lines[1:]
        kind = classify(" ".join(frames))
        kinds[kind] += 1
        if kind == "interpreter lock held":
            held[" ".join(frames[0].split()[1:2])[:100]] += 1
    total = sum(kinds.values())
    for kind, count in kinds.most_common():
        print("%-36s %7d samples %6.2f%%" % (kind, count, 100 * count / total))
    print("symbols of the lock-held samples:")
    for symbol, count in held.most_common(20):
        print("  %6.2f%%  %s" % (100 * count / total, symbol))


if __name__ == "__main__":
    main()
