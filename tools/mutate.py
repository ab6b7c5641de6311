"""Mutation testing of the C++ core: builds it with one deliberate fault at a
time and runs the tests most likely to catch the fault, then (when they all
pass) the whole suite. A mutant that no test catches survives; each
survivor needs a test that catches it or, in the table, the reason no test
can (an equivalent mutant).

    bash run.sh mutate [--limit N] [--only NAME ...] [--write]

The core is built from a copy of the sources under build/mutate (never the
worktree's .venv), incrementally: a mutant recompiles the file it changes.
Each entry of MUTANTS names the file, the exact original text (which must
occur exactly once: an entry whose text is gone or ambiguous is reported as
stale and skipped, so the table can be brought up to date after the sources
change) and its replacement. --write records the outcome in
bench/results-mutation.json (a mutant's latest run replacing its earlier
one) and writes bench/MUTATION.md from it.
"""

import argparse
import dataclasses
import datetime
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "mutate"
TREE = WORK / "tree"          # the sources the mutants are written into
BUILD = WORK / "cmake"        # CMake's build directory
PACKAGE = WORK / "package"    # quillrank as the tests import it: the Python files and the mutated core
TOOLS = WORK / "tools"        # pybind11, for CMake
PAGE = ROOT / "bench" / "MUTATION.md"
RESULTS = ROOT / "bench" / "results-mutation.json"
TEST_TIMEOUT = 900            # seconds; a mutant that hangs the tests is caught by this


@dataclasses.dataclass
class Mutant:
    name: str
    file: str           # under src/
    original: str
    replacement: str
    tests: tuple        # test files (under tests/) to run first
    equivalent: str = ""  # why no test can tell it from the original, if so


SCORING = ("test_scoring.py", "test_models.py")
RANKING = ("test_query_engine.py", "test_scoring.py")
FILES = ("test_compact_files.py", "test_fuzz_files.py")
UPDATES = ("test_incremental.py",)
THREADS = ("test_threads.py", "test_query_engine.py")


def m(name, file, original, replacement, tests, equivalent=""):
    return Mutant(name, file, original, replacement, tuple(tests), equivalent)


