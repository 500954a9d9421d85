"""The benchmark's problems built by rows (bench/rows.py): what every rank
builds alone must be the rows of one matrix, whatever the split, and the
near-null space handed to both AMGs must be one."""

import pathlib
import sys

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import rows  # noqa: E402

N = 300  # about: a 17 x 17 grid, 7 x 7 x 7, and 12 x 12 nodes of elasticity


@pytest.mark.parametrize("problem", rows.PROBLEMS)
@pytest.mark.parametrize("ranks", [2, 3, 5])
def test_the_ranks_rows_stack_to_the_one_rank_problem(problem, ranks):
    whole = rows.rows(problem, N, 1, 0)
    parts = [rows.rows(problem, N, ranks, r) for r in range(ranks)]
    assert [p.first for p in parts] == list(np.cumsum([0] + [p.A.shape[0] for p in parts[:-1]]))
    assert all(p.n == whole.n and p.A.shape[1] == whole.n for p in parts)
    assert (sp.vstack([p.A for p in parts]) != whole.A).nnz == 0
    np.testing.assert_array_equal(np.concatenate([p.b for p in parts]), whole.b)
    if whole.B is not None:
        np.testing.assert_array_equal(np.vstack([p.B for p in parts]), whole.B)
        np.testing.assert_array_equal(np.vstack([p.coordinates for p in parts]), whole.coordinates)


@pytest.mark.parametrize("problem", rows.PROBLEMS)
def test_every_problem_is_symmetric_positive_definite(problem):
    A = rows.rows(problem, N, 1, 0).A.toarray()
    np.testing.assert_allclose(A, A.T, rtol=0, atol=1e-15)
    assert np.linalg.eigvalsh(A).min() > 0


def test_the_rigid_body_modes_are_the_near_null_space_of_elasticity():
    p = rows.rows("elasticity2d", N, 1, 0)
    k = rows.grid_for("elasticity2d", N)
    node = np.arange(p.n) // 2
    # A·B vanishes on every row whose element neighbours keep all their columns
    # (the columns of the clamped line x = 0 are dropped)
    away = node % k >= 2
    assert np.abs(p.A @ p.B)[away].max() < 1e-13
    # and the modes are the translations and the rotation (-y, x) of the nodes
    x, y = p.coordinates.T
    np.testing.assert_array_equal(p.B[1::2, 2], x)
    np.testing.assert_array_equal(p.B[0::2, 2], -y)
    assert np.linalg.matrix_rank(p.B) == 3


def test_the_anisotropy_is_in_x():
    A = rows.rows("aniso2d", 100, 1, 0).A
    assert A[11, 10] == -rows.EPSILON and A[11, 21] == -1.0 and A[11, 11] == 2 * rows.EPSILON + 2.0
