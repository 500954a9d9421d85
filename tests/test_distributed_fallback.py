"""The distributed tests of test_distributed.py again, with the collectives
on the fallback path: mpi4py's Python methods in place of MPI's functions
called natively."""

import pytest

from test_distributed import (  # noqa: F401  (collected here again)
    test_a_stop_asked_on_one_rank_stops_all,
    test_bad_input_on_one_rank_fails_every_rank,
    test_distributed_solves_agree_with_the_serial_problem,
    test_nan_on_one_rank_is_seen_by_all,
    test_newton_krylov_on_split_unknowns,
    test_reproducible_across_rank_counts,
    test_worked_example,
    test_worked_example_is_reproducible_across_rank_counts,
)


@pytest.fixture(autouse=True)
def python_collectives(monkeypatch):
    monkeypatch.setenv("KELVARIN_MPI_COLLECTIVES", "python")
