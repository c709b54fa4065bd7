#pragma once

// The AVX-512 intrinsics, for the *_avx512.cpp kernels only.  GCC 12's
// header fills the unused lanes of some of them with a self-initialised
// variable (_mm512_undefined_ps), which its own -Wuninitialized then
// reports at every use; the report is about the header, so it is silenced
// for the header alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
