// Vector kernels whose results do not depend on the number of threads.
//
// A reduction (a dot product, a norm) is formed over fixed blocks of
// `reduction_block` elements: inside a block eight accumulators take the
// elements in turn and are added in a fixed pairwise order; the block sums
// are then combined by a fixed pairwise tree over the block index. Threads
// only decide who computes which block, never the order of any addition, so
// every thread count gives the same bits, and the eight independent sums keep
// the loop from waiting on the latency of one running sum.
//
// The block loops are isa.h's, in the widest variant the processor runs
// (the same bits in every variant).
//
// The team is sized from the work: vectors too short for threads to pay for
// their start-up run on the calling thread without a parallel region, and a
// whole Gram–Schmidt sweep runs in one region: modified Gram–Schmidt with one
// barrier per basis vector, classical Gram–Schmidt with two or three per
// pass.
#pragma once

#include <dirent.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "interrupt.h"
#include "isa.h"
#include "kernels.h"
#include "parallel.h"
#include "rotations.h"
#include "scalar.h"
#include "true_residual.h"

namespace kelvarin {

inline constexpr index_t reduction_block = 1024;

// Doubles of streamed work per thread of a team, on a machine with
// processors to spare. A region and a barrier cost a few microseconds on an
// idle machine; 2^15 (256 KiB per thread) keeps that below a tenth of a
// step. On a shared machine a thread descheduled by another process stalls
// every barrier of the team, so the team is also held to the processors that
// other processes leave idle (idle_processors).
inline constexpr std::int64_t work_per_thread = std::int64_t{1} << 15;

// The most threads a team takes unless told: the runtime's limit when the
// user set one (OMP_NUM_THREADS, or threadpoolctl, which lowers it), else two
// fewer than the processors, because on a shared machine a team of every
// processor loses a thread to other work at every barrier.
inline int default_team_limit() {
    const int limit = omp_get_max_threads();
    if (std::getenv("OMP_NUM_THREADS") != nullptr || limit < omp_get_num_procs()) return limit;
    return std::max(1, std::min(limit, omp_get_num_procs() - 2));
}

namespace detail {

// Threads of this process that are running now (state R), read from
// /proc/self/task; 0 where there is no /proc.
inline int own_running_threads() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    int running = 0;
    char path[64], line[256];
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            const std::size_t got = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            line[got] = '\0';
            // the state follows the parenthesised name
            if (const char* close = std::strrchr(line, ')'); close && close[1] == ' ' && close[2] == 'R') ++running;
        }
    }
    closedir(tasks);
    return running;
}

}  // namespace detail

// The processors that no other process is running on at this moment: all of
// them less the machine's runnable threads (from /proc/loadavg) that are not
// this process's own. A moment's count, not the load average: the average
// would count this process's own teams of the last minute and shrink the
// next team for them.
inline int count_idle_processors() {
    const int procs = omp_get_num_procs();
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return procs;
    double l1, l5, l15;
    int running = 0, total = 0;
    const int got = std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total);
    std::fclose(f);
    if (got != 5) return procs;
    const int others = std::max(0, running - detail::own_running_threads());
    return std::max(1, procs - others);
}

namespace detail {

// The ticks of all processors together from /proc/stat's first line: busy
// (everything but idle and iowait) and all, and how many processors the
// file lists. False where there is no such file.
inline bool read_cpu_ticks(double& busy, double& all, int& cpus) {
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return false;
    char line[256];
    bool ok = false;
    cpus = 0;
    if (std::fgets(line, sizeof line, f)) {
        unsigned long long v[8] = {};
        const int got = std::sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                                    &v[3], &v[4], &v[5], &v[6], &v[7]);
        if (got >= 4) {
            all = 0.0;
            for (int i = 0; i < got; ++i) all += static_cast<double>(v[i]);  // guest time is in user already
            busy = all - static_cast<double>(v[3]) - static_cast<double>(v[4]);
            ok = true;
        }
    }
    // per-processor lines follow; the first other line ends them
    while (std::fgets(line, sizeof line, f) && std::strncmp(line, "cpu", 3) == 0) ++cpus;
    std::fclose(f);
    return ok && cpus > 0;
}

// The processor time of this whole process (all its threads), in seconds.
inline double own_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

inline std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

// Windows over which the processors' busy time is averaged: shorter ones
// hold too few clock ticks (/proc/stat counts in 10 ms), and a longer one
// says little about now.
inline constexpr std::int64_t load_window_min_ms = 40;
inline constexpr std::int64_t load_window_max_ms = 2000;

