# Sourced by the scripts that need a particular CPython: `find_python [3.X]`
# prints the path of a CPython 3.X (default 3.13, the newest supported) found
# on PATH, in the usual system places or among pyenv's versions, or fails.
# $PYTHON, when set, is taken first if it is that version.
find_python() {
    local want=${1:-3.13}
    local root=${PYENV_ROOT:-$HOME/.pyenv}
    local p
    for p in ${PYTHON:-} "python$want" "/usr/bin/python$want" "/usr/local/bin/python$want" \
             "$root"/versions/"$want".*/bin/"python$want"; do
        if command -v "$p" >/dev/null 2>&1 && "$p" -c "
import sys
assert sys.implementation.name == 'cpython' and '%d.%d' % sys.version_info[:2] == '$want'
" 2>/dev/null; then
            command -v "$p"
            return 0
        fi
    done
    return 1
}

# The CPython versions the package supports, oldest first.
supported_pythons="3.10 3.11 3.12 3.13"
