#!/usr/bin/env bash
# Creates .venv from Python 3.13 (unless it exists) and installs this package
# into it with the extras given as arguments, e.g. `scripts/setup-venv.sh test`.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/find-python.sh

# Debian's own python3.13 ships venv and the C headers as separate packages.
install_debian_parts() {
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get update -qq && apt-get install -y -qq python3.13 python3.13-venv python3.13-dev g++ >/dev/null
    else
        echo "setup-venv: Python 3.13 with venv and its development headers is required" >&2
        exit 1
    fi
}

PY=$(find_python) || { install_debian_parts; PY=$(find_python); }
if ! "$PY" -c 'import ensurepip, sysconfig, os; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null; then
    install_debian_parts
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    rm -rf .venv
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
target="."
if [ $# -gt 0 ]; then target=".[$(IFS=,; echo "$*")]"; fi
.venv/bin/python -m pip install -q "$target"