// The processors that other processes leave idle, for sizing a team: the
// busy time of all processors less this process's own, averaged over the
// time since the last count (between load_window_min_ms and
// load_window_max_ms), so that a busy loop elsewhere counts whether or not
// it was running at the moment of the count, and this process's own teams
// never count. Without a window that recent (the first solve, or the first
// after a pause) the moment's count of runnable threads stands in. Counted
// again at most every 10 ms: the operators and the kernels of one solve size
// their teams from one count.
inline int idle_processors() {
    struct Sample {
        std::int64_t at_ms = -1;
        double busy = 0.0, all = 0.0, own = 0.0;
    };
    static std::mutex lock;
    static Sample last;
    static std::int64_t counted_at = -1;
    static int idle = 1;
    const std::lock_guard<std::mutex> hold(lock);
    const std::int64_t now = detail::steady_ms();
    if (counted_at >= 0 && now - counted_at < 10) return idle;
    counted_at = now;
    Sample s;
    int cpus = 0;
    const bool have = detail::read_cpu_ticks(s.busy, s.all, cpus);
    s.own = detail::own_cpu_seconds();
    s.at_ms = now;
    const std::int64_t window = last.at_ms < 0 ? -1 : now - last.at_ms;
    if (!have || window < 0 || window > load_window_max_ms) {
        idle = count_idle_processors();
        last = have ? s : Sample{};
        return idle;
    }
    if (window < load_window_min_ms) return idle;  // the window grows; the last count stands
    const double ticks_per_cpu = (s.all - last.all) / cpus;  // the window in ticks
    if (ticks_per_cpu <= 0.0) return idle;
    const double tick = 1.0 / static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));  // seconds
    // other processes' busy processors, on average, scaled to the ones this
    // process may run on when /proc/stat lists more
    const double own = (s.own - last.own) / tick;
    const double others = std::max(0.0, (s.busy - last.busy - own) / ticks_per_cpu);
    const int procs = omp_get_num_procs();
    const double theirs = others * std::min(1.0, static_cast<double>(procs) / cpus);
    // a quarter of a processor busy on average leaves it usable
    idle = std::max(1, procs - static_cast<int>(std::ceil(theirs - 0.25)));
    last = s;
    return idle;
}

// The team for kernels over vectors of n scalars of type T: `requested`
// threads when given (> 0), else one per work_per_thread doubles, at most
// default_team_limit() and the idle processors.
template <class T>
Team team_for(index_t n, int requested) {
    if (requested > 0) return Team{requested};
    const std::int64_t doubles = std::int64_t{n} * (is_complex_v<T> ? 2 : 1);
    // a short vector takes one thread without asking the runtime (a system call)
    if (doubles < 2 * work_per_thread) return Team{1};
    const std::int64_t wanted = std::min<std::int64_t>(std::max<std::int64_t>(1, doubles / work_per_thread),
                                                       default_team_limit());
    if (wanted == 1) return Team{1};
    return Team{static_cast<int>(std::min<std::int64_t>(wanted, idle_processors()))};
}

namespace detail {

inline index_t block_count(index_t n) { return (n + reduction_block - 1) / reduction_block; }

// The blocks [begin, end) of thread t of nt.
inline Block blocks_of(index_t nb, int t, int nt) { return static_block(nb, t, nt); }

// Σ conj(x[k])·y[k] over one block, eight lanes added pairwise.
inline double block_dot(const double* x, const double* y, index_t len) {
    double acc[8] = {};
    index_t k = 0;
    for (; k + 8 <= len; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += x[k + l] * y[k + l];
    for (int l = 0; k < len; ++k, ++l) acc[l] += x[k] * y[k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

inline complex128 block_dot(const complex128* x, const complex128* y, index_t len) {
    double re[4] = {}, im[4] = {};
    index_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (int l = 0; l < 4; ++l) {
            const complex128 a = x[k + l], b = y[k + l];
            re[l] += a.real() * b.real() + a.imag() * b.imag();
            im[l] += a.real() * b.imag() - a.imag() * b.real();
        }
    for (int l = 0; k < len; ++k, ++l) {
        const complex128 a = x[k], b = y[k];
        re[l] += a.real() * b.real() + a.imag() * b.imag();
        im[l] += a.real() * b.imag() - a.imag() * b.real();
    }
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])};
}

// Σ |x[k]|² over one block.
template <class T>
double block_abs2(const T* x, index_t len) {
    const auto* d = reinterpret_cast<const double*>(x);
    return block_dot(d, d, len * (is_complex_v<T> ? 2 : 1));
}

// The sum of p[0..count) by a fixed pairwise tree.
template <class T>
T pairwise_sum(const T* p, index_t count) {
    if (count <= 8) {
        T s{};
        for (index_t i = 0; i < count; ++i) s += p[i];
        return s;
    }
    const index_t half = count / 2;
    return pairwise_sum(p, half) + pairwise_sum(p + half, count - half);
}

// Partial sums of the calling thread's solves, reused from call to call;
// `slot` keeps buffers that are used together apart.
template <class T, int slot = 0>
std::vector<T>& scratch(std::size_t size) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

}  // namespace detail

