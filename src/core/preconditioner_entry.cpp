// kelvarin._core's preconditioner classes: each built once from arrays the
// kelvarin.preconditioners module has checked and converted (CSR with sorted
// unique columns, float64 or complex128), copied into native storage, and
// applied by a solve as an operator of kind "native" (operator.h).
//
// Set-up copies the arrays with the interpreter lock held, then factors
// without it, Ctrl-C polled in both; apply() releases it too. A polynomial
// preconditioner of a Python callable takes the lock back for each call of
// it, and the package hands it to solves as a callable, so that such a
// solve keeps the lock.
#include <pybind11/stl.h>

#include "../preconditioners/block_jacobi.h"
#include "../preconditioners/dense_matrix.h"
#include "../preconditioners/ilu.h"
#include "../preconditioners/jacobi.h"
#include "../preconditioners/multigrid.h"
#include "../preconditioners/polynomial.h"
#include "../preconditioners/preconditioner.h"
#include "../preconditioners/ssor.h"
#include "entry_points.h"
#include "interruptible.h"
#include "operator.h"

namespace kelvarin::core {
namespace {

namespace pc = kelvarin::preconditioners;
using namespace pybind11::literals;

// Negative sizes and sizes above index_t's maximum are refused before the cast, which would
// otherwise change the value silently. Zero passes, and `what` names the offending field in the
// message.
index_t dimension(std::int64_t d, const char* what) {
    if (d < 0 || d > std::numeric_limits<index_t>::max())
        throw std::invalid_argument(std::string(what) + " out of range");
    return static_cast<index_t>(d);
}

// An array that already has dtype E and C order passes through ensure() as it is; another is
// converted into a temporary. The In object must therefore stay alive for as long as its data()
// pointer is read.
template <class E>
using In = py::array_t<E, py::array::c_style | py::array::forcecast>;

// Looks only at the dtype kind of the values, so complex64 counts as complex too and is widened to
// complex128 by the conversion that follows.
bool complex_values(const py::tuple& csr) { return py::array::ensure(csr[0]).dtype().kind() == 'c'; }

// (data, indices, indptr, rows, cols) as an owned matrix of M.
template <class M>
pc::SparseMatrix<M> sparse_of(const py::tuple& csr, int threads) {
    // The length is checked first because the lines below index the tuple up to element 4.
    if (csr.size() != 5) throw std::invalid_argument("a CSR description is (data, indices, indptr, rows, cols)");
    const index_t rows = dimension(csr[3].cast<std::int64_t>(), "rows"), cols = dimension(csr[4].cast<std::int64_t>(), "cols");
    In<M> data = In<M>::ensure(csr[0]);
    if (!data) throw py::error_already_set();
    // The argument is only a tag: its type selects the index width, its value is not used.
    auto build = [&](auto index) {
        using I = decltype(index);
        In<I> indices = In<I>::ensure(csr[1]), indptr = In<I>::ensure(csr[2]);
        if (!indices || !indptr) throw py::error_already_set();
        // These checks make the pointers handed on long enough for the sizes given with them: 3
        // rows need an indptr of 4 elements, and each stored value needs one column index.
        if (indptr.ndim() != 1 || indptr.size() != std::int64_t{rows} + 1 || indices.size() != data.size())
            throw std::invalid_argument("inconsistent CSR arrays");
        return pc::SparseMatrix<M>(rows, cols, indptr.data(), indices.data(), data.data(), data.size(), threads);
    };
    // The 32-bit path needs both index arrays to be int32. If one is int64, both are read as int64
    // and the narrower one is converted, so no index is cut short.
    if (py::array_t<std::int32_t>::check_(csr[1]) && py::array_t<std::int32_t>::check_(csr[2]))
        return build(std::int32_t{});
    return build(std::int64_t{});
}

// make(matrix) for the scalar of the CSR description's values.
// Ctrl-C stops the copy and the set-up (interruptible.h).
template <template <class> class P, class Make>
std::shared_ptr<pc::Bound<P>> bound(const py::tuple& csr, int threads, Make&& make) {
    // Everything that reads Python objects happens inside this lambda, which picks the scalar
    // type, copies the matrix and then calls `make` on the copy.
    return interruptible([&] {
        auto build = [&](auto zero) {
            // The copy reads NumPy storage, so it has to come before the lock is released. After
            // it `make` works on native data alone, and the lock is taken back when `unlocked`
            // ends, after the result has been built.
            auto a = sparse_of<decltype(zero)>(csr, threads);
            py::gil_scoped_release unlocked;
            return std::make_shared<pc::Bound<P>>(make(std::move(a)));
        };
        // Both branches return the same type, because one Bound<P> can hold P for either scalar;
        // the choice survives only in its `value` variant.
        return complex_values(csr) ? build(complex128{}) : build(0.0);
    });
}

// Sizes the team by the row count, with M as the scalar. The set-up lambdas below call it on the
// matrix they receive, whose scalar they do not name.
template <class M>
Team team_of(const pc::SparseMatrix<M>& a, int threads) {
    return team_for<M>(a.rows, threads);
}

// ILU(fill) of a CSR description. The values go straight from the arrays
// into the factors' storage (lock held) where no copy of A is needed: for
// fill = 0, and for a matrix with the pattern of `like` (an earlier ILU of
// the same fill and team), whose symbolic phase is then reused; the numeric
// phase runs without the lock. Either way the factors are those of a fresh
// ILU(fill), bit for bit.
std::shared_ptr<pc::Bound<pc::Ilu>> ilu_of(const py::tuple& csr, int fill, double tiny, int threads,
                                          const pc::Bound<pc::Ilu>* like) {
    // Repeated from sparse_of because the direct path below reads the tuple without going through
    // it.
    if (csr.size() != 5) throw std::invalid_argument("a CSR description is (data, indices, indptr, rows, cols)");
    return interruptible([&] {
        auto build = [&](auto zero) -> std::shared_ptr<pc::Bound<pc::Ilu>> {
            using M = decltype(zero);
            const index_t rows = dimension(csr[3].cast<std::int64_t>(), "rows");
            const index_t cols = dimension(csr[4].cast<std::int64_t>(), "cols");
            const Team team = team_for<M>(rows, threads);
            // get_if yields null when `like` holds factors of the other scalar type, so a real ILU
            // offered for a complex matrix is ignored rather than rejected. The test below drops
            // it in the same quiet way when the fill or the thread count differs.
            const pc::Ilu<M>* old = like ? std::get_if<pc::Ilu<M>>(&like->value) : nullptr;
            // level 0 has no symbolic phase to reuse: its split is the pass that places the values
            if (old && !(fill > 0 && old->pattern && old->pattern->fill == fill && old->pattern->threads == team.threads))
                old = nullptr;
            // A non-square matrix skips the direct path and goes to sparse_of and ilu_k below, as
            // does a fill above 0 without a usable earlier ILU.
            if (rows == cols && (old || fill == 0)) {
                In<M> data = In<M>::ensure(csr[0]);
                if (!data) throw py::error_already_set();
                // Returns null, not an error, when the pattern turns out to differ from the old
                // one; the caller then falls through to the full factorization.
                auto direct = [&](auto index) -> std::shared_ptr<pc::Bound<pc::Ilu>> {
                    using I = decltype(index);
                    In<I> indices = In<I>::ensure(csr[1]), indptr = In<I>::ensure(csr[2]);
                    if (!indices || !indptr) throw py::error_already_set();
                    if (indptr.ndim() != 1 || indptr.size() != std::int64_t{rows} + 1 || indices.size() != data.size())
                        throw std::invalid_argument("inconsistent CSR arrays");
                    pc::detail::Placed<M> placed;
                    // place_like reads the NumPy arrays, so it runs with the lock held; only the
                    // numeric phase after it runs without. A false result means the values could
                    // not be placed in the old pattern.
                    if (old && pc::place_like(*old, rows, indptr.data(), indices.data(), data.data(), data.size(), placed)) {
                        py::gil_scoped_release unlocked;
                        // The new factors share the old pattern through its shared_ptr instead of
                        // copying it. `old` is a plain pointer that stays valid without the lock
                        // because the binding's argument holds a reference to `like` during the
                        // call.
                        return std::make_shared<pc::Bound<pc::Ilu>>(pc::factor_placed(std::move(placed), tiny, team, old->pattern, old));
                    }
                    // Reached with fill above 0 only after place_like has failed. With fill 0,
                    // `old` was cleared earlier, so place_like was not tried and the level-zero
                    // placement follows.
                    if (fill != 0) return nullptr;
                    auto kept = std::make_shared<pc::IluPattern>();
                    kept->threads = team.threads;
                    // Fills both `placed` and the pattern in `kept`, so it must finish before
                    // `kept` is moved into factor_placed.
                    placed = pc::place_level_zero<M>(rows, indptr.data(), indices.data(), data.data(), data.size(), *kept);
                    py::gil_scoped_release unlocked;
                    return std::make_shared<pc::Bound<pc::Ilu>>(pc::factor_placed(std::move(placed), tiny, team, std::move(kept)));
                };
                auto made = py::array_t<std::int32_t>::check_(csr[1]) && py::array_t<std::int32_t>::check_(csr[2])
                                ? direct(std::int32_t{}) : direct(std::int64_t{});
                if (made) return made;
            }
            // The general path: A is copied whole under the lock, then ilu_k does its symbolic and
            // numeric work on the copy without it.
            auto a = sparse_of<M>(csr, threads);
            py::gil_scoped_release unlocked;
            return std::make_shared<pc::Bound<pc::Ilu>>(pc::ilu_k(a, fill, tiny, team_of(a, threads)));
        };
        return complex_values(csr) ? build(complex128{}) : build(0.0);
    });
}

// The operator of a polynomial preconditioner: an owned matrix, or a Python
// callable, called with the lock taken back and a fresh argument array for
// every product, so that two threads applying one preconditioner never share
// an argument (the dtype and length checks are a solve's, operator.h).
struct PythonCallable {
    // An owned reference, unlike the borrowed handle in CallableOperator: the preconditioner lives
    // on after the constructor call that supplied the function.
    py::object function;
    index_t n;

