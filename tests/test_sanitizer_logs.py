"""The log check of run.sh sanitize: which sanitizer reports fail the run."""

import importlib.util
import os

import pytest

TOOL = os.path.join(os.path.dirname(__file__), "..", "tools", "sanitizer_logs.py")
loader_spec = importlib.util.spec_from_file_location("sanitizer_logs", TOOL)
sanitizer_logs = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(sanitizer_logs)

INTERPRETER_LEAK = """
=================================================================
==101==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 48 byte(s) in 1 object(s) allocated from:
    #0 0x7f10f84b89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
    #1 0x7f10f78d0549 in PyList_New Objects/listobject.c:160
    #2 0x7f10f78fb312 in cfunction_call Objects/methodobject.c:543
    #3 0x7f10f7999999  (/ci/quillrank/.venv-sanitize/bin/python3.9+0x1234)

Indirect leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x7f10f84b89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
    #1 0x7f10f78d0549 in PyFloat_FromDouble Objects/floatobject.c:123

SUMMARY: AddressSanitizer: 72 byte(s) leaked in 2 allocation(s).
"""

MODULE_LEAK_SYMBOLS = """
=================================================================
==102==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x7f10f84b94c8 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95
    #1 0x7f10f456dff7 in quillrank::Base::get_scores(std::vector<std::vector<std::string>> const&) const /x/src/model/Base.cpp:51
    #2 0x7f10f78fb312 in cfunction_call Objects/methodobject.c:543

SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).
"""

MODULE_LEAK_OFFSETS = """
=================================================================
==103==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 40 byte(s) in 1 object(s) allocated from:
    #0 0x7f10f84b89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
    #1 0x7f10f78d0549 in PyDict_New Objects/dictobject.c:700
    #2 0x7f10f44337aa  (/v/site-packages/quillrank/_core.cpython-39-x86_64-linux-gnu.so+0x4337aa)

SUMMARY: AddressSanitizer: 40 byte(s) leaked in 1 allocation(s).
"""

# A float block first allocated by the module's list conversion and reused,
# through the interpreter's free list, by a float the interpreter keeps.
RECYCLED_FLOAT_LEAK = """
=================================================================
==107==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 48 byte(s) in 2 object(s) allocated from:
    #0 0x7fd2754b89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
    #1 0x7fd2748d0549 in PyFloat_FromDouble Objects/floatobject.c:123
    #2 0x7fd270fefaf0 in pybind11::handle pybind11::detail::list_caster<std::vector<double>, double>::cast (/v/site-packages/quillrank/_core.cpython-39-x86_64-linux-gnu.so+0x7efaf0)
    #3 0x7fd271020986 in pybind11::cpp_function::dispatcher(_object*, _object*, _object*) (/v/site-packages/quillrank/_core.cpython-39-x86_64-linux-gnu.so+0x820986)

SUMMARY: AddressSanitizer: 48 byte(s) leaked in 2 allocation(s).
"""

HEAP_OVERFLOW = """
=================================================================
==104==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020001266b8 at pc 0x7f918416ebd4
READ of size 8 at 0x6020001266b8 thread T0
    #0 0x7f918416ebd3 in quillrank::Base::get_scores /x/src/model/Base.cpp:55
==104==ABORTING
"""

UNDEFINED = """/x/src/model/Scorer.cpp:40:5: runtime error: load of value 190, which is not a valid value for type 'bool'
    #0 0x7f918416ebd3 in quillrank::Scorer::accumulate /x/src/model/Scorer.cpp:40
"""

REFUSED_ALLOCATIONS = """==105==WARNING: AddressSanitizer failed to allocate 0x10000000059 bytes
==105==WARNING: AddressSanitizer failed to allocate 0x158014b5425d9aa bytes
"""

UNREADABLE_LEAK = """
=================================================================
==106==ERROR: LeakSanitizer: detected memory leaks
something the check cannot parse
"""


@pytest.mark.parametrize("logs, findings, ignored", [
    ({}, 0, 0),
    ({"asan.101": INTERPRETER_LEAK}, 0, 2),
    ({"asan.102": MODULE_LEAK_SYMBOLS}, 1, 0),
    ({"asan.103": MODULE_LEAK_OFFSETS}, 1, 0),
    ({"asan.101": INTERPRETER_LEAK + MODULE_LEAK_SYMBOLS}, 1, 2),
    ({"asan.107": RECYCLED_FLOAT_LEAK}, 0, 1),
    ({"asan.107": RECYCLED_FLOAT_LEAK + MODULE_LEAK_OFFSETS}, 1, 1),
    ({"asan.104": HEAP_OVERFLOW}, 1, 0),
    ({"ubsan.104": UNDEFINED}, 1, 0),
    ({"asan.105": REFUSED_ALLOCATIONS}, 0, 0),
    ({"asan.105": REFUSED_ALLOCATIONS + HEAP_OVERFLOW}, 1, 0),
    ({"asan.106": UNREADABLE_LEAK}, 1, 0),
    ({"asan.101": INTERPRETER_LEAK, "asan.104": HEAP_OVERFLOW, "ubsan.7": UNDEFINED}, 2, 2),
], ids=["no logs", "interpreter leak", "module leak by symbol", "module leak by library",
        "mixed leaks", "recycled float", "recycled float beside a module leak", "heap overflow", "undefined behaviour", "refused allocations",
        "overflow after refusals", "unreadable leak report", "several files"])
def test_which_reports_fail_the_run(tmp_path, logs, findings, ignored):
    for name, text in logs.items():
        (tmp_path / name).write_text(text)
    found, skipped = sanitizer_logs.judge(str(tmp_path))
    assert (len(found), skipped) == (findings, ignored)
    assert sanitizer_logs.main(["sanitizer_logs", str(tmp_path)]) == (1 if findings else 0)


def test_missing_log_directory_is_an_error(tmp_path):
    assert sanitizer_logs.main(["sanitizer_logs", str(tmp_path / "absent")]) == 2
