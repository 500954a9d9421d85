// MpiLibrary: MPI's functions resolved from mpi4py's module; MpiComm: the
// collectives with every rank's error state.
#include "mpi_comm.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define KELVARIN_HAVE_DLFCN 1
#endif

namespace kelvarin::core {

// Takes a counted handle on a library that is already in the process; every later lookup goes
// through it.
MpiLibrary::MpiLibrary(const std::string& module) {
#ifdef KELVARIN_HAVE_DLFCN
    // a lookup through the module's handle searches its dependencies:
    // mpi4py's libmpi
    handle_ = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    // RTLD_NOLOAD makes dlopen return null instead of loading the file, so a second copy of MPI,
    // which would not know mpi4py's communicators, can't appear.
    if (!handle_) throw std::runtime_error("mpi4py's module is not loaded: " + module);
    // Looked up with find and not require because it is optional: without it error_message() gives
    // the number alone.
    error_string_ = find("MPI_Error_string");
#else
    (void)module;
    // The constructor throws on such platforms, so no object exists there and the other methods
    // need only compile.
    throw std::runtime_error("native MPI calls need dlopen");
#endif
}

MpiLibrary::~MpiLibrary() {
#ifdef KELVARIN_HAVE_DLFCN
    // Gives back this object's own reference. Pointers obtained from find() must not be used after
    // it, so an owner keeps the MpiLibrary as long as the pointers.
    if (handle_) dlclose(handle_);
#endif
}

void* MpiLibrary::find(const char* name) const {
#ifdef KELVARIN_HAVE_DLFCN
    return dlsym(handle_, name);
#else
    (void)name;
    return nullptr;
#endif
}

// For functions that a solve can't do without: a missing one is reported while the object is built
// and not by a jump to null in the middle of a solve.
void* MpiLibrary::require(const char* name) const {
    void* f = find(name);
    if (!f) throw std::runtime_error(std::string(name) + " not found beside mpi4py's module");
    return f;
}

std::string MpiLibrary::error_message(int code, const char* what) const {
    // Code 5 from MPI_Allreduce gives "MPI_Allreduce failed (MPI error 5)", followed by a colon
    // and MPI's own text when that can be had.
    std::string message = std::string(what) + " failed (MPI error " + std::to_string(code) + ")";
    if (error_string_) {
        std::string text(1024, '\0');  // at least MPI_MAX_ERROR_STRING in every ABI
        int length = 0;
        using ErrorString = int (*)(int, char*, int*);
        // MPI_Error_string takes no handle, so one function type fits both handle sizes. The
        // buffer is then cut to the reported length to drop the zeros behind the text.
        if (reinterpret_cast<ErrorString>(error_string_)(code, text.data(), &length) == 0 && length > 0) {
            text.resize(static_cast<std::size_t>(length));
            message += ": " + text;
        }
    }
    return message;
}

namespace {

// f(), timed into seconds, without the interpreter lock
template <class F>
int timed(F&& f, double& seconds) {
    // Released only if this thread holds the lock, since releasing a lock that is not held is an
    // error in Python. It is taken again on return, after the time has been added, so waiting for
    // it does not count as time in MPI.
    std::optional<py::gil_scoped_release> release;
    if (PyGILState_Check()) release.emplace();
    const auto start = std::chrono::steady_clock::now();
    const int code = f();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return code;
}

// H is the C type of a handle, int for 4 bytes and void* for 8. It has to match the library's real
// signature, because integers and pointers are passed differently.
template <class H>
int call_allreduce(void* f, const void* send, void* receive, int count, const MpiHandles& h, std::uint64_t op) {
    using Allreduce = int (*)(const void*, void*, int, H, H, H);
    return reinterpret_cast<Allreduce>(f)(send, receive, count, handle_of<H>(h.double_type), handle_of<H>(op),
                                          handle_of<H>(h.comm));
}

template <class H>
int call_allgatherv(void* f, const void* send, int count, void* receive, const int* sizes, const int* displacements,
                    const MpiHandles& h) {
    using Allgatherv = int (*)(const void*, int, H, void*, const int*, const int*, H, H);
    const H type = handle_of<H>(h.double_type);
    return reinterpret_cast<Allgatherv>(f)(send, count, type, receive, sizes, displacements, type,
                                           handle_of<H>(h.comm));
}

}  // namespace

MpiComm::MpiComm(const std::string& library, const MpiHandles& handles, py::object state, py::object failure)
    : library_(library), handles_(handles), state_(std::move(state)), failure_(std::move(failure)) {
    // The collectives test only for size 4 and treat anything else as pointers, so other sizes
    // have to be refused here.
    if (handles_.size != 4 && handles_.size != 8)
        throw std::invalid_argument("MPI handles of " + std::to_string(handles_.size) + " bytes are not supported");
    allreduce_ = library_.require("MPI_Allreduce");
    allgatherv_ = library_.require("MPI_Allgatherv");
    get_library_version_ = library_.find("MPI_Get_library_version");
}

std::string MpiComm::library_version() const {
    if (!get_library_version_) return {};
    // MPI_MAX_LIBRARY_VERSION_STRING is 8192 in every ABI
    std::string text(8192, '\0');
    int length = 0;
    using Version = int (*)(char*, int*);
    if (reinterpret_cast<Version>(get_library_version_)(text.data(), &length) != 0) return {};
    // The clamp keeps a negative length from turning into a huge unsigned size.
    text.resize(static_cast<std::size_t>(std::max(0, length)));
    return text;
}

// Gives 1.0 for a failed rank and 0.0 for a well one. With one failed rank in three, the sum and
// the maximum are both 1.0; with none both are 0.0, so one test for > 0.0 serves either reduction.
double MpiComm::my_state() const {
    for (const auto& f : watched_)
        if (f->failed()) return 1.0;
    // without the lock no Python runs, so the Python state is as it was
    // when the solve began: well (the solve checked it)
    if (PyGILState_Check() && !state_.attr("error").is_none()) return 1.0;
    return 0.0;
}

void MpiComm::raise_failure() const {
    // Setting the exception and capturing it in error_already_set both need the lock, so it is
    // taken first and given back as the throw unwinds.
    std::optional<py::gil_scoped_acquire> acquire;
    if (!PyGILState_Check()) acquire.emplace();
    PyErr_SetNone(failure_.ptr());
    // carried out of a region without the lock: its holder takes the lock to
    // let the exception go
    throw py::error_already_set();
}

void MpiComm::check(int code, const char* what) const {
    if (code != 0) throw std::runtime_error(library_.error_message(code, what));
}

// Works in place on count doubles. With {2, 3} here and {1, 1} on a failed second rank, the sum of
// {2, 3, 0} and {1, 1, 1} is {3, 4, 1}, and the last entry makes both ranks raise. The ranks must
// make the same calls in the same order with the same count.
void MpiComm::allreduce(double* values, int count, std::uint64_t op) {
    send_.assign(values, values + count);
    send_.push_back(my_state());
    receive_.resize(send_.size());
    const int code = timed([&] {
        return handles_.size == 4
                   ? call_allreduce<int>(allreduce_, send_.data(), receive_.data(), count + 1, handles_, op)
                   : call_allreduce<void*>(allreduce_, send_.data(), receive_.data(), count + 1, handles_, op);
    }, seconds_);
    ++calls_;
    // The code is tested before the received state, because the buffer has no defined content
    // after a failed call. values is written last and so keeps its input when either test throws.
    check(code, "MPI_Allreduce");
    if (receive_[static_cast<std::size_t>(count)] > 0.0) raise_failure();
    std::copy(receive_.begin(), receive_.begin() + count, values);
}

void MpiComm::gather(const double* mine, int count, double* all, const std::vector<int>& counts) {
    // each rank's payload, then its state
    if (sizes_.size() != counts.size() || !std::equal(counts.begin(), counts.end(), sizes_.begin(),
                                                      [](int c, int s) { return s == c + 1; })) {
        // Rebuilt only when the counts differ from the last call's. Counts {2, 3} give sizes {3,
        // 4} and displacements {0, 3}, each size having room for the state.
        sizes_.resize(counts.size());
        displacements_.resize(counts.size());
        int end = 0;
        for (std::size_t r = 0; r < counts.size(); ++r) {
            sizes_[r] = counts[r] + 1;
            displacements_[r] = end;
            end += sizes_[r];
        }
    }
    send_.assign(mine, mine + count);
    send_.push_back(my_state());
    // back() needs at least one rank in counts. MPI also needs count to equal this rank's own
    // entry there.
    receive_.resize(static_cast<std::size_t>(displacements_.back() + sizes_.back()));
    const int code = timed([&] {
        return handles_.size == 4
                   ? call_allgatherv<int>(allgatherv_, send_.data(), count + 1, receive_.data(), sizes_.data(),
                                          displacements_.data(), handles_)
                   : call_allgatherv<void*>(allgatherv_, send_.data(), count + 1, receive_.data(), sizes_.data(),
                                            displacements_.data(), handles_);
    }, seconds_);
    ++calls_;
    check(code, "MPI_Allgatherv");
    // Every rank's state is looked at before anything is copied, so all is left untouched when
    // this raises.
    for (std::size_t r = 0; r < counts.size(); ++r)
        if (receive_[static_cast<std::size_t>(displacements_[r] + counts[r])] > 0.0) raise_failure();
    // Rank r's payload has r states before it, which the target offset takes off again: with
    // counts {2, 3} the second payload moves from 3 to 2.
    for (std::size_t r = 0; r < counts.size(); ++r)
        std::copy_n(receive_.begin() + displacements_[r], counts[r], all + (displacements_[r] - static_cast<int>(r)));
}

}  // namespace kelvarin::core
