#!/usr/bin/env bash
# One entry point for everything the README promises: each command sets up
# what it needs (a virtual environment, Python 3.9 unless said otherwise, with
# quillrank built into it).
#   bash run.sh demo    rank a small bundled corpus
#   bash run.sh test    run the test suite
#   bash run.sh bench   run the benchmark against rank-bm25 and bm25s
#   bash run.sh bench-files  model files and pickling side by side with bm25s
#                       (bench/files.py)
#   bash run.sh bench-kill  kill saves of both file formats with SIGKILL
#                       and check what each left (bench/kill_saves.py;
#                       --kills N sets the kills per format)
#   bash run.sh bench-gcide  the whole of GCIDE beside tantivy, bm25s and
#                       rank-bm25, every engine on one core (bench/gcide.py)
#   bash run.sh bench-quality  ranking quality (nDCG@10, Recall@100) on the
#                       Cranfield collection beside rank-bm25 and bm25s
#                       (bench/quality.py; skips where the data is absent)
#   bash run.sh bench-compat  quillrank.compat.rank_bm25 against rank-bm25
#                       on one core: speed, memory, identical arrays
#                       (bench/compat.py)
#   bash run.sh bench-analysis  text analysis speed, quillrank.Analyzer
#                       beside a Python pipeline with PyStemmer
#                       (bench/analysis.py)
#   bash run.sh bench-text  raw text to an index and raw-text queries on
#                       GCIDE: quillrank.Index beside tantivy (en_stem) and
#                       bm25s with PyStemmer (bench/text_end_to_end.py;
#                       --cores 1,2: the core counts)
#   bash run.sh bench-text-quality  Cranfield's nDCG@10 through quillrank.Index
#                       beside the Python pipeline with PyStemmer
#                       (bench/text_quality.py)
#   bash run.sh bench-text-scale [--documents 1000000,...]  the scale curve
#                       of quillrank.Index on a generated text corpus fitted
#                       from a file (bench/text_scale.py)
#   bash run.sh sanitize  run the test suite against a build checked by
#                         AddressSanitizer, LeakSanitizer and UBSan
#   bash run.sh tsan    run the thread tests (tests/test_threads.py) against
#                       a build checked by ThreadSanitizer
#   bash run.sh fuzz    fuzz the model and corpus file readers on that build
#                       (bench/fuzz_files.py, then the compact model file
#                       reader, bench/fuzz_compact.py; --seconds N sets the
#                       time of each)
#   bash run.sh fuzz-coverage  coverage-guided fuzzing (atheris) of the
#                       compact model reader, then every input it kept
#                       read again on that build (bench/fuzz_coverage.py;
#                       --seconds N sets the time of each)
#   bash run.sh libfuzz [--seconds N] [--runs N] [HARNESS...]
#                       coverage-guided fuzzing of the C++ core with libFuzzer
#                       (fuzz/): builds the harnesses with clang,
#                       AddressSanitizer and UBSan into build/fuzz, then runs
#                       each (compact_reader, mapped_reader, corpus_fit,
#                       analyzer, or those named) from its committed seeds
#                       for N seconds (60 by default) or N executions
#   bash run.sh mutate [--limit N] [--only NAME...] [--write]
#                       mutation testing of the C++ core (tools/mutate.py):
#                       one deliberate fault at a time, built under
#                       build/mutate, against the tests; --write records
#                       the outcome in bench/MUTATION.md
#   bash run.sh soak [--minutes N]
#                       soak runs (bench/soak.py): threads querying one model
#                       while others change, save and reopen it
#   bash run.sh soak-tsan [--minutes N] [--write]
#                       the threads soak against the ThreadSanitizer build
#   bash run.sh wheel-test 3.X [--from-sdist]
#                       the suite on CPython 3.X from a wheel built for it
#   bash run.sh stubs [--check]
#                       regenerate (or check) the shipped type stubs
#   bash run.sh python 3.X  print the interpreter used for CPython 3.X
set -euo pipefail
cd "$(dirname "$0")"

