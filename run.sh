#!/usr/bin/env bash
# One entry point for everything the README promises: each command sets up
# what it needs (a Python 3.9 virtual environment with quillrank built into it).
#   bash run.sh demo    rank a small bundled corpus
#   bash run.sh test    run the test suite
#   bash run.sh bench   run the benchmark against rank-bm25 and bm25s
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

case "${1:-}" in
  demo)
    setup_venv .venv
    .venv/bin/python examples/demo.py
    ;;
  test)
    setup_venv .venv "pytest>=8" "hypothesis>=6.100"
    shift
    .venv/bin/python -m pytest "$@"
    ;;
  bench)
    setup_venv .venv-bench "rank-bm25==0.2.2" "bm25s==0.3.16" "numpy==2.0.2" "scipy==1.13.1"
    shift
    .venv-bench/bin/python bench/run_all.py "$@"
    ;;
  *)
    echo "usage: bash run.sh demo|test|bench" >&2
    exit 2
    ;;
esac
