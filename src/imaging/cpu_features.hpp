// What the processor we run on can do, asked in one place. A kernel with a faster form for some
// instructions is built for them beside the baseline, and the form is chosen at run time: by
// the kernel from features() below, or, for a function marked IMG_UTIL_CLONES, by the loader.
// Both read the processor model libgcc keeps. The forms give the same bytes (integer
// arithmetic; tests hold each fast kernel to its portable loop), so the choice is only speed.
#pragma once

// x86-64 builds carry kernels beyond the baseline. Not under ThreadSanitizer: the loader runs
// the clones' resolvers before the sanitizer is ready.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define IMG_UTIL_X86_KERNELS 1
// Built for AVX2 and for the baseline; the loader picks one.
#define IMG_UTIL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define IMG_UTIL_X86_KERNELS 0
#define IMG_UTIL_CLONES
#endif

namespace img_util::imaging::cpu {

struct Features {
  bool avx2 = false;
  // BMI2 and POPCNT, where pdep is a fast instruction: AMD's first two Zen generations have it
  // in microcode, a hundred cycles and more, slower than a portable loop.
  bool fast_pdep = false;
};

// What the processor has (asked once), or nothing while portable code is forced.
Features features();

// Makes features() report nothing, so that every kernel that asks it takes its portable loop,
// as on processors without the instructions (tests and fuzz targets reach those loops so).
// Functions the loader picked (IMG_UTIL_CLONES) keep their choice.
void force_portable(bool portable);

}  // namespace img_util::imaging::cpu
