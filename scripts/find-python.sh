# Sourced by the scripts that need Python 3.13: find_python prints the path
# of a Python 3.13 on PATH or in the usual places, or fails.
find_python() {
    for p in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            command -v "$p"
            return 0
        fi
    done
    return 1
}
