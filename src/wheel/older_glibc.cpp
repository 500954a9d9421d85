// Linked into the modules of a portable wheel only (KELVARIN_PORTABLE): the
// static libstdc++ that such a wheel carries was built against a newer glibc
// than the oldest the wheel runs on, and refers to two symbols that the older
// glibc lacks. Both are defined here, hidden, so that the modules resolve them
// to these definitions on every glibc and the loader never looks for them.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {

// (glibc 2.32) Zero: the process is never assumed to be single-threaded, so
// libstdc++'s reference counts and locks always use their atomic form, as
// they did before glibc offered the flag.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// (glibc 2.36) Only std::random_device("arc4random") calls it, which the
// modules never construct; defined as glibc defines it, from the kernel's
// random source (getrandom, glibc 2.25), ending the process if that fails.
__attribute__((visibility("hidden"))) std::uint32_t arc4random() {
    std::uint32_t value;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t left = sizeof value;
    while (left > 0) {
        const ssize_t got = getrandom(out, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        out += got;
        left -= static_cast<std::size_t>(got);
    }
    return value;
}

}  // extern "C"
