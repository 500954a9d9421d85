// MPI's functions, looked up at run time in the MPI library that mpi4py
// loaded, and the handles they take. Nothing in kelvarin links to MPI: the
// library is reached through mpi4py's extension module, opened with
// RTLD_NOLOAD (only the copy already loaded, never a new one), so a solve can
// never call a second MPI next to mpi4py's.
//
// MPI's handle types differ between ABIs: 32-bit integers (MPICH and its
// derivatives) or pointers (Open MPI, the standard MPI ABI). mpi4py gives a
// handle's value as an integer and its size; the calls are made with the
// type of that size.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace kelvarin::core {

// A handle as MPI's functions take it: H is int or void*.
template <class H>
H handle_of(std::uint64_t value) {
    if constexpr (std::is_pointer_v<H>) return reinterpret_cast<H>(static_cast<std::uintptr_t>(value));
    // mpi4py gives a negative int handle sign-extended to 64 bits
    else return static_cast<H>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

class MpiLibrary {
public:
    // module: the file of mpi4py's extension module (already loaded)
    explicit MpiLibrary(const std::string& module);
    ~MpiLibrary();
    MpiLibrary(const MpiLibrary&) = delete;
    MpiLibrary& operator=(const MpiLibrary&) = delete;

    // the function `name`, or nullptr when the library has none
    void* find(const char* name) const;
    // the function `name`; a runtime_error when it is missing
    void* require(const char* name) const;
    // "what failed (MPI error code): MPI's own description"
    std::string error_message(int code, const char* what) const;

private:
    void* handle_ = nullptr;
    void* error_string_ = nullptr;
};

}  // namespace kelvarin::core
