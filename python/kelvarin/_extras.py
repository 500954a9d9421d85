"""What to install for a feature that needs an optional dependency: the
extra by name, in both of the forms a user may need (from an index, or from
a clone of the repository)."""


def install_hint(extra: str) -> str:
    """The two commands that install `extra`."""
    return (f'pip install "kelvarin[{extra}]" (from an index) or pip install ".[{extra}]" '
            "(in a clone of kelvarin)")


def missing(what: str, package: str, extra: str) -> ImportError:
    """The ImportError of `what`, which needs `package`."""
    return ImportError(f"{what} needs {package}, which is not installed: {install_hint(extra)}")
