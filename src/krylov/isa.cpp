// The block kernels compiled for each instruction set, and the choice of one
// (see isa.h). Everything a variant uses is included before its
// target region, so only the block kernels themselves are built for it.
#include "isa.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// the baseline's four-lane vectors are pairs of SSE2 registers, internal to
// this file: the warning about their calling convention does not apply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#define KELVARIN_BLOCK_NAMESPACE baseline
#define KELVARIN_BLOCK_REGISTER_DOUBLES 2
#include "block_kernels.h"
#undef KELVARIN_BLOCK_REGISTER_DOUBLES
#undef KELVARIN_BLOCK_NAMESPACE
#pragma GCC diagnostic pop

// A portable wheel carries the baseline only: its modules must hold no
// instruction beyond baseline x86-64, and every variant gives the same bits.
#ifndef KELVARIN_BASELINE_ONLY
#pragma GCC push_options
#pragma GCC target("avx2")
#define KELVARIN_BLOCK_NAMESPACE avx2
#define KELVARIN_BLOCK_REGISTER_DOUBLES 4
#include "block_kernels.h"
#undef KELVARIN_BLOCK_REGISTER_DOUBLES
#undef KELVARIN_BLOCK_NAMESPACE
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
#define KELVARIN_BLOCK_NAMESPACE avx512
#define KELVARIN_BLOCK_REGISTER_DOUBLES 8
#include "block_kernels.h"
#undef KELVARIN_BLOCK_REGISTER_DOUBLES
#undef KELVARIN_BLOCK_NAMESPACE
#pragma GCC pop_options
#endif

namespace kelvarin::isa {
namespace {

#define KELVARIN_TABLE(ns)                                                                          \
    Table {                                                                                         \
        Kernels<double>{ns::dot, ns::squares<double>, ns::dots<double>, ns::update, ns::update_dot,  \
                        ns::update_squares},                                                        \
            Kernels<complex128> {                                                                   \
            ns::dot, ns::squares<complex128>, ns::dots<complex128>, ns::update, ns::update_dot,     \
                ns::update_squares                                                                  \
        }                                                                                           \
    }

#ifdef KELVARIN_BASELINE_ONLY
const Table tables[] = {KELVARIN_TABLE(baseline)};
#else
const Table tables[] = {KELVARIN_TABLE(baseline), KELVARIN_TABLE(avx2), KELVARIN_TABLE(avx512)};
#endif
#undef KELVARIN_TABLE

Level processor_runs() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Level::avx512;
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
    return Level::baseline;
}

constexpr Level build_carries() noexcept {
#ifdef KELVARIN_BASELINE_ONLY
    return Level::baseline;
#else
    return Level::avx512;
#endif
}

Level widest_supported() noexcept {
    Level runs = processor_runs();
    return static_cast<int>(runs) < static_cast<int>(build_carries()) ? runs : build_carries();
}

Level initial() noexcept {
    Level level = widest_supported();
    if (const char* asked = std::getenv("KELVARIN_ISA")) {
        for (Level l : {Level::baseline, Level::avx2, Level::avx512})
            if (std::strcmp(asked, name(l)) == 0 && static_cast<int>(l) < static_cast<int>(level)) level = l;
    }
    return level;
}

std::atomic<int> current{static_cast<int>(initial())};

}  // namespace

const Table& table() noexcept { return tables[current.load(std::memory_order_relaxed)]; }

Level level() noexcept { return static_cast<Level>(current.load(std::memory_order_relaxed)); }

Level widest() noexcept { return widest_supported(); }

Level processor() noexcept { return processor_runs(); }

Level carried() noexcept { return build_carries(); }

const char* name(Level level) noexcept {
    switch (level) {
        case Level::avx2: return "avx2";
        case Level::avx512: return "avx512";
        case Level::baseline: break;
    }
    return "baseline";
}

bool select(Level level) noexcept {
    if (static_cast<int>(level) > static_cast<int>(widest_supported())) return false;
    current.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

}  // namespace kelvarin::isa
