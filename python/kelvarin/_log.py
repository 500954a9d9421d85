"""Progress reports through ``logging.getLogger("kelvarin")``."""

from __future__ import annotations

import logging
import sys


class _Stderr(logging.StreamHandler):  # type: ignore[type-arg]
    """sys.stderr as it is at each record (tests and notebooks replace it)."""

    def __init__(self) -> None:
        super().__init__()

    @property
    def stream(self) -> object:
        return sys.stderr

    @stream.setter
    def stream(self, value: object) -> None:
        pass


def progress_logger(verbose: bool) -> logging.Logger | None:
    """The "kelvarin" logger when verbose, ready to show INFO records.

    For a program that configured no logging (no handler on the logger or
    its ancestors), a handler writing the bare messages to stderr is added
    once; a configured one is used as it is. Either way the logger's level
    is lowered to INFO if it was higher, since verbose=True asks for them.
    None when not verbose."""
    if not verbose:
        return None
    logger = logging.getLogger("kelvarin")
    if not logger.hasHandlers():
        handler = _Stderr()
        handler.setFormatter(logging.Formatter("%(message)s"))
        logger.addHandler(handler)
    if logger.getEffectiveLevel() > logging.INFO:
        logger.setLevel(logging.INFO)
    return logger
