"""What the process has learnt of each F: whether the complex step
differentiates it. Repeated solves of one F then spend no evaluation to find
out again. Held weakly, by identity: a verdict goes with its function.

A bound method is a new object at every attribute access, so its verdict is
kept under its instance and function; a functools.partial under the partial
object itself (its bound arguments may change what F does); anything that
cannot be referenced weakly (a ufunc, say) is not remembered."""

from __future__ import annotations

import threading
import types
import weakref
from typing import Any

#: The verdict on a function: None (complex-safe), or why it is not.
Verdict = str | None
_UNKNOWN = object()


class Verdicts:
    """A per-process map F → verdict, weak in F's owner, by identity."""

    def __init__(self) -> None:
        self._lock = threading.RLock()  # a collected owner's callback may run inside
        self._owners: dict[int, tuple[weakref.ref[Any], dict[Any, Verdict]]] = {}

    @staticmethod
    def _split(F: Any) -> tuple[Any, Any]:
        """The object whose life the verdict follows, and the key under it."""
        if isinstance(F, types.MethodType):
            return F.__self__, F.__func__
        return F, None

    def get(self, F: Any) -> Any:
        """F's verdict, or _UNKNOWN."""
        owner, key = self._split(F)
        with self._lock:
            held = self._owners.get(id(owner))
            if held is None or held[0]() is not owner:
                return _UNKNOWN
            return held[1].get(key, _UNKNOWN)

    def put(self, F: Any, verdict: Verdict) -> None:
        owner, key = self._split(F)
        oid = id(owner)
        with self._lock:
            held = self._owners.get(oid)
            if held is None or held[0]() is not owner:
                try:
                    ref = weakref.ref(owner, lambda _, oid=oid: self._forget(oid))
                except TypeError:
                    return
                held = self._owners[oid] = (ref, {})
            held[1][key] = verdict

    def _forget(self, oid: int) -> None:
        with self._lock:
            held = self._owners.get(oid)
            if held is not None and held[0]() is None:
                del self._owners[oid]

    def clear(self) -> None:
        with self._lock:
            self._owners.clear()


VERDICTS = Verdicts()
UNKNOWN = _UNKNOWN