# The CPython releases the package is tested on, as pyenv names them; the
# first is the default for the commands below.
PYTHONS=(3.9.18 3.10.13 3.11.7 3.12.1 3.13.0)

# Prints the interpreter for the minor version $1 (3.X): pyenv's release of
# it, else python3.X on the PATH. Fails saying so when there is neither.
python_for() {
  local minor=$1 release
  for release in "${PYTHONS[@]}"; do
    if [ "${release%.*}" = "$minor" ] && command -v pyenv >/dev/null 2>&1 \
        && pyenv prefix "$release" >/dev/null 2>&1; then
      echo "$(pyenv prefix "$release")/bin/python$minor"
      return
    fi
  done
  if command -v "python$minor" >/dev/null 2>&1 && "python$minor" -c "" 2>/dev/null; then
    command -v "python$minor"
  else
    echo "run.sh: CPython $minor not found (pyenv ${PYTHONS[*]} or python$minor on the PATH)" >&2
    return 1
  fi
}

# Debian's Unicode library (utf8proc) and Snowball stemmers (libstemmer),
# which the core links statically, for every build of it.
install_analysis_libraries() {
  if ! dpkg -s libutf8proc-dev libstemmer-dev >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libutf8proc-dev libstemmer-dev >/dev/null
  fi
}

make_venv() {
  "$(python_for "$2")" -m venv "$1"
  "$1/bin/python" -m pip install -q --upgrade pip
}

# Creates (once) the virtual environment $1 on CPython $2 (3.X) and installs
# into it $3 (".", or a wheel or sdist of quillrank) with the extra
# requirements given after it.
setup_venv() {
  local venv=$1 minor=$2 package=$3; shift 3
  install_analysis_libraries
  if [ ! -x "$venv/bin/python" ]; then
    make_venv "$venv" "$minor"
  elif [ -f "$package" ]; then
    # pip keeps an installed quillrank over a file of the same version.
    "$venv/bin/python" -m pip uninstall -q -y quillrank
  fi
  "$venv/bin/python" -m pip install -q "$@" "$package"
}

# rank-bm25 only as the judge of quillrank.compat.rank_bm25, pinned to the
# release that module reproduces bit for bit; PyStemmer, the independent
# Snowball build the analyzer's stems are checked against; tqdm, which
# quillrank.Index draws its optional progress bar with. Hypothesis is
# pinned, to the last release for each interpreter, because warnings fail
# the suite and its releases add deprecation warnings.
TEST_REQUIREMENTS=("pytest>=8" 'hypothesis==6.141.1; python_version < "3.10"'
                   'hypothesis==6.168.5; python_version == "3.10"' 'hypothesis==6.178.0; python_version >= "3.11"'
                   "rank-bm25==0.2.2" "PyStemmer==3.1.0" "tqdm==4.67.1")
# Dask for the tests of quillrank.distributed, pinned per interpreter:
# 2024.8.0 is the last release that runs on 3.9, 2026.11.0 runs on 3.10-3.13.
# The sanitizer run goes without: Dask's worker processes under the checked
# allocator would cost minutes, and those tests skip when Dask is missing.
DISTRIBUTED_TEST_REQUIREMENTS=(
  'dask[distributed]==2024.8.0; python_version < "3.10"'
  'dask[distributed]==2026.11.0; python_version >= "3.10"'
)

# The benchmark's peers and the libraries they need, pinned so that figures
# of two runs compare; matplotlib draws the plots of the generated pages
# (3.9.4: the last release for CPython 3.9) and is needed by nothing else.
BENCH_REQUIREMENTS=("rank-bm25==0.2.2" "bm25s==0.3.16" "tantivy==0.25.1" "numpy==2.0.2" "scipy==1.13.1"
                    "matplotlib==3.9.4")

