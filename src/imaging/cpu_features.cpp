/*
 * Detects AVX2 and a usable pdep once per process, and a global flag can mask that result with a
 * default Features.
 */
#include "imaging/cpu_features.hpp"

#include <atomic>

namespace img_util::imaging::cpu {
namespace {

Features detect() {
  Features f;
#if defined(__x86_64__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fast_pdep = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
#endif
  return f;
}

std::atomic<bool> g_portable{false};

}  // namespace

Features features() {
  // Detection runs once, on the first call; forcing portable code changes what is returned, never
  // what was detected.
  static const Features detected = detect();
  return g_portable.load(std::memory_order_relaxed) ? Features{} : detected;
}

void force_portable(bool portable) { g_portable.store(portable); }

}  // namespace img_util::imaging::cpu