    // T is the scalar of the vectors in this call, so one callable serves real and complex solves
    // alike.
    template <class T>
    void apply(const T* u, T* out) const {
        // Must come before the CallableOperator is made, since its constructor already allocates a
        // NumPy array. That temporary dies at the end of the next statement, while the lock is
        // still held.
        py::gil_scoped_acquire locked;
        CallableOperator<T>(function, n, "A").apply(std::span<const T>(u, static_cast<std::size_t>(n)),
                                                     std::span<T>(out, static_cast<std::size_t>(n)));
    }
};

// M is the scalar of the stored matrix and T, chosen for each apply, that of the vectors. A real
// matrix can act on complex vectors, but not the other way round.
template <class M>
struct PolynomialOperator {
    std::variant<pc::SparseMatrix<M>, pc::DenseMatrix<M>, PythonCallable> op;

    template <class T>
    void apply(const T* u, T* out) const {
        std::visit([&](const auto& a) {
            // Only the two matrix kinds carry the scalar M, so only they need the test on it. A
            // callable goes straight to its own apply, where the result's dtype is checked.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, pc::SparseMatrix<M>> ||
                          std::is_same_v<std::remove_cvref_t<decltype(a)>, pc::DenseMatrix<M>>) {
                // The visitor is compiled for each pairing of M and T, so the unsupported one must
                // not even name a.apply; it becomes a run-time error. apply_to avoids it by
                // switching to complex vectors when the matrix is complex.
                if constexpr (is_complex_v<M> && !is_complex_v<T>) throw std::invalid_argument("a complex operator needs complex vectors");
                else a.apply(u, out);
            } else {
                a.apply(u, out);
            }
        }, op);
    }
};

// Bound expects a template over the scalar alone. This alias and the next fix the operator type as
// a function of M so that the polynomial classes fit that shape.
template <class M>
using ChebyshevOf = pc::Chebyshev<PolynomialOperator<M>>;
template <class M>
using ResidualPolynomialOf = pc::ResidualPolynomial<PolynomialOperator<M>>;

// The operator that `description` (from kelvarin._system) describes, owned.
template <class M>
PolynomialOperator<M> polynomial_operator(const py::tuple& description, index_t n, int threads) {
    // For a matrix the result holds its own copy, so the description may go away afterwards; for a
    // callable it holds a counted reference.
    const auto kind = description[0].cast<std::string>();
    if (kind == "callable") {
        return {PythonCallable{py::reinterpret_borrow<py::object>(description[1]), n}};
    }
    if (kind == "dense") {
        In<M> a = In<M>::ensure(description[1]);
        if (!a) throw py::error_already_set();
        // Checked after the conversion and before the copy, so the n·n elements taken below are
        // exactly the matrix.
        if (a.ndim() != 2 || a.shape(0) != n || a.shape(1) != n) throw std::invalid_argument("A is not n by n");
        pc::DenseMatrix<M> d;
        d.n = n;
        d.a.assign(a.data(), a.data() + a.size());
        // The team is sized by the n·n elements of a product, not by n. The product is formed in
        // 64 bits and capped at 2^30 before narrowing: n = 1000 gives 1000000, while n = 40000
        // would give 1600000000 and is cut to 1073741824.
        d.team = team_for<M>(static_cast<index_t>(std::min<std::int64_t>(std::int64_t{n} * n, std::int64_t{1} << 30)), threads);
        return {std::move(d)};
    }
    if (kind == "csr") {
        // The solve's description carries no shape, so n is added for both dimensions. sparse_of
        // then rejects an indptr that does not have n + 1 elements.
        py::tuple csr = py::make_tuple(description[1], description[2], description[3], n, n);
        return {sparse_of<M>(csr, threads)};
    }
    // Other operator kinds, such as "identity" or "native", end here.
    throw std::invalid_argument("a polynomial preconditioner needs a matrix or a callable A, not " + kind);
}

// The kind is tested first because element 1 of a callable's description is a function, not an
// array. A callable thus counts as real here, which fixes only M: it can still be applied to
// complex vectors.
bool complex_description(const py::tuple& description) {
    const auto kind = description[0].cast<std::string>();
    return (kind == "dense" || kind == "csr") && py::array::ensure(description[1]).dtype().kind() == 'c';
}

// ("jacobi", omega, iterations) | ("gauss_seidel", sweep, iterations, block_size)
// | ("polynomial", coefficients, iterations) | ("none",); a postsmoother may
// also be ("same",): a copy of the presmoother
// The level's scaled off-diagonal part and its block size, made by the
// first Gauss–Seidel smoother that needs it and shared with the second.
template <class M>
using ScaledPart = std::pair<index_t, std::shared_ptr<const pc::SparseMatrix<M>>>;

// Element 2 is the iteration count for every kind but "none"; the meaning of element 1 depends on
// the kind. `scaled` is both input and output, carrying the off-diagonal part from the
// presmoother's call to the postsmoother's on the same level.
template <class M>
pc::Smoother<M> smoother_of(const py::tuple& description, const pc::SparseMatrix<M>& A, int threads, ScaledPart<M>& scaled) {
    pc::Smoother<M> s;
    const auto kind = description[0].cast<std::string>();
    s.team = team_for<M>(A.rows, threads);
    // Leaves the smoother in its default state apart from the team, before element 2 is read,
    // which ("none",) does not have.
    if (kind == "none") return s;
    s.iterations = description[2].cast<int>();
    if (s.iterations < 0) throw std::invalid_argument("amg: a smoother's iterations must not be negative");
    if (kind == "jacobi") {
        s.kind = pc::SmootherKind::jacobi;
        s.omega = description[1].cast<M>();
        s.inverse_diagonal = pc::diagonal(A);
        // Replaces each diagonal entry by its reciprocal in place, so 4 becomes 0.25. A zero stops
        // the set-up with its row number instead of putting an infinity into the smoother.
        for (index_t i = 0; i < A.rows; ++i) {
            if (s.inverse_diagonal[i] == M(0.0))
                throw std::invalid_argument("amg: Jacobi smoothing needs a non-zero diagonal (row " + std::to_string(i) + ")");
            s.inverse_diagonal[i] = M(1.0) / s.inverse_diagonal[i];
        }
    } else if (kind == "gauss_seidel") {
        s.kind = pc::SmootherKind::gauss_seidel;
        const auto sweep = description[1].cast<std::string>();
        // "symmetric" sets both flags and the two other names set one each, so both flags being
        // false can only mean an unknown name.
        s.sweep_forward = sweep == "forward" || sweep == "symmetric";
        s.sweep_backward = sweep == "backward" || sweep == "symmetric";
        if (!s.sweep_forward && !s.sweep_backward) throw std::invalid_argument("amg: unknown sweep " + sweep);
        const index_t bs = s.block_size = description[3].cast<index_t>();
        // Blocks must tile the rows exactly: 6 rows with block size 3 make 2 groups, while block
        // size 4 is refused. Testing bs < 1 first also keeps the remainder from dividing by zero.
        if (bs < 1 || A.rows % bs != 0) throw std::invalid_argument("amg: the block size does not divide the level's size");
        const index_t groups = A.rows / bs;
        // One dense bs by bs inverse per group, one after another: 6 rows with block size 3 need 2
        // · 9 = 18 elements, which is rows · bs.
        s.block_inverse.resize(static_cast<std::size_t>(A.rows) * bs);
        std::vector<M> block(static_cast<std::size_t>(bs) * bs), e(static_cast<std::size_t>(bs)),
            column(static_cast<std::size_t>(bs));
        pc::DenseLu<M> lu;
        // The block size in the loop conditions lets only one of the two loops run. Single rows
        // need no LU, just the stored diagonal entry, and a missing entry is refused like a zero
        // one.
        for (index_t g = 0; g < groups && bs == 1; ++g) {  // single rows: 1/a_ii
            const std::int64_t k = A.find(g, g);
            if (k < 0 || A.data[k] == M(0.0))
                throw std::invalid_argument("amg: Gauss-Seidel smoothing needs a non-zero diagonal (row " +
                                            std::to_string(g) + ")");
            s.block_inverse[g] = M(1.0) / A.data[k];
        }
        for (index_t g = 0; g < groups && bs > 1; ++g) {
            // The buffer is reused for each group, and entries the matrix does not store must read
            // as zero.
            std::fill(block.begin(), block.end(), M(0.0));
            for (index_t q = 0; q < bs; ++q) {
                const index_t i = g * bs + q;
                for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
                    // The column relative to the block's first. With block size 3 and g = 1, row 4
                    // (q = 1) and column 5 give j = 2, stored at block[5]; column 2 gives j = -1
                    // and is left to the off-diagonal part.
                    const index_t j = A.indices[k] - g * bs;
                    if (j >= 0 && j < bs) block[static_cast<std::size_t>(q) * bs + j] = A.data[k];
                }
            }
            // A zero on the diagonal is allowed here as long as the block as a whole can be
            // factored, unlike in the single-row case.
            if (!lu.factor(bs, block.data()))
                throw std::invalid_argument("amg: Gauss-Seidel smoothing needs non-singular diagonal blocks (rows " +
                                            std::to_string(g * bs) + " to " + std::to_string(g * bs + bs - 1) + ")");
            M* inv = s.block_inverse.data() + static_cast<std::size_t>(g) * bs * bs;
            // Solving with the p-th unit vector gives column p of the inverse, which is scattered
            // down the rows of the row-major `inv`.
            for (index_t p = 0; p < bs; ++p) {
                std::fill(e.begin(), e.end(), M(0.0));
                e[p] = M(1.0);
                lu.solve(e.data(), column.data());
                for (index_t q = 0; q < bs; ++q) inv[q * bs + p] = column[q];
            }
        }
        // The scaled part depends on A and the block size alone, so the postsmoother reuses the
        // presmoother's unless its block size differs. The sweep direction plays no role in it.
        if (!scaled.second || scaled.first != bs)
            scaled = {bs, std::make_shared<const pc::SparseMatrix<M>>(pc::scaled_off_diagonal(A, bs, s.block_inverse))};
        s.scaled = scaled.second;
        // A schedule is built only for the directions the sweep uses; the flag passed to
        // LevelSchedule tells forward from backward.
        if (s.sweep_forward) s.forward = pc::LevelSchedule(A, bs, true, s.team);
        if (s.sweep_backward) s.backward = pc::LevelSchedule(A, bs, false, s.team);
    } else if (kind == "polynomial") {
        s.kind = pc::SmootherKind::polynomial;
        In<M> c = In<M>::ensure(description[1]);
        if (!c) throw py::error_already_set();
        // Copied, since the converted array `c` ends with this branch.
        s.coefficients.assign(c.data(), c.data() + c.size());
        if (s.coefficients.empty()) throw std::invalid_argument("amg: a polynomial smoother needs coefficients");
    } else {
        throw std::invalid_argument("amg: unknown smoother " + kind);
    }
    return s;
}