# The interpreter of the type tooling (mypy needs 3.10 or later) and the
# tools, pinned: the generated stubs are compared byte for byte in CI.
TYPING_PYTHON=3.12
TYPING_VENV=.venv-$TYPING_PYTHON
TYPING_TOOLS=("pybind11-stubgen==3.0.0" "mypy==2.4.1" "basedpyright==1.40.2")

# Writes the stubs of quillrank as installed in the typing venv under $1.
# Modules with Python source keep their own annotations (py.typed covers
# them): a stub made by introspecting one would hide them behind a cruder
# copy, so only the package's __init__ and the compiled modules get stubs.
generate_stubs() {
  local out=$1 stub source
  (cd "$out" && "$OLDPWD/$TYPING_VENV/bin/pybind11-stubgen" quillrank --exit-code -o .)
  # pybind11 2.13 names an array of T "numpy.ndarray[T]", which numpy's own
  # stubs read as an array whose shape is T, and a path "os.PathLike", which
  # refuses the str it accepts; write both as pybind11 3 does (importing
  # numpy.typing once, whether or not the generator imported it already).
  find "$out" -name '*.pyi' -exec sed -i \
    -e '/^import numpy\.typing$/d' \
    -e 's/numpy\.ndarray\[\(numpy\.[a-z0-9_]*\)\]/numpy.typing.NDArray[\1]/g' \
    -e 's/: os\.PathLike\([,)]\)/: os.PathLike[str] | str | bytes\1/g' \
    -e 's/^import numpy$/import numpy\nimport numpy.typing/' {} +
  for stub in $(cd "$out" && find quillrank -name '*.pyi' ! -name __init__.pyi); do
    source="src/${stub%.pyi}.py"
    if [ -f "$source" ]; then rm "$out/$stub"; fi
  done
}

# Regenerates the committed stubs (src/quillrank/**.pyi), or with --check
# fails showing the difference when they are not what the current build gives.
stubs() {
  local generated committed
  generated=$(mktemp -d) committed=$(mktemp -d)
  generate_stubs "$generated"
  if [ "${1:-}" = --check ]; then
    (cd src && find quillrank -name '*.pyi' -exec cp --parents {} "$committed" \;)
    if ! diff -ru "$committed/quillrank" "$generated/quillrank"; then
      echo "run.sh: the committed stubs differ from the build's; run: bash run.sh stubs" >&2
      return 1
    fi
  else
    find src/quillrank -name '*.pyi' -delete
    cp -r "$generated/quillrank/." src/quillrank/
  fi
  rm -rf "$generated" "$committed"
}

# The whole suite on CPython $1 (3.X) as a user gets it: a wheel built for
# that version into dist/ (with --from-sdist, from an sdist made first, which
# proves the sdist builds), installed into .venv-3.X. The typing venv also
# checks that the committed stubs are what this build generates.
wheel_test() {
  local minor=$1 source=. tag; shift
  if [ "${1:-}" = --from-sdist ]; then
    shift
    rm -f dist/quillrank-*.tar.gz
    "$(python_for "$minor")" -m venv build/sdist-tools
    build/sdist-tools/bin/python -m pip install -q "build==1.6.1"
    build/sdist-tools/bin/python -m build --sdist --outdir dist .
    source=$(ls dist/quillrank-*.tar.gz)
  fi
  tag=cp${minor/./}
  install_analysis_libraries
  rm -f dist/quillrank-*-"$tag"-*.whl
  # Built by the venv's pip, not the interpreter's own: CMake finds packages
  # by the prefix of the Python that runs the build, and a pybind11 of
  # another series installed there would win over the pinned one.
  if [ ! -x ".venv-$minor/bin/python" ]; then make_venv ".venv-$minor" "$minor"; fi
  ".venv-$minor/bin/python" -m pip wheel -q --no-deps -w dist "$source"
  local requirements=("${TEST_REQUIREMENTS[@]}" "${DISTRIBUTED_TEST_REQUIREMENTS[@]}")
  if [ "$minor" = "$TYPING_PYTHON" ]; then requirements+=("${TYPING_TOOLS[@]}"); fi
  setup_venv ".venv-$minor" "$minor" "$(ls dist/quillrank-*-"$tag"-*.whl)" "${requirements[@]}"
  ".venv-$minor/bin/python" -m pytest -q "$@"
  if [ "$minor" = "$TYPING_PYTHON" ]; then stubs --check; fi
}

