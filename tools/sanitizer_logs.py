"""Judges the reports that AddressSanitizer, LeakSanitizer and
UndefinedBehaviorSanitizer wrote into a log directory during a test run.

Usage: python tools/sanitizer_logs.py LOG_DIR

Every AddressSanitizer or UndefinedBehaviorSanitizer report fails the run.
A leak report fails it only when the allocation's stack passes through
quillrank's own code: the interpreter keeps some objects alive until exit on
purpose, and those leaks are not the module's to fix. A leaked float is never
judged by its stack (see RECYCLED_FLOAT).

Exit status: 0 when nothing counts against the run, 1 otherwise (the
offending reports are printed), 2 when LOG_DIR does not exist.
"""

import os
import re
import sys

# A frame is the module's own when it names the extension's shared object,
# one of its source files, its namespace or the binding library compiled into
# it. A bare "quillrank" is not enough: it may be the checkout's directory,
# which shows in the interpreter's own frames.
OWN_FRAME = re.compile(r"quillrank/_core\.cpython|quillrank::|PyInit__core|pybind11|/src/(storage|weighting|query|model|files|support)/|/src/binding\.cpp")
FRAME = re.compile(r"^\s*#\d+ ")
# CPython 3.9 keeps up to 100 freed floats on a free list and hands them out
# again without calling malloc, so a float block's allocation stack names the
# first object that lived in it, not the one still alive at exit: the floats
# the interpreter leaves at exit (directory times cached by the import system,
# say) were reported through the module's conversions whenever they reused a
# block the module had once allocated. A float the module leaks on every call
# is found by the repeated-call check (bench/leak_check.py) instead.
RECYCLED_FLOAT = re.compile(r"^\s*#1 .* in PyFloat_FromDouble ")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of ")
# Demangled template frames run to thousands of characters; the head of
# each line and the first blocks are enough to find the fault.
LINE_LIMIT = 300
BLOCK_LIMIT = 20


def clip(lines):
    return "\n".join(line if len(line) <= LINE_LIMIT else line[:LINE_LIMIT] + " ..." for line in lines)


# With allocator_may_return_null the runtime notes each allocation it
# refused; the caller saw a MemoryError, which is no fault of the module.
REFUSED_ALLOCATION = re.compile(r"^==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$")


def split_reports(text):
    """Splits a log into its reports; each starts at a line of '=' signs."""
    reports, current = [], []
    for line in text.splitlines():
        if REFUSED_ALLOCATION.match(line):
            continue
        if line.startswith("=====") and current:
            reports.append(current)
            current = []
        current.append(line)
    if current:
        reports.append(current)
    return [r for r in reports if any(line.strip() for line in r)]


def leak_blocks(report):
    """The 'Direct/Indirect leak of ...' blocks of a leak report, each with its frames."""
    blocks, current = [], None
    for line in report:
        if LEAK_HEADER.match(line):
            current = [line]
            blocks.append(current)
        elif current is not None and (FRAME.match(line) or not line.strip()):
            if line.strip():
                current.append(line)
        else:
            current = None
    return blocks


def is_own(block):
    """True when a leak block's allocation stack passes through the module's code."""
    frames = block[1:]
    if len(frames) > 1 and RECYCLED_FLOAT.match(frames[1]):
        return False
    return any(OWN_FRAME.search(frame) for frame in frames)


def judge(log_dir):
    """Returns (findings, ignored_leaks): findings are the texts that fail the run."""
    findings = []
    ignored = 0
    for name in sorted(os.listdir(log_dir)):
        path = os.path.join(log_dir, name)
        with open(path, errors="replace") as f:
            text = f.read()
        for report in split_reports(text):
            joined = "\n".join(report)
            if "ERROR: LeakSanitizer" in joined:
                blocks = leak_blocks(report)
                own = [b for b in blocks if is_own(b)]
                ignored += len(blocks) - len(own)
                if own:
                    shown = "\n\n".join(clip(b) for b in own[:BLOCK_LIMIT])
                    if len(own) > BLOCK_LIMIT:
                        shown += "\n\n... and %d more leak(s) through quillrank" % (len(own) - BLOCK_LIMIT)
                    findings.append("%s: %d leak(s) through quillrank:\n%s" % (name, len(own), shown))
                elif not blocks:
                    # A leak report that cannot be read is not silently passed.
                    findings.append("%s: unreadable leak report:\n%s" % (name, clip(report)))
            else:
                findings.append("%s:\n%s" % (name, clip(report)))
    return findings, ignored


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    log_dir = argv[1]
    if not os.path.isdir(log_dir):
        print("sanitizer_logs: no log directory %s" % log_dir, file=sys.stderr)
        return 2
    findings, ignored = judge(log_dir)
    for finding in findings:
        print(finding)
        print()
    print("sanitizer_logs: %d finding(s) against quillrank; %d leak(s) outside quillrank ignored"
          % (len(findings), ignored))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