// Builds the levels in list order, finest to coarsest as the transfers link them, all with one
// scalar M. It reads Python objects throughout, so the lock must be held.
template <class M>
pc::Multigrid<M> multigrid_of(const py::list& levels, const std::string& cycle_name, int threads) {
    // The cycle name is settled before any level is copied, so a bad name fails at once.
    pc::Cycle cycle = pc::Cycle::V;
    if (cycle_name == "W") cycle = pc::Cycle::W;
    else if (cycle_name == "F") cycle = pc::Cycle::F;
    else if (cycle_name != "V") throw std::invalid_argument("amg: cycle must be 'V', 'W' or 'F'");
    std::vector<pc::MultigridLevel<M>> built;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        auto level = levels[l].cast<py::tuple>();
        pc::MultigridLevel<M> L;
        L.A = sparse_of<M>(level[0].cast<py::tuple>(), threads);
        // The last level has no coarser one to transfer to, so only its matrix is read and its
        // tuple need hold nothing more. With 3 levels, levels 0 and 1 get P, R and smoothers, and
        // level 2 gets A alone.
        if (l + 1 < levels.size()) {
            L.P = sparse_of<M>(level[1].cast<py::tuple>(), threads);
            L.R = sparse_of<M>(level[2].cast<py::tuple>(), threads);
            // Made anew for each level: a scaled part belongs to one A and must not reach the next
            // level.
            ScaledPart<M> scaled;
            L.pre = smoother_of<M>(level[3].cast<py::tuple>(), L.A, threads, scaled);
            const auto post = level[4].cast<py::tuple>();
            // Tested here because smoother_of does not know "same" and would reject it.
            if (post[0].cast<std::string>() == "same") L.post = L.pre;
            else L.post = smoother_of<M>(post, L.A, threads, scaled);
        }
        built.push_back(std::move(L));
    }
    return pc::Multigrid<M>(std::move(built), cycle);
}