MUTANTS = [
    # --- formulas and IDF
    m("BM25 k + 1 -> k - 1", "model/BM25.h", "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);",
      "return (f * (k - 1)) / (((L * b) / avgdl + (1 - b)) * k + f);", SCORING),
    m("BM25 1 - b -> 1 + b", "model/BM25.h", "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);",
      "return (f * (k + 1)) / (((L * b) / avgdl + (1 + b)) * k + f);", SCORING),
    m("BM25 L * b / avgdl -> L / b / avgdl", "model/BM25.h",
      "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);",
      "return (f * (k + 1)) / (((L / b) / avgdl + (1 - b)) * k + f);", SCORING),
    m("BM25 + f -> - f", "model/BM25.h", "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);",
      "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k - f);", SCORING),
    m("BM25 operation order", "model/BM25.h", "return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);",
      "return (f * (k + 1)) / ((L * (b / avgdl) + (1 - b)) * k + f);", SCORING),
    m("BM11 k + 1 -> k", "model/BM11.cpp", "return (f * (k + 1)) / ((L / avgdl) * k + f);",
      "return (f * k) / ((L / avgdl) * k + f);", SCORING),
    m("BM11 L / avgdl -> avgdl / L", "model/BM11.cpp", "return (f * (k + 1)) / ((L / avgdl) * k + f);",
      "return (f * (k + 1)) / ((avgdl / L) * k + f);", SCORING),
    m("BM15 f + k -> f * k", "model/BM15.cpp", "return ((1 + k) * f) / (f + k);",
      "return ((1 + k) * f) / (f * k);", SCORING),
    m("BM15 1 + k -> 2 + k", "model/BM15.cpp", "return ((1 + k) * f) / (f + k);",
      "return ((2 + k) * f) / (f + k);", SCORING),
    m("BM25L c + delta -> c - delta", "model/BM25L.cpp", "const double s = c + delta;",
      "const double s = c - delta;", SCORING),
    m("BM25L x / norm -> x * norm", "model/BM25L.cpp", "const double c = x / length_norm(L, b, avgdl);",
      "const double c = x * length_norm(L, b, avgdl);", SCORING),
    m("BM25L s + k -> s", "model/BM25L.cpp", "return (s * (k + 1)) / (s + k);",
      "return (s * (k + 1)) / (s + 1);", SCORING),
    m("BM25+ + delta dropped", "model/BM25Plus.cpp",
      "return (x * (k + 1)) / (length_norm(L, b, avgdl) * k + x) + delta;",
      "return (x * (k + 1)) / (length_norm(L, b, avgdl) * k + x);", SCORING),
    m("BM25+ norm * k -> norm + k", "model/BM25Plus.cpp",
      "return (x * (k + 1)) / (length_norm(L, b, avgdl) * k + x) + delta;",
      "return (x * (k + 1)) / (length_norm(L, b, avgdl) + k + x) + delta;", SCORING),
    m("length norm order", "weighting/LengthNorm.h", "return (1 - b) + (L * b) / avgdl;",
      "return (L * b) / avgdl + (1 - b);", SCORING,
      "IEEE addition is commutative: the two orders give the same value for every operand, and differ at "
      "most in which payload survives when both are NaN, which C++ leaves unspecified"),
    m("TFIDF tf p / L -> p", "model/TfIdf.cpp", "return p / L; });", "return p; });", SCORING),
    m("TFIDF idf 1 + df -> df", "model/TfIdf.cpp", "std::log(count) - std::log(1.0 + df)",
      "std::log(count) - std::log(df)", SCORING),
    m("TFIDF idf - -> +", "model/TfIdf.cpp", "std::log(count) - std::log(1.0 + df)",
      "std::log(count) + std::log(1.0 + df)", SCORING),
    m("idf documents + 1 -> documents", "model/Base.cpp",
      "std::log(static_cast<double>(documents + 1));", "std::log(static_cast<double>(documents));", SCORING),
    m("idf count + 0.5 -> count + 1", "model/Base.cpp", "log_documents_plus_one - std::log(count + 0.5)",
      "log_documents_plus_one - std::log(count + 1.0)", SCORING),
    m("BM25T g = k / (k - 1) -> k / (k + 1)", "model/BM25T.cpp", "g_value = (k / (k - 1)) * std::log(k);",
      "g_value = (k / (k + 1)) * std::log(k);", SCORING),
    m("BM25T target 1 + sum -> sum", "model/BM25T.cpp", "const double target = (1 + sum_log_c) / df;",
      "const double target = sum_log_c / df;", SCORING),
    m("BM25T Newton step - -> +", "model/BM25T.cpp", "const double k_new = k - f_value / f_prime;",
      "const double k_new = k + f_value / f_prime;", SCORING),
    m("BM25T damping 0.5 -> 0.25", "model/BM25T.cpp", "alpha = alpha * 0.5;", "alpha = alpha * 0.25;", SCORING),
    m("BM25T c = value / norm -> value * norm", "model/BM25T.cpp",
      "columns.posting_value(term, position) / norm_of_class[",
      "columns.posting_value(term, position) * norm_of_class[", SCORING),
    m("BM25T sum of log c -> sum of c", "model/BM25T.cpp", "sum_log_c += std::log(c);", "sum_log_c += c;",
      SCORING),
    m("BM25F field weight x * w -> x", "model/BM25F.cpp", "return (x * w) / ((L * b) / field_avgdl + (1 - b));",
      "return x / ((L * b) / field_avgdl + (1 - b));", SCORING),
    m("BM25F saturation k + c -> c", "model/BM25F.cpp", "return ((1 + k) * c) / (k + c);",
      "return ((1 + k) * c) / (1 + c);", SCORING),
    m("average length / size -> / (size + 1)", "storage/Incremental.cpp",
      "return static_cast<double>(total) / static_cast<double>(dl.size());",
      "return static_cast<double>(total) / static_cast<double>(dl.size() + 1);", UPDATES + SCORING),
    # --- ranking order and ties
    m("score order > -> <", "query/Ranking.cpp", "        return a.first > b.first;",
      "        return a.first < b.first;", RANKING),
    m("tie order < -> >", "query/Ranking.cpp", "    return a.second < b.second;\n}",
      "    return a.second > b.second;\n}", RANKING),
    m("NaN ranks first", "query/Ranking.cpp", "    if (a_nan != b_nan) {\n        return b_nan;",
      "    if (a_nan != b_nan) {\n        return a_nan;", RANKING),
    m("top-k heap keeps n - 1", "query/Ranking.cpp", "        if (kept_.size() < n_) {\n            kept_.push_back(candidate);",
      "        if (kept_.size() + 1 < n_) {\n            kept_.push_back(candidate);", RANKING),
    m("top-k replaces on a tie", "query/Ranking.cpp", "} else if (n_ > 0 && ranks_before(candidate, kept_.front())) {",
      "} else if (n_ > 0 && !ranks_before(kept_.front(), candidate)) {", RANKING,
      "ranks_before orders distinct documents totally (score, then index), and a document is offered "
      "once, so 'not after the worst kept' and 'before the worst kept' never differ"),
    m("score fold order", "query/Ranking.cpp", "            score = product + score;\n        }\n        offer_unlisted_below(document);",
      "            score = score + product;\n        }\n        offer_unlisted_below(document);", RANKING,
      equivalent="IEEE addition is commutative: the two orders give the same value, and differ at most in which "
                 "payload survives when both operands are NaN, which C++ leaves unspecified and gcc does not keep "
                 "(it swaps the operands of an addition freely), so no result may depend on it"),
    m("unlisted documents from the bound", "query/Ranking.cpp", "            if (document >= bound) {\n                return;",
      "            if (document > bound) {\n                return;", RANKING),
    m("posting takes precedence over exception", "query/Ranking.cpp",
      "            if (lane.postings.document() == document) {\n                product = lane.term->column.posting_weight",
      "            if (lane.postings.document() == document && !in_exceptions) {\n                product = lane.term->column.posting_weight",
      RANKING),
    # --- pruning bars and bounds
    m("window bound > bar -> >=", "query/Ranking.cpp", "        if (window_bound_ > bar_) {",
      "        if (window_bound_ >= bar_) {", RANKING,
      "admitting a window whose bound equals the bar only costs work: every document in it is then "
      "refined and offered against the same bar, and cannot enter with a score equal to the bar"),
    m("window bound > bar -> bar + ulp", "query/Ranking.cpp", "        if (window_bound_ > bar_) {",
      "        if (window_bound_ > std::nextafter(bar_, 1e308)) {", RANKING),
    m("split fold > bar -> >=", "query/Ranking.cpp", "            if (fold(products_) > bar_) {\n                break;",
      "            if (fold(products_) >= bar_) {\n                break;", RANKING,
      "a lane kept essential when it could be passive only costs work: its documents are refined "
      "against the same bar"),
    m("split fold slack 1e-12", "query/Ranking.cpp", "            if (fold(products_) > bar_) {\n                break;",
      "            if (fold(products_) * (1 + 1e-12) > bar_) {\n                break;", RANKING,
      "relative slack upwards only keeps more lanes essential: more work, same answers"),
    m("split fold slack downwards", "query/Ranking.cpp", "            if (fold(products_) > bar_) {\n                break;",
      "            if (fold(products_) * (1 - 1e-12) > bar_) {\n                break;", RANKING),
    m("split lanes i <= passive -> i < passive", "query/Ranking.cpp",
      "            for (std::size_t i = 0; i <= passive_; ++i) {", "            for (std::size_t i = 0; i < passive_; ++i) {",
      RANKING),
    m("consider bound > bar -> >= bar - 1ulp", "query/Ranking.cpp",
      "        return bound > bar_ ? offer_refined(document, bound, next) : next;",
      "        return bound > std::nextafter(bar_, 1e308) ? offer_refined(document, bound, next) : next;", RANKING),
    m("one lane bound > bar -> bar + ulp", "query/Ranking.cpp",
      "        return bound > bar_ ? offer_refined(document, bound, lane.cursor.document()) : lane.cursor.document();",
      "        return bound > std::nextafter(bar_, 1e308) ? offer_refined(document, bound, lane.cursor.document()) : lane.cursor.document();",
      RANKING),
    m("bar rises on >= ", "query/Ranking.cpp", "            if (heap_.full() && heap_.worst_score() > bar_) {",
      "            if (heap_.worst_score() > bar_) {", RANKING),
    m("refine drops on >= bar", "query/Ranking.cpp", "            if (!(score > bar_)) {\n                return false;",
      "            if (score < bar_) {\n                return false;", RANKING,
      "refinement compares only once the heap is full (before, every passive product is zero and skipped), "
      "and then the bar is the worst kept score: a candidate equal to it comes later than every kept "
      "document (they are visited in ascending order), so the heap refuses it as the later one of a tie; "
      "no NaN reaches the pruned path"),
    m("refine skips zero bounds wrongly", "query/Ranking.cpp",
      "            if (products_[lane.slot] == 0.0) {\n                continue;",
      "            if (products_[lane.slot] <= 1.0) {\n                continue;", RANKING),
    m("pruning with negative idf", "query/Ranking.cpp", "std::isfinite(term.idf) && !(term.idf < 0.0);",
      "std::isfinite(term.idf);", RANKING),
    m("pruning with infinite idf", "query/Ranking.cpp", "std::isfinite(term.idf) && !(term.idf < 0.0);",
      "!(term.idf < 0.0);", RANKING),
    m("zero fill stops at n - 1", "query/Ranking.cpp", "        if (kept.size() >= n_) {\n            return kept;",
      "        if (kept.size() + 1 >= n_) {\n            return kept;", RANKING),
    m("cursor advance never backwards", "query/Ranking.cpp", "        if (document_ >= target) {\n            return;",
      "        if (document_ > target) {\n            return;", RANKING,
      "the gallop from the cursor's own position finds the same first entry >= target when the cursor "
      "already stands on it"),
    # --- subsets
    m("subset index bound >= -> >", "query/Domain.cpp", "            if (document >= doc_n) {",
      "            if (document > doc_n) {", ("test_query_engine.py", "test_hostile_calls.py")),
    m("subset duplicates kept", "query/Domain.cpp",
      "        documents_.erase(std::unique(documents_.begin(), documents_.end()), documents_.end());\n", "",
      ("test_query_engine.py",)),
    m("subset mask size check dropped", "query/Domain.cpp", "        if (subset.mask.size() != doc_n) {",
      "        if (subset.mask.size() < doc_n) {", ("test_query_engine.py", "test_hostile_calls.py")),
    m("whole-domain cursor off by one", "query/Domain.cpp", "        return document < domain_.limit_ ? document : no_document;",
      "        return document <= domain_.limit_ ? document : no_document;", RANKING),
    # --- thread partitioning
    m("threads skip the first item", "support/Workers.h", "        for (std::size_t i = next++; i < count; i = next++) {",
      "        for (std::size_t i = ++next; i < count; i = next++) {", THREADS),
    m("threads keep a later failure", "support/Workers.h", "                if (i < failed_item) {",
      "                if (i > failed_item || failed_item == count) {", THREADS),
    m("one thread fewer", "support/Workers.h", "        for (std::uint64_t t = 1; t < threads; ++t) {",
      "        for (std::uint64_t t = 2; t < threads; ++t) {", THREADS,
      "the caller and the helpers started share the items whatever their number; one helper fewer "
      "changes only the time"),
    m("threads above count", "support/Workers.h", "    if (threads > count) {\n        threads = count;",
      "    if (threads > count + 1) {\n        threads = count;", THREADS,
      "a helper beyond the items finds none left and ends; only the time changes"),
    # --- file readers and checksums
    m("header size check < -> <=", "files/CompactLayout.cpp", "    if (size < layout::header_size) {",
      "    if (size + 1 < layout::header_size) {", FILES),
    m("header checksum not compared", "files/CompactLayout.cpp",
      "    if (crc32c(data, header_checksum_at) != get_u32(data + header_checksum_at)) {",
      "    if (false && crc32c(data, header_checksum_at) != get_u32(data + header_checksum_at)) {", FILES),
    m("table checksum not compared", "files/CompactLayout.cpp",
      "    if (crc32c(table, count * layout::table_entry_size) != get_u32(data + table_checksum_at)) {",
      "    if (false && crc32c(table, count * layout::table_entry_size) != get_u32(data + table_checksum_at)) {",
      FILES),
    m("section checksum not compared", "files/CompactLayout.cpp",
      "        if (crc32c(data_ + entry.offset, entry.length) != entry.checksum) {",
      "        if (entry.length > 0 && false && crc32c(data_ + entry.offset, entry.length) != entry.checksum) {", FILES),
    m("entry count bound off by one", "files/CompactLayout.cpp",
      "    if (count > (size - layout::header_size) / layout::table_entry_size) {",
      "    if (count > (size - layout::header_size) / layout::table_entry_size + 1) {", FILES),
    m("section length bound > -> >=", "files/CompactLayout.cpp", "        if (entry.length > size - entry.offset) {",
      "        if (entry.length > size - entry.offset + 1) {", FILES),
    m("element size 2 accepted", "files/CompactLayout.cpp",
      "        if (entry.element_size != 1 && entry.element_size != 4 && entry.element_size != 8) {",
      "        if (entry.element_size != 1 && entry.element_size != 2 && entry.element_size != 4 && entry.element_size != 8) {",
      FILES),
    m("padding not checked", "files/CompactLayout.cpp",
      "        if (expected_offset > size || !all_zero(data + end, expected_offset - end)) {",
      "        if (expected_offset > size) {", FILES),
    m("trailing bytes accepted", "files/CompactLayout.cpp", "    if (expected_offset != size) {",
      "    if (expected_offset > size) {", FILES),
    m("length not a multiple of the element", "files/CompactLayout.cpp",
      "        if (entry.length % entry.element_size != 0) {", "        if (entry.length % entry.element_size > 1) {",
      FILES),
    m("crc32c polynomial", "files/Checksum.cpp", "constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;",
      "constexpr std::uint32_t reflected_polynomial = 0xEDB88320u;", FILES),
    m("crc32c final xor dropped", "files/Checksum.cpp", "    return crc32 ^ 0xFFFFFFFFu;", "    return crc32;", FILES),
    m("gap decoding limit >= -> >", "files/GapCoding.h", "        if (next >= limit || gap >= limit - next) {",
      "        if (next > limit || gap > limit - next) {", FILES),
    m("varint 64-bit overflow unchecked", "files/GapCoding.h", "        if (shift == 63 && byte > 1) {",
      "        if (shift == 63 && byte > 127) {", FILES),
    m("sorted check < -> <=", "files/SectionChecks.h", "        if (!(begin[i - 1] < begin[i])) {",
      "        if (!(begin[i - 1] <= begin[i])) {", FILES),
    m("term id bound >= -> >", "files/SectionChecks.h", "        if (term >= vocabulary_size) {",
      "        if (term > vocabulary_size) {", FILES),
    m("offsets end unchecked", "files/SectionChecks.h",
      "    if (starts.size() == 0 || starts[0] != 0 || starts[starts.size() - 1] != total) {",
      "    if (starts.size() == 0 || starts[0] != 0) {", FILES),
    m("offsets descending accepted", "files/SectionChecks.h", "        if (starts[i] < starts[i - 1]) {",
      "        if (starts[i] + 1 < starts[i - 1]) {", FILES),
    m("class id bound", "files/ModelCodec.cpp", "    if (file.class_id() >= rows.size()) {",
      "    if (file.class_id() > rows.size()) {", FILES),
    # --- updates
    m("delete index bound >= -> >", "storage/Incremental.cpp",
      "        if (index < 0 || static_cast<std::uint64_t>(index) >= doc_n) {",
      "        if (index < 0 || static_cast<std::uint64_t>(index) > doc_n) {", UPDATES),
    m("delete listed twice accepted", "storage/Incremental.cpp",
      "        if (new_index_[index] == gone) {\n            throw", "        if (false) {\n            throw", UPDATES),
    m("document limit off by one", "storage/Incremental.cpp",
      "    if (added > std::numeric_limits<std::uint32_t>::max() - 1 - existing) {",
      "    if (added > std::numeric_limits<std::uint32_t>::max() - existing) {", UPDATES,
      "not equivalent, but out of a test's reach: telling it apart takes a model of 2^32 - 2 documents "
      "(tens of GiB)"),
    m("add keeps the old doc_n", "model/Base.cpp", "    next.doc_n = doc_n + corpus.size();",
      "    next.doc_n = doc_n + corpus.size() - (corpus.size() > 1);", UPDATES),
    m("add does not reweigh", "model/Base.cpp", "            freq_ = std::move(next.freq);\n            reweigh();",
      "            freq_ = std::move(next.freq);", UPDATES),
]