# quillrank built with AddressSanitizer (with LeakSanitizer) and UBSan into
# .venv-sanitize: a build of its own (unstripped, with debug info, in its own
# build directory), so that it never mixes objects with the normal build.
setup_sanitized() {
  QUILLRANK_SANITIZE=ON setup_venv .venv-sanitize 3.9 . "${TEST_REQUIREMENTS[@]}" \
    --config-settings=build-dir=build/sanitize --config-settings=cmake.build-type=Debug
}

# Runs a command under the sanitizers, then fails if their logs hold a report
# against quillrank (tools/sanitizer_logs.py).
sanitized() {
  local logs="$PWD/build/sanitize-logs" status=0
  rm -rf "$logs" && mkdir -p "$logs"
  # The interpreter is not instrumented, so the runtimes must be loaded
  # before it. PYTHONMALLOC=malloc hands every Python object to the checked
  # allocator, so a reference the module leaks shows as a leak. exitcode=0
  # keeps the leaks the interpreter itself leaves at exit from failing the
  # run: the log check below decides, and any other report aborts at once.
  # A hostile file that announces a huge string or frame makes the host
  # allocate that much before it finds the file short; under the checked
  # allocator every such block costs seconds, so single allocations are
  # capped at 256 MiB (no test needs more) and fail as MemoryError, as
  # impossible ones do unchecked (allocator_may_return_null).
  LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:detect_stack_use_after_return=1:allocator_may_return_null=1:max_allocation_size_mb=256:log_path=$logs/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$logs/ubsan" \
    "$@" || status=$?
  .venv-sanitize/bin/python tools/sanitizer_logs.py "$logs" || status=1
  return "$status"
}

# quillrank built with ThreadSanitizer (which excludes the other
# sanitizers) into .venv-tsan, a build of its own.
setup_thread_sanitized() {
  QUILLRANK_THREAD_SANITIZE=ON setup_venv .venv-tsan 3.9 . "${TEST_REQUIREMENTS[@]}" \
    --config-settings=build-dir=build/tsan --config-settings=cmake.build-type=Debug
}

# The interpreter is not instrumented, so the runtime is loaded before it;
# it sees the interpreter's locks (pthread calls it intercepts) but not its
# memory accesses, so it checks quillrank's code alone; the one suppression
# is a glibc hand-over it cannot see (tools/tsan.supp). Any other report
# halts the process with exit code 66.
THREAD_SANITIZER_ENVIRONMENT=(
  "LD_PRELOAD=$(gcc -print-file-name=libtsan.so)"
  "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
)

# clang with libFuzzer's runtime (Debian's packages), and make, for the
# libFuzzer harnesses.
install_fuzzing_tools() {
  if ! dpkg -s clang libclang-rt-14-dev make >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev make >/dev/null
  fi
}

