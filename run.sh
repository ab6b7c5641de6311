#!/usr/bin/env bash
# One entry point for everything the README promises: each command sets up
# what it needs (a Python 3.9 virtual environment with quillrank built into it).
#   bash run.sh demo    rank a small bundled corpus
#   bash run.sh test    run the test suite
#   bash run.sh bench   run the benchmark against rank-bm25 and bm25s
#   bash run.sh sanitize  run the test suite against a build checked by
#                         AddressSanitizer, LeakSanitizer and UBSan
#   bash run.sh fuzz    fuzz the model and corpus file readers on that build
#                       (bench/fuzz_files.py; --seconds N sets the time)
set -euo pipefail
cd "$(dirname "$0")"

python39() {
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.9.18 >/dev/null 2>&1; then
    echo "$(pyenv prefix 3.9.18)/bin/python3.9"
  elif command -v python3.9 >/dev/null 2>&1; then
    command -v python3.9
  else
    echo "run.sh: CPython 3.9 not found (pyenv 3.9.18 or python3.9 on PATH)" >&2
    exit 1
  fi
}

# Creates (once) the virtual environment $1 and installs quillrank into it,
# with the extra requirements given after it.
setup_venv() {
  local venv=$1; shift
  if [ ! -x "$venv/bin/python" ]; then
    "$(python39)" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  "$venv/bin/python" -m pip install -q "$@" .
}

# Dask for the tests of quillrank.distributed, pinned per interpreter:
# 2024.8.0 is the last release that runs on 3.9, 2026.11.0 runs on 3.10-3.13.
DISTRIBUTED_TEST_REQUIREMENTS=(
  'dask[distributed]==2024.8.0; python_version < "3.10"'
  'dask[distributed]==2026.11.0; python_version >= "3.10"'
)

# quillrank built with AddressSanitizer (with LeakSanitizer) and UBSan into
# .venv-sanitize: a build of its own (unstripped, with debug info, in its own
# build directory), so that it never mixes objects with the normal build.
setup_sanitized() {
  QUILLRANK_SANITIZE=ON setup_venv .venv-sanitize "pytest>=8" "hypothesis>=6.100" \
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

case "${1:-}" in
  demo)
    setup_venv .venv
    .venv/bin/python examples/demo.py
    ;;
  test)
    setup_venv .venv "pytest>=8" "hypothesis>=6.100" "${DISTRIBUTED_TEST_REQUIREMENTS[@]}"
    shift
    .venv/bin/python -m pytest "$@"
    ;;
  bench)
    setup_venv .venv-bench "rank-bm25==0.2.2" "bm25s==0.3.16" "numpy==2.0.2" "scipy==1.13.1"
    shift
    # exec: bash reads a script as it runs, so an edit to this file during a
    # long benchmark would otherwise be executed from a stale offset.
    exec .venv-bench/bin/python bench/run_all.py "$@"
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
  fuzz)
    setup_sanitized
    shift
    sanitized .venv-sanitize/bin/python bench/fuzz_files.py "$@"
    ;;
  *)
    echo "usage: bash run.sh demo|test|bench|sanitize|fuzz" >&2
    exit 2
    ;;
esac