def stale_reason(mutant):
    """Why the entry no longer fits the sources, or "" when it does."""
    path = ROOT / "src" / mutant.file
    if not path.exists():
        return "file src/%s is gone" % mutant.file
    found = path.read_text().count(mutant.original)
    if found == 0:
        return "original text absent from src/%s" % mutant.file
    if found > 1:
        return "original text occurs %d times in src/%s" % (found, mutant.file)
    return ""


def run(command, **options):
    return subprocess.run(command, cwd=ROOT, text=True, capture_output=True, **options)


def prepare():
    """The copy of the sources, CMake's build directory and the package the tests import."""
    # Only the files whose content differs are written (a mutant an earlier
    # run left behind, a change since), so that the build stays incremental
    # and rebuilds exactly what they touch.
    for source in [ROOT / "CMakeLists.txt", *sorted(path for path in (ROOT / "src").rglob("*") if path.is_file())]:
        copy = TREE / source.relative_to(ROOT)
        if not copy.exists() or copy.read_bytes() != source.read_bytes():
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, copy)
    if not (TOOLS / "pybind11").exists():
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(TOOLS), "pybind11>=2.13,<2.14"],
                       check=True)
    cmake_dir = subprocess.run([sys.executable, "-c", "import pybind11; print(pybind11.get_cmake_dir())"],
                               env=dict(os.environ, PYTHONPATH=str(TOOLS)), text=True, capture_output=True,
                               check=True).stdout.strip()
    subprocess.run(["cmake", "-S", str(TREE), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                    "-DSKBUILD_PROJECT_NAME=quillrank", "-DSKBUILD_PROJECT_VERSION=0.1.0",
                    "-DPython_EXECUTABLE=" + sys.executable, "-Dpybind11_DIR=" + cmake_dir,
                    # without link-time optimisation a mutant relinks in seconds
                    "-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF"],
                   check=True, capture_output=True, text=True)
    package = PACKAGE / "quillrank"
    if package.exists():
        shutil.rmtree(package)
    package.mkdir(parents=True)
    # Everything of the package but a core built there: its subpackages and
    # data files (stopword lists) too, which the tests import and read.
    for source in (ROOT / "src" / "quillrank").iterdir():
        if source.suffix != ".so" and source.name != "__pycache__":
            (package / source.name).symlink_to(source)


