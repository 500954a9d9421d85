#!/usr/bin/env bash
# Builds _kelvarin with AddressSanitizer and UBSan and runs the test suite
# against that build: `scripts/sanitize.sh [pytest args...]`.
#
# GCC's libasan must come first in an unsanitized CPython, so it is preloaded
# together with libstdc++ (otherwise the first C++ throw aborts). Leak
# detection is off: CPython keeps interned objects and caches alive at exit.
# Any ASan or UBSan report aborts the process, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
py="${PYTHON:-.venv/bin/python}"
build="${SANITIZE_BUILD_DIR:-build/sanitize}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# RelWithDebInfo keeps NDEBUG (and with it pybind11's release-mode messages)
# and the symbols; the sanitizer flags bring the optimisation down to -O1.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARIN_SANITIZE=ON \
    -DPython_EXECUTABLE="$("$py" -c 'import sys; print(sys.executable)')" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build"

asan="$(g++ -print-file-name=libasan.so)"
stdcxx="$(g++ -print-file-name=libstdc++.so.6)"
export LD_PRELOAD="$asan $stdcxx"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
export KELVARIN_EXPECT_BUILD="$build"
"$py" -c 'import _kelvarin, os, sys; assert os.path.dirname(_kelvarin.__file__) == os.environ["KELVARIN_EXPECT_BUILD"], _kelvarin.__file__'
# --capture=sys leaves file descriptor 2 alone: a sanitizer report is written
# there just before the process aborts, and pytest's fd capture would lose it.
exec "$py" -m pytest -p no:cacheprovider --capture=sys "$@"
