// kelvarin._core.DistributedMatrix: made from the arrays that the set-up of
// kelvarin.DistributedOperator computed (python/kelvarin/_distributed_operator.py).
#include "distributed_operator.h"

#include <pybind11/stl.h>

namespace kelvarin::core {
namespace {

using namespace pybind11::literals;

// Without forcecast, unlike IndexArray, so that check_ tests for the exact element type and layout
// and nothing is converted on the way in.
template <class E>
using Array = py::array_t<E, py::array::c_style>;

// Returns a pointer into a's own buffer after checking dtype, dimension and layout, so a must
// outlive its use. A negative length accepts any length, as indices_of needs; otherwise the array
// must have exactly that many elements.
template <class E>
const E* data_of(const py::array& a, const char* what, std::int64_t length) {
    if (!Array<E>::check_(a) || a.ndim() != 1)
        throw std::invalid_argument(std::string(what) + " is not a 1-D C-contiguous array of the expected dtype");
    if (length >= 0 && a.shape(0) != length)
        throw std::invalid_argument(std::string(what) + " has the wrong length");
    return static_cast<const E*>(a.data());
}

std::vector<index_t> indices_of(const py::array& a, const char* what) {
    const auto* p = data_of<std::int64_t>(a, what, -1);
    std::vector<index_t> out(static_cast<std::size_t>(a.shape(0)));
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Tested while the value still has 64 bits, since after the cast to index_t one that is
        // too large could pass for a valid index.
        if (p[k] < 0 || p[k] > std::numeric_limits<index_t>::max())
            throw std::invalid_argument(std::string(what) + " out of range");
        out[k] = static_cast<index_t>(p[k]);
    }
    return out;
}

// Ranks go through indices_of and so get the same range test: a negative rank raises instead of
// reaching the halo plan.
std::vector<int> ranks_of(const py::array& a, const char* what) {
    const std::vector<index_t> r = indices_of(a, what);
    return {r.begin(), r.end()};
}

// Builds the matrix for values of type M. The raw pointers taken below borrow from the Python
// arrays, which the caller's references keep alive until SplitCsr has been constructed.
template <class M>
std::shared_ptr<DistributedMatrix> matrix_of(std::int64_t m, const py::array& indptr, const py::array& indices,
                                             const py::array& data, distributed::HaloPlan plan, int rank, int ranks,
                                             const py::object& mpi) {
    const auto* ptr = data_of<std::int64_t>(indptr, "indptr", m + 1);
    // The entry count comes from data and is then demanded of indices, so the two arrays cannot
    // differ in length. The later data_of call on data itself checks its dtype and dimension.
    const std::int64_t stored = data.shape(0);
    const auto* idx = data_of<std::int64_t>(indices, "indices", stored);
    const auto* values = data_of<M>(data, "data", stored);
    std::optional<HaloHandles> handles;
    std::string library;
    // With None the handles stay empty, DistributedMatrix creates no MpiHalo and exchanges() is
    // false; products then go through pack and multiply. Otherwise the tuple holds, in this order,
    // the library name, two 64-bit handles and three ints; the number of ranks is added from the
    // argument.
    if (!mpi.is_none()) {
        auto t = mpi.cast<py::tuple>();
        library = t[0].cast<std::string>();
        handles = HaloHandles{t[1].cast<std::uint64_t>(), t[2].cast<std::uint64_t>(), t[3].cast<int>(),
                              t[4].cast<int>(), t[5].cast<int>(), ranks};
    }
    distributed::SplitCsr<M> csr(static_cast<index_t>(m), ptr, idx, values, stored, std::move(plan), rank, ranks);
    return std::make_shared<DistributedMatrix>(std::move(csr), handles, library);
}

// Writes into the caller's array instead of allocating one. Both arrays are checked here, with the
// interpreter lock held, because DistributedMatrix::apply gets bare pointers and may release it.
template <class T>
void apply_of(DistributedMatrix& A, const py::array& u, py::array& out, int threads) {
    const T* pu = data_of<T>(u, "u", A.rows());
    if (!Array<T>::check_(out) || out.ndim() != 1 || out.shape(0) != A.rows() || !out.writeable())
        throw std::invalid_argument("out is not a writable 1-D C-contiguous array of u's dtype and length");
    A.apply(pu, static_cast<T*>(out.mutable_data()), threads);
}

// First half of a product whose exchange runs in Python: returns a new array of plan().sent()
// elements, in u's dtype, for the neighbours.
template <class T>
py::object pack_of(const DistributedMatrix& A, const py::array& u) {
    const T* pu = data_of<T>(u, "u", A.rows());
    py::object send = new_array<T>(1, A.plan().sent());
    A.pack(pu, array_data<T>(send));
    return send;
}

// Second half: the ghosts must have u's dtype and exactly plan().ghosts() elements. Real vectors
// with a complex matrix raise from A.multiply.
template <class T>
py::object multiply_of(const DistributedMatrix& A, const py::array& u, const py::array& ghosts) {
    const T* pu = data_of<T>(u, "u", A.rows());
    const T* pg = data_of<T>(ghosts, "ghosts", A.plan().ghosts());
    py::object out = new_array<T>(1, A.rows());
    A.multiply(pu, pg, array_data<T>(out));
    return out;
}

// Looks at the kind only, so complex64 also counts as complex; data_of<complex128> then rejects it
// with an error, just as float32 is sent to the double branch and rejected there.
bool is_complex_array(const py::array& a) { return a.dtype().kind() == 'c'; }

}  // namespace