def build():
    """Builds the core from TREE; the error output when it does not compile."""
    result = subprocess.run(["cmake", "--build", str(BUILD), "--target", "_core", "-j", "2"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return result.stdout[-2000:] + result.stderr[-2000:]
    built = next(BUILD.glob("_core*.so"))
    target = PACKAGE / "quillrank" / built.name
    if not target.exists():
        target.symlink_to(built)
    return ""


def pytest(arguments):
    """Runs pytest on the mutated core; (passed, the last lines of its output)."""
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE))
    try:
        result = subprocess.run([sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", *arguments],
                                cwd=ROOT, env=environment, capture_output=True, text=True, timeout=TEST_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, "timed out after %d s" % TEST_TIMEOUT
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    failed = next((line.split()[1] for line in lines if line.startswith(("FAILED", "ERROR"))), "")
    if not failed and result.returncode not in (0, 1):
        # pytest did not finish: the process died (an abort, a crash in the core)
        failed = "the test process died (exit %d) after: %s" % (result.returncode, lines[-1] if lines else "nothing")
    return result.returncode == 0, failed or (lines[-1] if lines else result.stderr[-300:].strip())


def check_import():
    """The tests must import the core built here, not the one in the venv."""
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE))
    where = subprocess.run([sys.executable, "-c", "import quillrank._core as c; print(c.__file__)"],
                           env=environment, capture_output=True, text=True, check=True).stdout.strip()
    if not where.startswith(str(PACKAGE)):
        raise SystemExit("mutate: the tests would import %s, not the mutated core" % where)


