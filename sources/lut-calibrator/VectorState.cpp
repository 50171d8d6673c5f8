/*
 * Clears the upper halves of the AVX registers where the processor has AVX; on other architectures
 * prepare does nothing.
 */
#include <lut-calibrator/VectorState.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace VectorState {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx"))) void clearUpperAvxState()
{
	_mm256_zeroupper();
}

} // namespace

void prepare()
{
	// Without this check, a processor lacking AVX would stop at an illegal instruction.
	if (__builtin_cpu_supports("avx"))
		clearUpperAvxState();
}
#else
void prepare()
{
}
#endif

} // namespace VectorState
