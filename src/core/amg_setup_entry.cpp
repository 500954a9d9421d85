// kelvarin._core.smoothed_aggregation: the native smoothed-aggregation set-up
// (src/multigrid) of a CSR description the package has checked, returned as
// the hierarchy's plain arrays, level by level. The arrays leave without a
// copy (each owns its vector through a capsule).
#include <pybind11/stl.h>

#include <memory>

#include "../multigrid/smoothed_aggregation.h"
#include "entry_points.h"
#include "interruptible.h"

namespace kelvarin::core {
namespace {

namespace mg = kelvarin::multigrid;
using namespace pybind11::literals;

// The vector is moved to the heap, which keeps its buffer, and the array points into that buffer.
// The capsule becomes the array's base, so the vector is deleted when the last array or view that
// refers to it goes away. The capsule is made before the array, so it also frees the vector if
// making the array throws.
template <class T>
py::array owned(std::vector<T>&& v) {
    auto* held = new std::vector<T>(std::move(v));
    py::capsule free(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(held->size()), held->data(), free);
}

// Consumes the block's three vectors. The row and column counts are read first, so they don't
// depend on what the moves leave behind. The tuple has the same order as the CSR description that
// set_up takes.
template <class M>
py::tuple csr_of(mg::RowBlock<M>&& a) {
    const std::int64_t rows = a.local_rows(), cols = a.cols;
    return py::make_tuple(owned(std::move(a.data)), owned(std::move(a.indices)), owned(std::move(a.indptr)), rows,
                          cols);
}

// Converts to element type E in row-major order where needed, so data() can be read as one flat
// run.
template <class E>
using In = py::array_t<E, py::array::c_style | py::array::forcecast>;

template <class M>
py::list set_up(const py::tuple& csr, const py::array& B_in, std::int64_t bs, const mg::SetupOptions& options,
                int threads) {
    mg::RowBlock<M> A;
    A.rows = csr[3].cast<std::int64_t>();
    A.cols = csr[4].cast<std::int64_t>();
    // A single block owns all the rows.
    A.offsets = {0, A.rows};
    In<M> data = In<M>::ensure(csr[0]);
    In<std::int64_t> indices = In<std::int64_t>::ensure(csr[1]), indptr = In<std::int64_t>::ensure(csr[2]);
    In<M> B = In<M>::ensure(B_in);
    if (!data || !indices || !indptr || !B) throw py::error_already_set();
    // Only the sizes are compared; the values in indptr and indices are taken as given.
    if (A.rows != A.cols || indptr.size() != A.rows + 1 || indices.size() != data.size())
        throw std::invalid_argument("inconsistent CSR arrays");
    // Testing bs < 1 first keeps a zero out of the remainder. With bs = 3, 12 rows pass and 13 are
    // rejected.
    if (bs < 1 || A.rows % bs != 0) throw std::invalid_argument("amg: the block size does not divide the rows");
    if (B.ndim() != 2 || B.shape(0) != A.rows || B.shape(1) < 1)
        throw std::invalid_argument("amg: B must have one row per row of A and at least one column");
    // The set-up consumes its input, so it gets vectors of its own. Copying them here also means
    // that no Python object is touched once the GIL is released.
    A.indptr.assign(indptr.data(), indptr.data() + indptr.size());
    A.indices.assign(indices.data(), indices.data() + indices.size());
    A.data.assign(data.data(), data.data() + data.size());
    // Row-major: row i, column j of B is at b[i * modes + j].
    std::vector<M> b(B.data(), B.data() + B.size());
    const std::int64_t modes = B.shape(1);
    // Declared outside the scope so that it outlives it; the GIL is held again, even after an
    // exception, before any Python object is built.
    mg::Hierarchy<M> h;
    {
        py::gil_scoped_release unlocked;
        h = mg::smoothed_aggregation(std::move(A), std::move(b), bs, modes, options, threads);
    }
    py::list levels;
    for (auto& level : h.levels) {
        py::dict d;
        // Copied rather than moved, so that level.A is still whole when csr_of asks for its row
        // count.
        d["offsets"] = owned(std::vector<std::int64_t>(level.A.offsets));
        d["A"] = csr_of(std::move(level.A));
        // A level whose P has no columns reports None.
        d["P"] = level.P.cols > 0 ? py::object(csr_of(std::move(level.P))) : py::object(py::none());
        d["aggregates"] = owned(std::move(level.aggregates));
        // The flat vector becomes a matrix with one column per mode: 12 values with 3 modes give
        // shape (4, 3).
        d["B"] = owned(std::move(level.candidates)).attr("reshape")(-1, level.modes);
        d["block_size"] = level.block_size;
        d["spectral_radius"] = level.spectral_radius;
        levels.append(std::move(d));
    }
    return levels;
}

}  // namespace

void register_amg_setup(py::module_& m) {
    m.def("smoothed_aggregation",
          [](const py::tuple& csr, const py::array& B, std::int64_t block_size, double theta, double omega,
             std::int64_t coarse_max, int max_levels, const py::object& aggregates, int threads, int distance,
             int coarse_distance) {
              if (distance < 1 || coarse_distance < 1) throw std::invalid_argument("amg: the MIS distance must be at least 1");
              if (csr.size() != 5) throw std::invalid_argument("a CSR description is (data, indices, indptr, rows, cols)");
              mg::SetupOptions options;
              options.theta = theta;
              options.omega = omega;
              options.coarse_max = coarse_max;
              options.max_levels = max_levels;
              options.distance = distance;
              options.coarse_distance = coarse_distance;
              if (!aggregates.is_none()) {
                  In<std::int64_t> a = In<std::int64_t>::ensure(aggregates);
                  if (!a) throw py::error_already_set();
                  // One entry per node, not per row: 12 rows with block size 3 need 4 entries.
                  if (a.ndim() != 1 || a.size() * block_size != csr[3].cast<std::int64_t>())
                      throw std::invalid_argument("amg: aggregates need one entry per node");
                  std::vector<std::int64_t> v(a.data(), a.data() + a.size());
                  // Marks the ids seen, growing to the largest one. For [0, 2, -1, 2] it ends as
                  // {1, 0, 1}, and the zero at id 1 causes the rejection below. An entry of -1 is
                  // accepted and marks nothing.
                  std::vector<char> used;
                  for (std::int64_t x : v) {
                      if (x < -1 || x >= a.size()) throw std::invalid_argument("amg: an aggregate id is out of range");
                      if (x >= 0) {
                          if (static_cast<std::int64_t>(used.size()) <= x) used.resize(static_cast<std::size_t>(x) + 1);
                          used[x] = 1;
                      }
                  }
                  for (char u : used)
                      if (!u) throw std::invalid_argument("amg: aggregate ids must be 0, 1, ... without gaps");
                  options.first_aggregates = std::move(v);
              }
              return interruptible([&] {
                  // If either input is complex, both are converted to complex128, so the forced
                  // cast never drops an imaginary part; otherwise both become double.
                  if (py::array::ensure(csr[0]).dtype().kind() == 'c' || py::array::ensure(B).dtype().kind() == 'c')
                      return set_up<complex128>(csr, B, block_size, options, threads);
                  return set_up<double>(csr, B, block_size, options, threads);
              });
          },
          "csr"_a, "B"_a, "block_size"_a, "theta"_a, "omega"_a, "coarse_max"_a, "max_levels"_a,
          "aggregates"_a = py::none(), "threads"_a = 0, "distance"_a = 2, "coarse_distance"_a = 1);
}

}  // namespace kelvarin::core