def try_mutant(mutant):
    """(outcome, detail) of one mutant, its source restored afterwards."""
    path = TREE / "src" / mutant.file
    original = path.read_text()
    path.write_text(original.replace(mutant.original, mutant.replacement, 1))
    try:
        error = build()
        if error:
            return "does not compile", error.strip().splitlines()[-1]
        passed, detail = pytest(["tests/" + name for name in mutant.tests])
        if not passed:
            return "killed", detail
        passed, detail = pytest(["tests"])
        return ("killed", detail) if not passed else ("survived", "")
    finally:
        path.write_text(original)


def record(results, started):
    """Adds this run's outcomes to those recorded (a mutant run again
    replaces its earlier outcome, so a run of a few mutants updates their
    rows) and writes the page from them."""
    commit = run(["git", "rev-parse", "--short", "HEAD"]).stdout.strip()
    if run(["git", "status", "--porcelain", "src", "tests"]).stdout:
        commit += " (with uncommitted changes)"
    recorded = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    for mutant, outcome, detail in results:
        recorded[mutant.name] = {"file": mutant.file, "outcome": outcome, "detail": " ".join(detail.split()),
                                 "commit": commit, "run started": started}
    # Entries no longer in the table go.
    recorded = {mutant.name: recorded[mutant.name] for mutant in MUTANTS if mutant.name in recorded}
    RESULTS.write_text(json.dumps(recorded, indent=1) + "\n")
    write_page(recorded)