// How the kelvarin package's kernels orthogonalise a new Arnoldi vector:
//   modified  — modified Gram–Schmidt, one coefficient after another;
//   classical — classical Gram–Schmidt, all coefficients from one pass over
//               the basis and all updates in a second, once;
//   selective — classical, repeated once when the vector lost most of its
//               norm (‖w‖ < ‖w₀‖/√2, the test of Daniel, Gragg, Kaufman and
//               Stewart), as rounding then leaves it short of orthogonal.
enum class GramSchmidt : std::uint8_t { modified, classical, selective };

// ‖w‖² < η²·‖w₀‖² asks for the second classical pass.
inline constexpr double reorthogonalise_below = 0.5;

// The kernel set of the kelvarin package's solvers: reproducible reductions
// and a team sized once per solve from the vector length.
template <class T>
struct ReproducibleKernels {
    // rotations safe over the whole floating-point range (rotations.h)
    Rotation<T> rotation(T a, T b) const { return scaled_givens(a, b); }
    Team team;
    GramSchmidt gram_schmidt = GramSchmidt::modified;

    ReproducibleKernels(index_t n, int requested_threads, GramSchmidt gs = GramSchmidt::modified)
        : team(team_for<T>(n, requested_threads)), gram_schmidt(gs) {}

    int threads() const { return team.serial() ? 1 : team.threads; }

    // the length of the whole vector of which this process holds n elements
    index_t size(index_t n) const { return n; }
    bool all_zero(std::span<const T> v) const { return kelvarin::all_zero<T>(v); }
    bool all_finite(std::span<const T> v) const {
        return kelvarin::all_finite(v.data(), length(v));
    }

    // Σ conj(x[k])·y[k].
    T dot(const T* x, const T* y, index_t n) const {
        const index_t nb = detail::block_count(n);
        auto& partial = detail::scratch<T>(static_cast<std::size_t>(nb));
        const auto& K = isa::kernels<T>();
        team.run([&](int t, int nt, auto&&) {
            const Block mine = detail::blocks_of(nb, t, nt);
            for (index_t b = mine.begin; b < mine.end; ++b) {
                const index_t off = b * reduction_block;
                partial[b] = K.dot(x + off, y + off, std::min(reduction_block, n - off));
            }
        });
        return detail::pairwise_sum(partial.data(), nb);
    }

    // ‖x‖, redone with scaling when the sum of squares leaves the normal range.
    double norm2(const T* x, index_t n) const {
        const index_t nb = detail::block_count(n);
        auto& partial = detail::scratch<double>(static_cast<std::size_t>(nb));
        const auto& K = isa::kernels<T>();
        team.run([&](int t, int nt, auto&&) {
            const Block mine = detail::blocks_of(nb, t, nt);
            for (index_t b = mine.begin; b < mine.end; ++b) {
                const index_t off = b * reduction_block;
                partial[b] = K.squares(x + off, std::min(reduction_block, n - off));
            }
        });
        const double total = detail::pairwise_sum(partial.data(), nb);
        return needs_scaling(total) ? scaled_norm2(x, n) : std::sqrt(total);
    }

    template <Vector X>
    double norm2(const X& x) const {
        return norm2(std::ranges::data(x), length(x));
    }

    // h[0..j] = V[0..j]ᴴw by the chosen Gram–Schmidt, w orthogonalised;
    // returns ‖w‖ afterwards.
    template <class Basis, Vector W>
    double orthogonalise(const Basis& V, index_t j, W& w, T* h) const {
        const double e2 = gram_schmidt == GramSchmidt::modified ? modified(V, j, w, h) : classical(V, j, w, h);
        return needs_scaling(e2) ? scaled_norm2(std::ranges::data(w), length(w)) : std::sqrt(e2);
    }

