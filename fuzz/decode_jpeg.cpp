// JPEG decoding: header, whole image, reduced, resized while decoding. Progressive files of any
// size have their scans after the first read by our own reader on two threads (and where it
// gives up, by libjpeg alone), which otherwise only files of half a megabyte and more reach;
// inputs of odd length are read by the portable kernels (no BMI2 bit instructions, no AVX2
// resampling), as on CPUs that lack them.
#include "fuzz.hpp"
#include "imaging/codecs/jpeg/jpeg.hpp"
#include "imaging/cpu_features.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  img_util::imaging::cpu::force_portable(size % 2 == 1);
  img_util::DecodeOptions two_threads;
  two_threads.jpeg_shared_read = true;
  return img_util::fuzz::decode_all_ways({reinterpret_cast<const char*>(data), size}, "JPEG",
                                         two_threads);
}