void register_distributed_operator(py::module_& m) {
    // The shared_ptr holder lets a solve keep the matrix alive even if Python drops its own
    // reference meanwhile.
    py::class_<DistributedMatrix, std::shared_ptr<DistributedMatrix>>(m, "DistributedMatrix")
        .def(py::init([](std::int64_t rows, const py::array& indptr, const py::array& indices, const py::array& data,
                         const py::array& send_ranks, const py::array& send_offsets, const py::array& send_indices,
                         const py::array& receive_ranks, const py::array& receive_offsets, int rank, int ranks,
                         const py::object& mpi) {
                 // Must precede matrix_of, which casts the row count to index_t without a test of
                 // its own.
                 if (rows < 0 || rows > std::numeric_limits<index_t>::max())
                     throw std::invalid_argument("slices of more than 2147483647 elements are not supported");
                 distributed::HaloPlan plan{ranks_of(send_ranks, "send_ranks"), indices_of(send_offsets, "send_offsets"),
                                            indices_of(send_indices, "send_indices"),
                                            ranks_of(receive_ranks, "receive_ranks"),
                                            indices_of(receive_offsets, "receive_offsets")};
                 // The dtype of data fixes the matrix's element type for good, while each later
                 // call picks the vector type from u. A real matrix therefore takes real or
                 // complex vectors, a complex one only complex vectors.
                 if (is_complex_array(data))
                     return matrix_of<complex128>(rows, indptr, indices, data, std::move(plan), rank, ranks, mpi);
                 return matrix_of<double>(rows, indptr, indices, data, std::move(plan), rank, ranks, mpi);
             }),
             "rows"_a, "indptr"_a, "indices"_a, "data"_a, "send_ranks"_a, "send_offsets"_a, "send_indices"_a,
             "receive_ranks"_a, "receive_offsets"_a, "rank"_a, "ranks"_a, "mpi"_a)
        .def_property_readonly("rows", &DistributedMatrix::rows)
        .def_property_readonly("ghosts", [](const DistributedMatrix& A) { return A.plan().ghosts(); })
        .def_property_readonly("halo_rows", &DistributedMatrix::halo_rows)
        .def_property_readonly("stored", &DistributedMatrix::stored)
        .def_property_readonly("exchanges", &DistributedMatrix::exchanges)
        .def_property_readonly("failed", [](const DistributedMatrix& A) { return A.failure()->failed(); })
        .def("take_failure", [](const DistributedMatrix& A) { return A.failure()->take(); })
        // out = A·u (a collective), the interpreter lock released; an MPI
        // error is recorded (failed, take_failure) and out is then zero
        .def("apply", [](DistributedMatrix& A, const py::array& u, py::array& out, int threads) {
            // Tested here as well as in DistributedMatrix::apply, whose logic_error pybind11 would
            // turn into a RuntimeError; invalid_argument reaches Python as a ValueError.
            if (!A.exchanges()) throw std::invalid_argument("this operator exchanges its halo through Python");
            if (is_complex_array(u)) apply_of<complex128>(A, u, out, threads);
            else apply_of<double>(A, u, out, threads);
        }, "u"_a, "out"_a, "threads"_a = 0)
        .def("pack", [](const DistributedMatrix& A, const py::array& u) {
            return is_complex_array(u) ? pack_of<complex128>(A, u) : pack_of<double>(A, u);
        }, "u"_a)
        .def("multiply", [](const DistributedMatrix& A, const py::array& u, const py::array& ghosts) {
            return is_complex_array(u) ? multiply_of<complex128>(A, u, ghosts) : multiply_of<double>(A, u, ghosts);
        }, "u"_a, "ghosts"_a)
        // a test's way to an MPI error inside a solve: this rank's first
        // send of exchange number `at` goes to a rank that does not exist
        .def("_fail_send_at", [](DistributedMatrix& A, long at) {
            if (!A.halo()) throw std::invalid_argument("this operator exchanges its halo through Python");
            // The argument is relative to the halo's current exchange count: if exchanges()
            // returns 5, at = 2 passes 7.
            A.halo()->fail_send_at(A.halo()->exchanges() + at);
        }, "at"_a);
}

}  // namespace kelvarin::core