// M⁻¹v without the lock (a Python operator takes it back for its calls).
py::object apply_to(const pc::Preconditioner& p, const py::array& v_in) {
    auto run = [&](auto zero) -> py::object {
        using T = decltype(zero);
        // Held by this frame until the apply is over, so the data pointer stays valid while the
        // lock is released.
        In<T> v = In<T>::ensure(v_in);
        if (!v) throw py::error_already_set();
        if (v.ndim() != 1 || v.size() != p.size())
            throw std::invalid_argument("the vector has " + std::to_string(v.size()) + " elements, expected " +
                                        std::to_string(p.size()));
        // Allocated, and its pointer taken, while the lock is still held; inside the block below
        // only raw pointers are used.
        py::object out = new_array<T>(1, p.size());
        T* po = array_data<T>(out);
        {
            // The inner scope gives the lock back before `out`, a Python object, is returned.
            py::gil_scoped_release unlocked;
            p.apply(v.data(), po);
        }
        return out;
    };
    // The result is complex if either the vector or the matrix is. A real vector is widened for a
    // complex matrix, and a float32 vector with a real matrix gives a float64 result.
    if (v_in.dtype().kind() == 'c' || p.complex_matrix()) return run(complex128{});
    return run(0.0);
}

}  // namespace

// The base class is registered first because pybind11 must know it before a class that derives
// from it. The shared_ptr holders let a solve keep a share in the preconditioner when
// make_operator casts it.
void register_preconditioners(py::module_& m) {
    py::class_<pc::Preconditioner, std::shared_ptr<pc::Preconditioner>>(m, "Preconditioner")
        .def_property_readonly("size", &pc::Preconditioner::size)
        .def_property_readonly("complex_matrix", &pc::Preconditioner::complex_matrix)
        .def("apply", [](const pc::Preconditioner& p, const py::array& v) { return apply_to(p, v); }, "v"_a);

    py::class_<pc::Bound<pc::Jacobi>, pc::Preconditioner, std::shared_ptr<pc::Bound<pc::Jacobi>>>(m, "Jacobi")
        .def(py::init([](const py::tuple& csr, int threads) {
                 // The lambda is generic because `bound` instantiates it for both scalars,
                 // whichever one the values turn out to have.
                 return bound<pc::Jacobi>(csr, threads, [&](auto a) { return pc::Jacobi(a, team_of(a, threads)); });
             }),
             "csr"_a, "threads"_a = 0);

    py::class_<pc::Bound<pc::BlockJacobi>, pc::Preconditioner, std::shared_ptr<pc::Bound<pc::BlockJacobi>>>(m, "BlockJacobi")
        .def(py::init([](const py::tuple& csr, index_t block_size, int threads) {
                 return bound<pc::BlockJacobi>(csr, threads,
                                               [&](auto a) { return pc::BlockJacobi(a, block_size, team_of(a, threads)); });
             }),
             "csr"_a, "block_size"_a, "threads"_a = 0);

    py::class_<pc::Bound<pc::Ssor>, pc::Preconditioner, std::shared_ptr<pc::Bound<pc::Ssor>>>(m, "Sor")
        .def(py::init([](const py::tuple& csr, double omega, bool symmetric, int threads) {
                 return bound<pc::Ssor>(csr, threads,
                                        [&](auto a) { return pc::Ssor(a, omega, symmetric, team_of(a, threads)); });
             }),
             "csr"_a, "omega"_a, "symmetric"_a, "threads"_a = 0)
        .def_property_readonly("schedule_threads", [](const pc::Bound<pc::Ssor>& s) {
            // The visit is needed because the scalar type is known only at run time; the count
            // read is that of the forward schedule.
            return std::visit([](const auto& p) { return p.forward.schedule.threads(); }, s.value);
        });

    py::class_<pc::Bound<pc::Ilu>, pc::Preconditioner, std::shared_ptr<pc::Bound<pc::Ilu>>>(m, "Ilu")
        .def(py::init([](const py::tuple& csr, int fill, double tiny, int threads,
                         const std::shared_ptr<pc::Bound<pc::Ilu>>& like) {
                 if (fill < 0) throw std::invalid_argument("ilu: fill must not be negative");
                 // A `like` of None arrives as a null pointer, which ilu_of takes as having
                 // nothing to reuse.
                 return ilu_of(csr, fill, tiny, threads, like.get());
             }),
             "csr"_a, "fill"_a, "tiny"_a, "threads"_a = 0, "like"_a = nullptr)
        .def_static("threshold", [](const py::tuple& csr, double drop_tol, double fill_factor, double tiny, int threads) {
                 // Written as negated comparisons so that NaN is refused too, since it fails both
                 // tests. A drop_tol of 0 is accepted, a fill_factor of 0 is not.
                 if (!(drop_tol >= 0.0) || !(fill_factor > 0.0))
                     throw std::invalid_argument("ilut: drop_tol must be ≥ 0 and fill_factor > 0");
                 // Goes through `bound`, so A is always copied whole; there is no direct placement
                 // and no reuse of an earlier pattern as in ilu_of.
                 return bound<pc::Ilu>(csr, threads, [&](auto a) {
                     return pc::ilut(a, drop_tol, fill_factor, tiny, team_of(a, threads));
                 });
             },
             "csr"_a, "drop_tol"_a, "fill_factor"_a, "tiny"_a, "threads"_a = 0)
        .def_property_readonly("replaced_pivots", [](const pc::Bound<pc::Ilu>& s) {
            return std::visit([](const auto& p) { return p.replaced_pivots; }, s.value);
        })
        .def_property_readonly("nnz", [](const pc::Bound<pc::Ilu>& s) {
            return std::visit([](const auto& p) { return p.nnz(); }, s.value);
        })
        .def_property_readonly("schedule_threads", [](const pc::Bound<pc::Ilu>& s) {
            return std::visit([](const auto& p) { return p.lower.schedule.threads(); }, s.value);
        })
        .def("factors", [](const pc::Bound<pc::Ilu>& s) {
            // (L strict, U strict, inverse pivots) as CSR triples, for inspection
            return std::visit([](const auto& p) {
                auto triple = [](const auto& f) {
                    const auto& a = f.strict;
                    // A copy, which the loop overwrites with what element(i, k) returns for each
                    // stored position, so the factors in use stay untouched.
                    auto values = a.data;
                    for (index_t i = 0; i < a.rows; ++i)
                        for (std::int64_t k = a.indptr[i]; k < a.indptr[i + 1]; ++k) values[k] = f.element(i, k);
                    return py::make_tuple(py::array(py::cast(values)), py::array(py::cast(a.indices)),
                                          py::array(py::cast(a.indptr)));
                };
                return py::make_tuple(triple(p.lower), triple(p.upper), py::array(py::cast(p.upper.inverse)));
            }, s.value);
        });

    py::class_<pc::Bound<ChebyshevOf>, pc::Preconditioner, std::shared_ptr<pc::Bound<ChebyshevOf>>>(m, "Chebyshev")
        .def(py::init([](const py::tuple& A, index_t n, int degree, double lower, double upper, int threads) {
                 // Called with the lock held, because polynomial_operator reads the description's
                 // Python objects.
                 auto make = [&](auto zero) {
                     using M = decltype(zero);
                     return ChebyshevOf<M>(polynomial_operator<M>(A, n, threads), n, degree, lower, upper, team_for<M>(n, threads));
                 };
                 if (complex_description(A)) return std::make_shared<pc::Bound<ChebyshevOf>>(make(complex128{}));
                 return std::make_shared<pc::Bound<ChebyshevOf>>(make(0.0));
             }),
             "A"_a, "n"_a, "degree"_a, "lower"_a, "upper"_a, "threads"_a = 0);

    py::class_<pc::Bound<ResidualPolynomialOf>, pc::Preconditioner, std::shared_ptr<pc::Bound<ResidualPolynomialOf>>>(
        m, "ResidualPolynomial")
        .def(py::init([](const py::tuple& A, index_t n, const std::vector<std::pair<complex128, bool>>& roots, int threads) {
                 std::vector<pc::PolynomialRoot> r;
                 // Converted once, before the scalar is chosen; both instantiations of `make` read
                 // the same list by reference.
                 for (const auto& [theta, pair] : roots) r.push_back({theta, pair});
                 auto make = [&](auto zero) {
                     using M = decltype(zero);
                     return ResidualPolynomialOf<M>(polynomial_operator<M>(A, n, threads), n, r, team_for<M>(n, threads));
                 };
                 if (complex_description(A)) return std::make_shared<pc::Bound<ResidualPolynomialOf>>(make(complex128{}));
                 return std::make_shared<pc::Bound<ResidualPolynomialOf>>(make(0.0));
             }),
             "A"_a, "n"_a, "roots"_a, "threads"_a = 0);

    py::class_<pc::Bound<pc::Multigrid>, pc::Preconditioner, std::shared_ptr<pc::Bound<pc::Multigrid>>>(m, "Multigrid")
        .def(py::init([](const py::list& levels, const std::string& cycle, bool complex_values, int threads) {
                 // Only the polling for Ctrl-C is shared with `bound`: this lambda does not
                 // release the lock itself, as multigrid_of reads the Python list level by level.
                 return interruptible([&] {
                     // The caller states the scalar for the whole hierarchy, so every level's
                     // matrices and smoothers are converted to the same type instead of each being
                     // judged by its own dtype.
                     if (complex_values) return std::make_shared<pc::Bound<pc::Multigrid>>(multigrid_of<complex128>(levels, cycle, threads));
                     return std::make_shared<pc::Bound<pc::Multigrid>>(multigrid_of<double>(levels, cycle, threads));
                 });
             }),
             "levels"_a, "cycle"_a, "complex_values"_a, "threads"_a = 0)
        .def_property_readonly("levels", [](const pc::Bound<pc::Multigrid>& s) {
            return std::visit([](const auto& p) { return p.levels.size(); }, s.value);
        });
}

}  // namespace kelvarin::core