def write_page(recorded):
    equivalent = {mutant.name: mutant.equivalent for mutant in MUTANTS}
    outcomes = {}
    for name, entry in recorded.items():
        outcome = "equivalent" if entry["outcome"] == "survived" and equivalent[name] else entry["outcome"]
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    lines = [
        "# Mutation testing of the C++ core",
        "",
        "Generated by `bash run.sh mutate --write` (tools/mutate.py) from bench/results-mutation.json: each mutant "
        "is one deliberate fault in the core, built alone (incrementally, under build/mutate) and run against the "
        "test files most likely to catch it, then, when they pass, against the whole suite. A survivor either has "
        "a test added that kills it or is shown equivalent (no test can tell it from the original) in the table. "
        "Each row holds the outcome of the mutant's latest run and the commit it ran at; a run of some mutants "
        "(`--only`, `--limit`) replaces their rows only.",
        "",
        "- Machine: %s, %d cores, Python %s; runs under `nice -n 19` beside other work" % (
            platform.processor() or platform.machine(), os.cpu_count(), platform.python_version()),
        "- Recorded: %d of the %d mutants in the table; killed %d; survived and shown equivalent %d; survived "
        "unexplained %d; stale entries %d; not compiling %d" % (
            len(recorded), len(MUTANTS), outcomes.get("killed", 0), outcomes.get("equivalent", 0),
            outcomes.get("survived", 0), outcomes.get("stale", 0), outcomes.get("does not compile", 0)),
        "",
        "| Mutant | File | Outcome | Caught by / reason | Commit, run started (UTC) |",
        "|---|---|---|---|---|",
    ]
    for name, entry in recorded.items():
        outcome, detail = entry["outcome"], entry["detail"]
        if outcome == "survived" and equivalent[name]:
            outcome, detail = "equivalent", equivalent[name]
        lines.append("| %s | %s | %s | %s | %s, %s |" % (name, entry["file"], outcome, detail.replace("|", "\\|"),
                                                       entry["commit"], entry["run started"]))
    PAGE.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, help="run only the first N mutants")
    parser.add_argument("--only", nargs="+", help="run only the mutants of these names")
    parser.add_argument("--stale", action="store_true", help="only list the entries that no longer fit the sources")
    parser.add_argument("--write", action="store_true", help="record the outcome in bench/results-mutation.json and bench/MUTATION.md")
    options = parser.parse_args()
    chosen = [mutant for mutant in MUTANTS if not options.only or mutant.name in options.only]
    # Those not known to be equivalent first (a survivor among them is news,
    # and an equivalent one costs a run of the whole suite), and among them
    # those of source files before those of headers, which rebuild more.
    chosen.sort(key=lambda mutant: (bool(mutant.equivalent), mutant.file.endswith(".h")))
    if options.limit is not None:
        chosen = chosen[:options.limit]
    stale = {mutant.name: stale_reason(mutant) for mutant in chosen}
    for name, reason in stale.items():
        if reason:
            print("STALE %s: %s" % (name, reason))
    if options.stale:
        return 1 if any(stale.values()) else 0
    started = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")
    prepare()
    error = build()
    if error:
        raise SystemExit("mutate: the unmutated core does not build:\n" + error)
    check_import()
    results = []
    for number, mutant in enumerate(chosen, 1):
        if stale[mutant.name]:
            results.append((mutant, "stale", stale[mutant.name]))
            continue
        outcome, detail = try_mutant(mutant)
        results.append((mutant, outcome, detail))
        print("[%d/%d] %-45s %s %s" % (number, len(chosen), mutant.name, outcome, detail), flush=True)
        if options.write:
            record(results, started)
    build()  # the unmutated core again
    survivors = [mutant.name for mutant, outcome, _ in results if outcome == "survived" and not mutant.equivalent]
    print("mutate: %d run, %d killed, %d survived (%d unexplained)" % (
        len(results), sum(1 for _, outcome, _ in results if outcome == "killed"),
        sum(1 for _, outcome, _ in results if outcome == "survived"), len(survivors)))
    return 1 if survivors or any(outcome in ("stale", "does not compile") for _, outcome, _ in results) else 0


if __name__ == "__main__":
    sys.exit(main())
