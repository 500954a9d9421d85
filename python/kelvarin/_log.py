"""Progress reports through :mod:`logging`, on the ``"kelvarin"`` logger.

A solve reports only when someone listens: with ``verbose=True`` its lines
are records at INFO level, otherwise at DEBUG level, and only when the
``"kelvarin"`` logger is enabled for DEBUG; when neither, the solver gets no
hook at all and runs as it would without logging.

``verbose=True`` is an explicit request to see the lines, so it makes sure
they appear: in a program that configured no logging (no handler on the
``"kelvarin"`` logger nor on the root logger), a handler writing to
``sys.stderr`` is attached to the ``"kelvarin"`` logger, once; and when the
``"kelvarin"`` logger has no level of its own and would drop INFO records
(the root logger's default is WARNING), its level is set to INFO. A level set
on that logger by the program (``logging.getLogger("kelvarin").setLevel``)
is left alone and decides, as does every configured handler.
"""

from __future__ import annotations

import logging
import sys
import threading

LOGGER_NAME = "kelvarin"

_attach = threading.Lock()


class _StderrHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """Writes to whatever ``sys.stderr`` is when a record is emitted (it may
    have been replaced since the handler was attached)."""

    def emit(self, record: logging.LogRecord) -> None:
        self.stream = sys.stderr  # under the handler's lock, taken by handle()
        super().emit(record)


def _ensure_visible(logger: logging.Logger) -> None:
    with _attach:
        if not logger.handlers and not logging.getLogger().handlers:
            handler = _StderrHandler(sys.stderr)
            handler.setFormatter(logging.Formatter("%(message)s"))
            logger.addHandler(handler)
        if logger.level == logging.NOTSET and not logger.isEnabledFor(logging.INFO):
            logger.setLevel(logging.INFO)


def progress_level(verbose: bool) -> int:
    """The level of a progress record: INFO when asked for, else DEBUG."""
    return logging.INFO if verbose else logging.DEBUG


def progress_logger(verbose: bool) -> logging.Logger | None:
    """The ``"kelvarin"`` logger when progress is to be reported, else None.

    With ``verbose`` True the logger is first made to show INFO records (see
    the module's description). It is returned when it is enabled for
    ``progress_level(verbose)``, the level to log the records at.
    """
    logger = logging.getLogger(LOGGER_NAME)
    if verbose:
        _ensure_visible(logger)
    return logger if logger.isEnabledFor(progress_level(verbose)) else None