# Builds the libFuzzer harnesses and runs each for --seconds N (60 by
# default) or --runs N executions, from a working corpus in build/fuzz that
# starts from the committed seeds. Fails at the first crash, sanitizer
# report or broken rule, keeping the input in build/fuzz/crashes.
libfuzz() {
  local limit=(-max_total_time=60) fork=() harnesses=() harness seeds dictionary log
  while [ $# -gt 0 ]; do
    case "$1" in
      --seconds) limit=(-max_total_time="$2"); shift 2 ;;
      --runs) limit=(-runs="$2"); shift 2 ;;
      --fork) fork=(-fork="$2"); shift 2 ;;
      *) harnesses+=("$1"); shift ;;
    esac
  done
  if [ ${#harnesses[@]} -eq 0 ]; then harnesses=(compact_reader mapped_reader corpus_fit analyzer analyzed_corpus); fi
  install_fuzzing_tools
  install_analysis_libraries
  make -s -f fuzz/Makefile -j"$(nproc)"
  mkdir -p build/fuzz/crashes build/fuzz/logs
  for harness in "${harnesses[@]}"; do
    case "$harness" in
      corpus_fit) seeds=fuzz/seeds/corpus dictionary=fuzz/corpus.dict ;;
      analyzer) seeds=fuzz/seeds/analyzer dictionary=fuzz/analyzer.dict ;;
      analyzed_corpus)
        # Its texts take the analyzer's characters as well as its own separators.
        seeds=fuzz/seeds/analyzed_corpus dictionary=build/fuzz/analyzed_corpus.dict
        cat fuzz/analyzer.dict fuzz/analyzed_corpus.dict >"$dictionary" ;;
      *) seeds=fuzz/seeds/model dictionary=fuzz/model.dict ;;
    esac
    mkdir -p "build/fuzz/corpus/$harness"
    log="build/fuzz/logs/$harness.log"
    echo "libfuzz: $harness (log: $log)"
    # -entropic=0: the entropic scheduler's bookkeeping per feature took
    # two thirds of the time of an execution here.
    if ! "build/fuzz/$harness" -entropic=0 -timeout=60 -print_final_stats=1 -dict="$dictionary" \
        -artifact_prefix="build/fuzz/crashes/$harness-" "${limit[@]}" "${fork[@]}" \
        "build/fuzz/corpus/$harness" "$seeds" >"$log" 2>&1; then
      tail -n 60 "$log" >&2
      echo "libfuzz: $harness FAILED; the input is in build/fuzz/crashes" >&2
      return 1
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE|^Done|^INFO: exiting|stat::number_of_executed_units|stat::new_units_added' "$log"
    # The fork mode prints no DONE line: its last status line gives the figures.
    if [ ${#fork[@]} -gt 0 ]; then grep -E '^#[0-9]+: cov' "$log" | tail -n 1; fi
  done
}

case "${1:-}" in
  demo)
    setup_venv .venv 3.9 .
    .venv/bin/python examples/demo.py
    ;;
  test)
    setup_venv .venv 3.9 . "${TEST_REQUIREMENTS[@]}" "${DISTRIBUTED_TEST_REQUIREMENTS[@]}"
    shift
    .venv/bin/python -m pytest "$@"
    ;;
  bench)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}"
    shift
    # exec: bash reads a script as it runs, so an edit to this file during a
    # long benchmark would otherwise be executed from a stale offset.
    exec .venv-bench/bin/python bench/run_all.py "$@"
    ;;
  bench-files)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}"
    shift
    exec .venv-bench/bin/python bench/files.py "$@"
    ;;
  bench-kill)
    setup_venv .venv 3.9 .
    shift
    exec .venv/bin/python bench/kill_saves.py "$@"
    ;;
  bench-gcide)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}"
    shift
    exec .venv-bench/bin/python bench/gcide.py "$@"
    ;;
  bench-quality)
    # Every engine ranks the same tokens, stemmed by PyStemmer's Porter stemmer.
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}" "PyStemmer==3.1.0"
    shift
    exec .venv-bench/bin/python bench/quality.py "$@"
    ;;
  bench-compat)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}"
    shift
    exec .venv-bench/bin/python bench/compat.py "$@"
    ;;
  bench-analysis)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}" "PyStemmer==3.1.0"
    shift
    exec .venv-bench/bin/python bench/analysis.py "$@"
    ;;
  bench-text)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}" "PyStemmer==3.1.0"
    shift
    exec .venv-bench/bin/python bench/text_end_to_end.py "$@"
    ;;
  bench-text-quality)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}" "PyStemmer==3.1.0"
    shift
    exec .venv-bench/bin/python bench/text_quality.py "$@"
    ;;
  bench-text-scale)
    setup_venv .venv-bench 3.9 . "${BENCH_REQUIREMENTS[@]}"
    shift
    exec .venv-bench/bin/python bench/text_scale.py "$@"
    ;;
  sanitize)
    setup_sanitized
    shift
    # gcc's UBSan runtime writes its reports to stderr even with a log_path;
    # capturing at the sys level leaves that stderr the terminal's, so a
    # report that aborts the run shows instead of dying with pytest's
    # captured output.
    sanitized .venv-sanitize/bin/python -m pytest --capture=sys "$@"
    ;;
  tsan)
    setup_thread_sanitized
    shift
    # pytest captures at the Python level only, so a report reaches the log
    # before the process halts.
    env "${THREAD_SANITIZER_ENVIRONMENT[@]}" .venv-tsan/bin/python -m pytest -p no:cacheprovider --capture=sys tests/test_threads.py "$@"
    ;;
  soak-tsan)
    setup_thread_sanitized
    shift
    exec nice -n 19 env "${THREAD_SANITIZER_ENVIRONMENT[@]}" .venv-tsan/bin/python bench/soak.py --only threads "$@"
    ;;
  fuzz)
    setup_sanitized
    shift
    sanitized .venv-sanitize/bin/python bench/fuzz_files.py "$@"
    sanitized .venv-sanitize/bin/python bench/fuzz_compact.py "$@"
    ;;
  fuzz-text)
    setup_sanitized
    shift
    sanitized .venv-sanitize/bin/python bench/fuzz_text_files.py "$@"
    ;;
  fuzz-coverage)
    # gcc's ASan runtime takes the coverage hooks atheris reports through,
    # so the search runs on the plain build, and every input it keeps is
    # then read (and mutated further) on the checked build.
    # atheris 2.3.0: the last release with a wheel for CPython 3.9; later
    # ones build from source with clang only.
    shift
    setup_venv .venv 3.9 . "atheris==2.3.0"
    setup_sanitized
    .venv-sanitize/bin/python -m pip install -q "atheris==2.3.0"
    workdir=$(mktemp -d -t quillrank-fuzz-coverage-XXXXXX)
    .venv/bin/python bench/fuzz_coverage.py --workdir "$workdir" "$@"
    sanitized .venv-sanitize/bin/python bench/fuzz_coverage.py --workdir "$workdir" "$@"
    ;;
  libfuzz)
    shift
    libfuzz "$@"
    ;;
  mutate)
    setup_venv .venv 3.9 . "${TEST_REQUIREMENTS[@]}" "${DISTRIBUTED_TEST_REQUIREMENTS[@]}"
    shift
    exec nice -n 19 .venv/bin/python tools/mutate.py "$@"
    ;;
  soak)
    setup_venv .venv 3.9 . "${TEST_REQUIREMENTS[@]}" "${DISTRIBUTED_TEST_REQUIREMENTS[@]}"
    shift
    exec nice -n 19 .venv/bin/python bench/soak.py "$@"
    ;;
  python)
    # The interpreter run.sh uses for CPython $2 (3.X); fails when missing.
    python_for "$2"
    ;;
  wheel-test)
    shift
    wheel_test "$@"
    ;;
  stubs)
    setup_venv "$TYPING_VENV" "$TYPING_PYTHON" . "${TYPING_TOOLS[@]}"
    shift
    stubs "$@"
    ;;
  *)
    echo "usage: bash run.sh demo|test|bench|bench-files|bench-kill|bench-quality|bench-gcide|bench-compat|bench-analysis|bench-text|bench-text-quality|bench-text-scale|sanitize|tsan|fuzz|fuzz-coverage|libfuzz|mutate|soak|stubs [--check]|wheel-test 3.X [--from-sdist]|python 3.X" >&2
    exit 2
    ;;
esac