    // Modified Gram–Schmidt of w against V[0..j] in one parallel region:
    // h[i] = V[i]ᴴw with the w already updated for the earlier columns, then
    // w ← w − h[i]·V[i]. Each thread sweeps its own blocks, fusing the update
    // by V[i] with the partial dot product against V[i+1] while the block is
    // in cache; one barrier per column makes the partial sums complete, and
    // every thread combines them in the same order. Returns ‖w‖² afterwards.
    template <class Basis, Vector W>
    double modified(const Basis& V, index_t j, W& w, T* h) const {
        T* pw = std::ranges::data(w);
        const index_t n = length(w);
        const index_t nb = detail::block_count(n);
        const auto& K = isa::kernels<T>();
        InterruptCheck* check = interrupt_check();
        const index_t poll_every = static_cast<index_t>(std::max<std::int64_t>(1, interrupt_grain / std::max<index_t>(1, n)));
        // two buffers of dot partials, alternating with the column, and the
        // squares of the final w
        auto& dots = detail::scratch<T>(2 * static_cast<std::size_t>(nb));
        auto& squares = detail::scratch<double, 1>(static_cast<std::size_t>(nb));
        team.run([&](int t, int nt, auto&& barrier) {
            const Block mine = detail::blocks_of(nb, t, nt);
            auto length_of = [&](index_t b) { return std::min(reduction_block, n - b * reduction_block); };
            for (index_t b = mine.begin; b < mine.end; ++b)
                dots[b] = K.dot(V.column(0) + b * reduction_block, pw + b * reduction_block, length_of(b));
            for (index_t i = 0; i <= j; ++i) {
                barrier();
                T* current = dots.data() + (i % 2) * nb;
                T* next = dots.data() + ((i + 1) % 2) * nb;
                const T hi = detail::pairwise_sum(current, nb);
                if (t == 0) h[i] = hi;
                // once interrupted the work is skipped, the barriers kept;
                // the clock is read once per interrupt_grain elements swept
                if (check && (t == 0 && i % poll_every == 0 ? check->poll() : check->raised())) continue;
                const T* vi = V.column(i);
                const T c = -hi;
                for (index_t b = mine.begin; b < mine.end; ++b) {
                    const index_t off = b * reduction_block, len = length_of(b);
                    if (i < j) next[b] = K.update_dot(vi + off, c, V.column(i + 1) + off, pw + off, len);
                    else squares[b] = K.update_squares(vi + off, c, pw + off, len);
                }
            }
        });
        throw_if_interrupted(check);
        return detail::pairwise_sum(squares.data(), nb);
    }

    // Classical Gram–Schmidt, once or with selective reorthogonalisation, in
    // one parallel region. A pass reads each block of the basis twice, once
    // for all the dot products with w's block (in L1 meanwhile) and once for
    // all the updates, instead of twice per column and w once per column;
    // the selective form's first pass also takes ‖w₀‖². Thread 0 combines
    // the block sums in the fixed order and decides on the second pass from
    // them, so every thread count gives the same bits. Returns ‖w‖²
    // afterwards.
    template <class Basis, Vector W>
    double classical(const Basis& V, index_t j, W& w, T* h) const {
        T* pw = std::ranges::data(w);
        const index_t n = length(w);
        const index_t nb = detail::block_count(n);
        const index_t cols = j + 1;
        const auto& K = isa::kernels<T>();
        InterruptCheck* check = interrupt_check();
        auto& basis = detail::scratch<const T*>(static_cast<std::size_t>(cols));
        for (index_t i = 0; i < cols; ++i) basis[i] = V.column(i);
        auto& partial = detail::scratch<T>(static_cast<std::size_t>(cols) * nb);  // partial[i·nb + b]
        auto& squares = detail::scratch<double, 1>(2 * static_cast<std::size_t>(nb));  // ‖w‖², ‖w₀‖² by block
        auto& c = detail::scratch<T, 2>(static_cast<std::size_t>(cols));  // −(this pass's coefficients)
        const bool selective = gram_schmidt == GramSchmidt::selective;
        double e2 = 0.0;
        bool again = false;
        team.run([&](int t, int nt, auto&& barrier) {
            const Block mine = detail::blocks_of(nb, t, nt);
            auto length_of = [&](index_t b) { return std::min(reduction_block, n - b * reduction_block); };
            auto stopped = [&] { return check && (t == 0 ? check->poll() : check->raised()); };
            for (int pass = 0; pass < 2; ++pass) {
                // partial dot products of every column with w, by block
                for (index_t b = mine.begin; b < mine.end && !stopped(); ++b) {
                    const index_t off = b * reduction_block;
                    K.dots(basis.data(), cols, off, pw + off, length_of(b), partial.data() + b, nb);
                    if (selective && pass == 0) squares[nb + b] = K.squares(pw + off, length_of(b));
                }
                barrier();
                if (t == 0)
                    for (index_t i = 0; i < cols; ++i) {
                        const T s = detail::pairwise_sum(partial.data() + static_cast<std::size_t>(i) * nb, nb);
                        h[i] = pass == 0 ? s : h[i] + s;
                        c[i] = -s;
                    }
                barrier();
                // w ← w − Σ s_i·V[i], and the squares of the new w
                for (index_t b = mine.begin; b < mine.end && !stopped(); ++b) {
                    const index_t off = b * reduction_block;
                    K.update(basis.data(), c.data(), cols, off, pw + off, length_of(b));
                    squares[b] = K.squares(pw + off, length_of(b));
                }
                barrier();
                if (t == 0) {
                    e2 = detail::pairwise_sum(squares.data(), nb);
                    if (selective && pass == 0) {
                        const double w02 = detail::pairwise_sum(squares.data() + nb, nb);
                        // out of the normal range the test says nothing: reorthogonalise
                        again = needs_scaling(e2) || needs_scaling(w02) || e2 < reorthogonalise_below * w02;
                    }
                }
                if (!selective) break;  // no thread waits on a decision
                barrier();
                if (!again) break;
            }
        });
        throw_if_interrupted(check);
        return e2;
    }

