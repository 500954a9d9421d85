#!/usr/bin/env bash
# Creates .venv from the newest supported CPython found (3.13 first; unless a
# .venv of that version exists) and installs this package into it with the
# extras given as arguments, e.g. `scripts/setup-venv.sh test`.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/find-python.sh

newest_python() {
    local v
    for v in $(echo "$supported_pythons" | tr ' ' '\n' | sort -rV); do
        find_python "$v" && return 0
    done
    return 1
}

has_headers() {
    "$1" -c 'import ensurepip, sysconfig, os; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null
}

# Debian's own Python ships venv and the C headers as separate packages.
install_debian_parts() {
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get update -qq && apt-get install -y -qq python3 python3-venv python3-dev g++ >/dev/null
    else
        echo "setup-venv: CPython $supported_pythons (one of them) with venv and its development headers is required" >&2
        exit 1
    fi
}

PY=$(newest_python) || { install_debian_parts; PY=$(newest_python); }
has_headers "$PY" || { install_debian_parts; has_headers "$PY"; }
version=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$version'" 2>/dev/null; then
    rm -rf .venv
    "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
target="."
if [ $# -gt 0 ]; then target=".[$(IFS=,; echo "$*")]"; fi
.venv/bin/python -m pip install -q "$target"