    template <Vector S, Vector D>
    void scaled_copy(T alpha, const S& src, D&& dst) const {
        kelvarin::scaled_copy(alpha, src, dst, team);
    }
    template <Vector X, Vector Y>
    void axpy(T alpha, const X& x, Y&& y) const {
        kelvarin::axpy(alpha, x, y, team);
    }
    template <Vector X>
    void scale(T alpha, X&& x) const {
        kelvarin::scale(alpha, x, team);
    }
    // out ← x − y
    template <Vector X, Vector Y, Vector O>
    void difference(const X& x, const Y& y, O&& out) const {
        kelvarin::difference(x, y, out, team);
    }
    // y ← y + alpha·x and ‖y‖ in one pass over y, the sums of squares as
    // norm2 forms them
    template <Vector X, Vector Y>
    double axpy_norm2(T alpha, const X& x, Y&& y) const {
        const T* px = std::ranges::data(x);
        T* py = std::ranges::data(y);
        const index_t n = length(y);
        const index_t nb = detail::block_count(n);
        auto& partial = detail::scratch<double>(static_cast<std::size_t>(nb));
        const auto& K = isa::kernels<T>();
        team.run([&](int t, int nt, auto&&) {
            const Block mine = detail::blocks_of(nb, t, nt);
            for (index_t b = mine.begin; b < mine.end; ++b) {
                const index_t off = b * reduction_block;
                partial[b] = K.update_squares(px + off, alpha, py + off, std::min(reduction_block, n - off));
            }
        });
        const double total = detail::pairwise_sum(partial.data(), nb);
        return needs_scaling(total) ? scaled_norm2(py, n) : std::sqrt(total);
    }
    // y ← x + beta·y
    template <Vector X, Vector Y>
    void xpay(T beta, const X& x, Y&& y) const {
        kelvarin::xpay(beta, x, y, team);
    }
    // out ← alpha·x + y
    template <Vector X, Vector Y, Vector O>
    void waxpy(T alpha, const X& x, const Y& y, O&& out) const {
        kelvarin::waxpy(alpha, x, y, out, team);
    }
    // dst ← src
    template <Vector S, Vector D>
    void copy(const S& src, D&& dst) const {
        const T* ps = std::ranges::data(src);
        T* pd = std::ranges::data(dst);
        team.for_each_block(length(src), [&](Block blk, int, int) {
            std::copy(ps + blk.begin, ps + blk.end, pd + blk.begin);
        });
    }
    // x ← x + Σ_{i≤k} y[i]·W[i] (and dx ← dx + the same when dx is given),
    // each element adding its terms in increasing i. Without dx: the block
    // kernels' update, the same operations in the same order.
    void add_combination(index_t n, index_t k, const T* const* W, const T* y, T* x,
                         T* dx = nullptr) const {
        if (dx) {
            kelvarin::add_combination<T>(n, k, W, y, x, dx, team);
            return;
        }
        const auto& K = isa::kernels<T>();
        team.for_each_block(n, [&](Block blk, int, int) {
            for (index_t e0 = blk.begin; e0 < blk.end; e0 += reduction_block)
                K.update(W, y, k + 1, e0, x + e0, std::min(reduction_block, blk.end - e0));
        });
    }
};

}  // namespace kelvarin
