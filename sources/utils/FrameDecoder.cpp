#include <utils/FrameDecoder.h>

#include <base/AutomaticToneMapping.h>
#include <utils/Logger.h>

#include <turbojpeg.h>

#if defined(__x86_64__)
// GCC 12 reports its own AVX-512 headers' placeholder operands as possibly
// uninitialised once the intrinsics are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

// The 4-byte LUT fetches and pixel stores below take the bytes in memory order;
// the index arithmetic on 4-byte source groups assumes little-endian words.
static_assert(std::endian::native == std::endian::little, "the frame decoder expects a little-endian machine");

namespace {

Logger* decoderLog()
{
	static Logger* log = Logger::getInstance(QStringLiteral("FrameDecoder"), Logger::INFO);
	return log;
}

// ------------------------------------------------------------ small helpers

inline uint32_t load32(const uint8_t* p)
{
	uint32_t value;
	std::memcpy(&value, p, 4);
	return value;
}

inline uint16_t load16(const uint8_t* p)
{
	uint16_t value;
	std::memcpy(&value, p, 2);
	return value;
}

// Writes 4 bytes: the pixel and one byte that the next pixel (or the image's
// spare bytes) takes.
inline void store32(uint8_t* p, uint32_t value)
{
	std::memcpy(p, &value, 4);
}

// The LUT entry at `index` (c0 + 256 × c1 + 65536 × c2) as a 4-byte word whose
// top byte is not part of it.
inline uint32_t entry(const uint8_t* lut, uint32_t index)
{
	return load32(lut + static_cast<size_t>(index) * 3);
}

inline uint32_t lutIndex(uint32_t c0, uint32_t c1, uint32_t c2)
{
	return c0 | (c1 << 8) | (c2 << 16);
}

// -------------------------------------------------------------- P010 curves

std::array<uint8_t, 1024> g_p010Luminance{};
std::array<uint8_t, 1024> g_p010Chroma{};
std::atomic<bool> g_p010Built{ false };
std::mutex g_p010Mutex;

inline void ensureP010Tables()
{
	if (!g_p010Built.load())
		FrameDecoder::initP010Tables();
}

// ---------------------------------------------------------------- geometry

bool validFormat(int format)
{
	return format >= yuyv && format <= p010;
}

bool needsLut(VideoPixelFormat format)
{
	return format != rgb24 && format != xrgb;
}

int ceilHalf(int value)
{
	return static_cast<int>((static_cast<int64_t>(value) + 1) / 2);
}

// Where the decoders read a frame: the bytes a luma row needs, the
// minimum line length, and the extent of the chroma reads.
struct Layout
{
	bool valid = false;
	uint64_t lumaEnd = 0;      // bytes of `source` the luma (or packed) rows reach
	uint64_t chromaOffset = 0; // where the chroma data starts when it follows the luma plane
	uint64_t chromaEnd = 0;    // bytes the chroma reads reach, counted from chromaOffset
	bool separatePlane = false; // nv12 and p010 may take their chroma from a second plane
};

Layout layoutOf(VideoPixelFormat format, int width, int height, int lineLength)
{
	Layout layout;
	if (!validFormat(format) || width <= 0 || height <= 0 || lineLength <= 0)
		return layout;

	const uint64_t w = static_cast<uint64_t>(width);
	const uint64_t h = static_cast<uint64_t>(height);
	const uint64_t stride = static_cast<uint64_t>(lineLength);
	const uint64_t pairs = static_cast<uint64_t>(ceilHalf(width));

	uint64_t rowBytes = 0;
	switch (format)
	{
		case yuyv:
		case uyvy:
			rowBytes = pairs * 4;
			break;
		case rgb24:
			rowBytes = w * 3;
			break;
		case xrgb:
			rowBytes = w * 4;
			break;
		case i420:
		case nv12:
		case mjpeg:
			rowBytes = w;
			break;
		case p010:
			rowBytes = w * 2;
			break;
		default:
			return layout;
	}
	if (stride < rowBytes)
		return layout;

	layout.lumaEnd = (h - 1) * stride + rowBytes;

	switch (format)
	{
		case i420:
			// V plane at height × stride × 5/4, rows of the last chroma line at ((h-1)/2 × stride) / 2.
			layout.chromaOffset = h * stride;
			layout.chromaEnd = (h * stride * 5) / 4 - h * stride + (((h - 1) / 2) * stride) / 2 + pairs;
			break;
		case mjpeg:
			layout.chromaOffset = h * stride;
			layout.chromaEnd = (h * stride * 3) / 2 - h * stride + ((h - 1) * stride) / 2 + pairs;
			break;
		case nv12:
			layout.chromaOffset = h * stride;
			layout.chromaEnd = ((h - 1) / 2) * stride + pairs * 2;
			layout.separatePlane = true;
			break;
		case p010:
			layout.chromaOffset = h * stride;
			layout.chromaEnd = ((h - 1) / 2) * stride + pairs * 4;
			layout.separatePlane = true;
			break;
		default:
			break;
	}
	layout.valid = true;
	return layout;
}

const char* formatName(VideoPixelFormat format)
{
	static const char* const names[] = { "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg", "p010" };
	return validFormat(format) ? names[format] : "NO_CHANGE";
}

// Checks the geometry and, where sizes are known, that the buffers hold the
// frame. Logs the reason and returns false when the frame is refused.
bool checkFrame(VideoPixelFormat format, int width, int height, int lineLength, const uint8_t* source,
	const uint8_t* secondPlane, size_t sourceSize, size_t secondPlaneSize)
{
	const Layout layout = layoutOf(format, width, height, lineLength);
	if (!layout.valid || source == nullptr)
	{
		Error(decoderLog(), "Invalid frame: %s %dx%d, line length %d%s", formatName(format), width, height, lineLength,
			source == nullptr ? ", no data" : "");
		return false;
	}

	const bool ownPlane = layout.separatePlane && secondPlane != nullptr;
	const uint64_t needed = (layout.chromaEnd == 0 || ownPlane) ? layout.lumaEnd
		: std::max(layout.lumaEnd, layout.chromaOffset + layout.chromaEnd);
	if (sourceSize != FrameDecoder::SIZE_UNCHECKED && sourceSize < needed)
	{
		Error(decoderLog(), "Frame data too short: %llu bytes, a %s frame of %dx%d (line length %d) needs %llu",
			static_cast<unsigned long long>(sourceSize), formatName(format), width, height, lineLength,
			static_cast<unsigned long long>(needed));
		return false;
	}
	if (ownPlane && secondPlaneSize != FrameDecoder::SIZE_UNCHECKED && secondPlaneSize < layout.chromaEnd)
	{
		Error(decoderLog(), "Chroma plane too short: %llu bytes, a %s frame of %dx%d (line length %d) needs %llu",
			static_cast<unsigned long long>(secondPlaneSize), formatName(format), width, height, lineLength,
			static_cast<unsigned long long>(layout.chromaEnd));
		return false;
	}
	return true;
}

// Crops leave at least one row and column and, when any is set, at least two pixels.
bool checkCrop(int cropLeft, int cropRight, int cropTop, int cropBottom, int width, int height)
{
	const int64_t outWidth = int64_t(width) - cropLeft - cropRight;
	const int64_t outHeight = int64_t(height) - cropTop - cropBottom;
	const bool cropped = (cropLeft | cropRight | cropTop | cropBottom) != 0;
	if (cropLeft < 0 || cropRight < 0 || cropTop < 0 || cropBottom < 0 || outWidth < 1 || outHeight < 1
		|| (cropped && outWidth * outHeight < 2))
	{
		Error(decoderLog(), "Invalid crop values: left %d, right %d, top %d, bottom %d for a %dx%d frame", cropLeft,
			cropRight, cropTop, cropBottom, width, height);
		return false;
	}
	return true;
}

// Resizes the image; false (logged) when it has no pixel store afterwards.
bool prepareImage(Image<ColorRgb>& image, int width, int height)
{
	image.resize(width, height);
	if (image.rawData() == nullptr || image.width() != unsigned(width) || image.height() != unsigned(height))
	{
		Error(decoderLog(), "Could not allocate the output image of %dx%d", width, height);
		return false;
	}
	return true;
}

// ------------------------------------------------------------- row kernels
//
// Each kernel writes `width` pixels of one output row. Pixel pairs share one
// chroma sample; an odd last pixel takes the first luma sample of its pair.

template <bool Uyvy>
void rowPackedScalar(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, const uint8_t* __restrict lut)
{
	const int pairs = width / 2;
	for (int k = 0; k < pairs; ++k)
	{
		const uint32_t g = load32(src + 4 * k);
		uint32_t uv, i0, i1;
		if constexpr (Uyvy)
		{
			// U, Y0, V, Y1
			uv = ((g & 0xFFu) << 8) | (g & 0xFF0000u);
			i0 = uv | ((g >> 8) & 0xFFu);
			i1 = uv | (g >> 24);
		}
		else
		{
			// Y0, U, Y1, V
			uv = (g & 0xFF00u) | ((g >> 8) & 0xFF0000u);
			i0 = uv | (g & 0xFFu);
			i1 = uv | ((g >> 16) & 0xFFu);
		}
		store32(dst, entry(lut, i0));
		store32(dst + 3, entry(lut, i1));
		dst += 6;
	}
	if (width & 1)
	{
		const uint32_t g = load32(src + 4 * pairs);
		const uint32_t index = Uyvy ? (((g & 0xFFu) << 8) | (g & 0xFF0000u) | ((g >> 8) & 0xFFu))
									: ((g & 0xFF00u) | ((g >> 8) & 0xFF0000u) | (g & 0xFFu));
		store32(dst, entry(lut, index));
	}
}

void rowPlanarScalar(const uint8_t* __restrict yRow, const uint8_t* __restrict uRow, const uint8_t* __restrict vRow,
	uint8_t* __restrict dst, int width, const uint8_t* __restrict lut)
{
	const int pairs = width / 2;
	for (int k = 0; k < pairs; ++k)
	{
		const uint32_t uv = (uint32_t(uRow[k]) << 8) | (uint32_t(vRow[k]) << 16);
		store32(dst, entry(lut, uv | yRow[2 * k]));
		store32(dst + 3, entry(lut, uv | yRow[2 * k + 1]));
		dst += 6;
	}
	if (width & 1)
		store32(dst, entry(lut, lutIndex(yRow[2 * pairs], uRow[pairs], vRow[pairs])));
}

void rowSemiPlanarScalar(const uint8_t* __restrict yRow, const uint8_t* __restrict uvRow, uint8_t* __restrict dst, int width,
	const uint8_t* __restrict lut)
{
	const int pairs = width / 2;
	for (int k = 0; k < pairs; ++k)
	{
		const uint32_t y = load16(yRow + 2 * k);
		const uint32_t uv = uint32_t(load16(uvRow + 2 * k)) << 8;
		store32(dst, entry(lut, uv | (y & 0xFFu)));
		store32(dst + 3, entry(lut, uv | (y >> 8)));
		dst += 6;
	}
	if (width & 1)
		store32(dst, entry(lut, lutIndex(yRow[2 * pairs], uvRow[2 * pairs], uvRow[2 * pairs + 1])));
}

// A BGRX row to RGB: `width` pixels taken `pixelStep` bytes apart. `ahead`,
// when given, is the next row to be read: its memory is asked for first.
void rowBgrxScalar(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, size_t pixelStep,
	const uint8_t* ahead = nullptr)
{
	if (ahead != nullptr)
	{
		const size_t rowBytes = size_t(width) * pixelStep;
		for (size_t offset = 0; offset < rowBytes; offset += 64)
			__builtin_prefetch(ahead + offset);
	}
	for (int k = 0; k < width; ++k, src += pixelStep, dst += 3)
	{
		dst[0] = src[2];
		dst[1] = src[1];
		dst[2] = src[0];
	}
}

// ---------------------------------------------------------- vector kernels
//
// The same row kernels for CPUs with AVX-512 (BW and VBMI): 16 pixels per
// step, their LUT entries fetched with one gather and packed to 48 bytes with
// one byte permutation; the BGRX row with SSSE3. Chosen once at run time; the
// scalar kernels finish each row. Results are identical to the scalar kernels.

using PackedRow = void (*)(const uint8_t*, uint8_t*, int, const uint8_t*);
using PlanarRow = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int, const uint8_t*);
using SemiPlanarRow = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int, const uint8_t*);
using BgrxRow = void (*)(const uint8_t*, uint8_t*, int, size_t, const uint8_t*);

struct RowKernels
{
	PackedRow yuyv = rowPackedScalar<false>;
	PackedRow uyvy = rowPackedScalar<true>;
	PlanarRow planar = rowPlanarScalar;
	SemiPlanarRow semiPlanar = rowSemiPlanarScalar;
	BgrxRow bgrx = rowBgrxScalar;
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#define ORV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Bytes 0-2 of each of 16 dwords, packed into the low 48 bytes.
ORV_AVX512 inline __m512i packTriples()
{
	return _mm512_set_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 62, 61, 60, 58, 57, 56, 54, 53, 52, 50, 49, 48, 46,
		45, 44, 42, 41, 40, 38, 37, 36, 34, 33, 32, 30, 29, 28, 26, 25, 24, 22, 21, 20, 18, 17, 16, 14, 13, 12, 10, 9, 8, 6,
		5, 4, 2, 1, 0);
}

// Looks up 16 LUT indices and stores the 16 pixels (48 bytes, nothing beyond).
ORV_AVX512 inline void lookUp16(__m512i index, uint8_t* dst, const uint8_t* lut, __m512i pack)
{
	const __m512i offset = _mm512_add_epi32(index, _mm512_add_epi32(index, index));
	const __m512i entries = _mm512_i32gather_epi32(offset, static_cast<const void*>(lut), 1);
	_mm512_mask_storeu_epi8(dst, 0x0000FFFFFFFFFFFFull, _mm512_permutexvar_epi8(pack, entries));
}

// Each of 8 dwords twice: the chroma of a pixel pair for both its pixels.
ORV_AVX512 inline __m512i pairUp(__m256i eight)
{
	return _mm512_permutexvar_epi32(_mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0), _mm512_castsi256_si512(eight));
}

template <bool Uyvy>
ORV_AVX512 void rowPackedAvx512(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, const uint8_t* __restrict lut)
{
	const __m512i pack = packTriples();
	const __m512i byteMask = _mm512_set1_epi32(0xFF);
	// Y0 sits in byte 0 (yuyv) or 1 (uyvy) of its group, Y1 in byte 2 or 3.
	const __m512i lumaShift = Uyvy ? _mm512_set_epi32(24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8)
								   : _mm512_set_epi32(16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16, 0);
	int x = 0;
	for (; x + 16 <= width; x += 16)
	{
		const __m512i groups = pairUp(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * x)));
		__m512i chroma;
		if constexpr (Uyvy)
			chroma = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(groups, byteMask), 8),
				_mm512_and_si512(groups, _mm512_set1_epi32(0xFF0000)));
		else
			chroma = _mm512_or_si512(_mm512_and_si512(groups, _mm512_set1_epi32(0xFF00)),
				_mm512_and_si512(_mm512_srli_epi32(groups, 8), _mm512_set1_epi32(0xFF0000)));
		const __m512i luma = _mm512_and_si512(_mm512_srlv_epi32(groups, lumaShift), byteMask);
		lookUp16(_mm512_or_si512(chroma, luma), dst + 3 * size_t(x), lut, pack);
	}
	if (x < width)
		rowPackedScalar<Uyvy>(src + 2 * size_t(x), dst + 3 * size_t(x), width - x, lut);
}

ORV_AVX512 void rowPlanarAvx512(const uint8_t* __restrict yRow, const uint8_t* __restrict uRow, const uint8_t* __restrict vRow,
	uint8_t* __restrict dst, int width, const uint8_t* __restrict lut)
{
	const __m512i pack = packTriples();
	int x = 0;
	for (; x + 16 <= width; x += 16)
	{
		const __m512i luma = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + x)));
		const __m512i u = pairUp(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uRow + x / 2))));
		const __m512i v = pairUp(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vRow + x / 2))));
		const __m512i index = _mm512_or_si512(luma, _mm512_or_si512(_mm512_slli_epi32(u, 8), _mm512_slli_epi32(v, 16)));
		lookUp16(index, dst + 3 * size_t(x), lut, pack);
	}
	if (x < width)
		rowPlanarScalar(yRow + x, uRow + x / 2, vRow + x / 2, dst + 3 * size_t(x), width - x, lut);
}

ORV_AVX512 void rowSemiPlanarAvx512(const uint8_t* __restrict yRow, const uint8_t* __restrict uvRow, uint8_t* __restrict dst,
	int width, const uint8_t* __restrict lut)
{
	const __m512i pack = packTriples();
	int x = 0;
	for (; x + 16 <= width; x += 16)
	{
		const __m512i luma = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + x)));
		// U, V byte pairs as dwords U | V << 16, each pair twice.
		const __m512i uv = pairUp(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uvRow + x))));
		const __m512i chroma = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(uv, _mm512_set1_epi32(0xFF)), 8),
			_mm512_and_si512(_mm512_slli_epi32(uv, 8), _mm512_set1_epi32(0xFF0000)));
		lookUp16(_mm512_or_si512(chroma, luma), dst + 3 * size_t(x), lut, pack);
	}
	if (x < width)
		rowSemiPlanarScalar(yRow + x, uvRow + x, dst + 3 * size_t(x), width - x, lut);
}

// The BGRX row with SSSE3: four pixels per step, reordered to RGB with one
// byte shuffle. Each step stores 16 bytes for 12, so the last pixels of the
// row are left to the scalar kernel. Rows read with a step (the desktop
// grabber's) have their four loads combined before the shuffle, and the next
// row's memory is asked for along the way, a line per step, rather than all
// at once: a burst of requests stalls the loads until it is served.
__attribute__((target("ssse3"))) void rowBgrxSsse3(
	const uint8_t* __restrict src, uint8_t* __restrict dst, int width, size_t pixelStep, const uint8_t* ahead)
{
	const __m128i toRgb = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
	int k = 0;
	if (pixelStep == 4)
	{
		for (; k + 6 <= width; k += 4)
		{
			const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * size_t(k)));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * size_t(k)), _mm_shuffle_epi8(pixels, toRgb));
		}
	}
	else
	{
		const size_t groupBytes = 4 * pixelStep;
		for (; k + 6 <= width; k += 4)
		{
			const uint8_t* p = src + size_t(k) * pixelStep;
			if (ahead != nullptr)
				for (size_t offset = 0; offset < groupBytes; offset += 64)
					__builtin_prefetch(ahead + size_t(k) * pixelStep + offset);
			const __m128i p0 = _mm_cvtsi32_si128(static_cast<int>(load32(p)));
			const __m128i p1 = _mm_cvtsi32_si128(static_cast<int>(load32(p + pixelStep)));
			const __m128i p2 = _mm_cvtsi32_si128(static_cast<int>(load32(p + 2 * pixelStep)));
			const __m128i p3 = _mm_cvtsi32_si128(static_cast<int>(load32(p + 3 * pixelStep)));
			const __m128i pixels = _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * size_t(k)), _mm_shuffle_epi8(pixels, toRgb));
		}
	}
	rowBgrxScalar(src + size_t(k) * pixelStep, dst + 3 * size_t(k), width - k, pixelStep);
}

RowKernels chooseKernels()
{
	RowKernels kernels;
	__builtin_cpu_init();
	if (__builtin_cpu_supports("ssse3"))
		kernels.bgrx = rowBgrxSsse3;
	if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
	{
		kernels.yuyv = rowPackedAvx512<false>;
		kernels.uyvy = rowPackedAvx512<true>;
		kernels.planar = rowPlanarAvx512;
		kernels.semiPlanar = rowSemiPlanarAvx512;
	}
	return kernels;
}

#else

RowKernels chooseKernels()
{
	return RowKernels();
}

#endif

const RowKernels& rowKernels()
{
	static const RowKernels kernels = chooseKernels();
	return kernels;
}

// 10-bit samples in the top bits of 16-bit words, reduced to 8 bits either
// through the tone curves or by taking the top byte.
template <bool Curves>
struct P010Reduce
{
	static inline uint32_t luma(uint16_t sample)
	{
		if constexpr (Curves)
			return g_p010Luminance[sample >> 6];
		else
			return sample >> 8;
	}
	static inline uint32_t chroma(uint16_t sample)
	{
		if constexpr (Curves)
			return g_p010Chroma[sample >> 6];
		else
			return sample >> 8;
	}
};

template <bool Curves>
void rowP010(const uint8_t* __restrict yRow, const uint8_t* __restrict uvRow, uint8_t* __restrict dst, int width,
	const uint8_t* __restrict lut)
{
	using R = P010Reduce<Curves>;
	const int pairs = width / 2;
	for (int k = 0; k < pairs; ++k)
	{
		const uint32_t uv = (R::chroma(load16(uvRow + 4 * k)) << 8) | (R::chroma(load16(uvRow + 4 * k + 2)) << 16);
		store32(dst, entry(lut, uv | R::luma(load16(yRow + 4 * k))));
		store32(dst + 3, entry(lut, uv | R::luma(load16(yRow + 4 * k + 2))));
		dst += 6;
	}
	if (width & 1)
	{
		store32(dst, entry(lut, lutIndex(R::luma(load16(yRow + 4 * pairs)), R::chroma(load16(uvRow + 4 * pairs)),
			R::chroma(load16(uvRow + 4 * pairs + 2)))));
	}
}

// B, G, R (and X) source pixels, `step` bytes apart.
template <int Step, bool WithLut>
void rowBgr(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, const uint8_t* __restrict lut)
{
	for (int k = 0; k < width; ++k)
	{
		const uint8_t* s = src + static_cast<size_t>(k) * Step;
		if constexpr (WithLut)
		{
			store32(dst, entry(lut, lutIndex(s[2], s[1], s[0])));
		}
		else
		{
			dst[0] = s[2];
			dst[1] = s[1];
			dst[2] = s[0];
		}
		dst += 3;
	}
}

template <int Step>
void rowBgrAny(const uint8_t* src, uint8_t* dst, int width, const uint8_t* lut)
{
	if (lut != nullptr)
		rowBgr<Step, true>(src, dst, width, lut);
	else
		rowBgr<Step, false>(src, dst, width, nullptr);
}

// ----------------------------------------------------- quarter-frame kernels
//
// One output pixel per 2 × 2 block: the block's top-left luma sample and the
// chroma sample covering it. The measuring variants also keep the largest Y,
// U and V they meet.

struct Maxima
{
	uint32_t y = 0;
	uint32_t u = 0;
	uint32_t v = 0;
};

template <bool Uyvy, bool Measure>
void quarterPacked(const uint8_t* __restrict src, uint8_t* __restrict dst, int outWidth, const uint8_t* __restrict lut,
	Maxima& maxima)
{
	uint32_t my = maxima.y, mu = maxima.u, mv = maxima.v;
	for (int j = 0; j < outWidth; ++j)
	{
		const uint32_t g = load32(src + 4 * j);
		const uint32_t y = Uyvy ? ((g >> 8) & 0xFFu) : (g & 0xFFu);
		const uint32_t u = Uyvy ? (g & 0xFFu) : ((g >> 8) & 0xFFu);
		const uint32_t v = Uyvy ? ((g >> 16) & 0xFFu) : (g >> 24);
		store32(dst, entry(lut, lutIndex(y, u, v)));
		dst += 3;
		if constexpr (Measure)
		{
			my = std::max(my, y);
			mu = std::max(mu, u);
			mv = std::max(mv, v);
		}
	}
	maxima = { my, mu, mv };
}

void quarterPlanar(const uint8_t* __restrict yRow, const uint8_t* __restrict uRow, const uint8_t* __restrict vRow,
	uint8_t* __restrict dst, int outWidth, const uint8_t* __restrict lut)
{
	for (int j = 0; j < outWidth; ++j)
	{
		store32(dst, entry(lut, lutIndex(yRow[2 * j], uRow[j], vRow[j])));
		dst += 3;
	}
}

template <bool Measure>
void quarterSemiPlanar(const uint8_t* __restrict yRow, const uint8_t* __restrict uvRow, uint8_t* __restrict dst,
	int outWidth, const uint8_t* __restrict lut, Maxima& maxima)
{
	uint32_t my = maxima.y, mu = maxima.u, mv = maxima.v;
	for (int j = 0; j < outWidth; ++j)
	{
		const uint32_t y = yRow[2 * j];
		const uint32_t u = uvRow[2 * j];
		const uint32_t v = uvRow[2 * j + 1];
		store32(dst, entry(lut, lutIndex(y, u, v)));
		dst += 3;
		if constexpr (Measure)
		{
			my = std::max(my, y);
			mu = std::max(mu, u);
			mv = std::max(mv, v);
		}
	}
	maxima = { my, mu, mv };
}

template <bool Curves, bool Measure>
void quarterP010(const uint8_t* __restrict yRow, const uint8_t* __restrict uvRow, uint8_t* __restrict dst,
	int outWidth, const uint8_t* __restrict lut, Maxima& maxima)
{
	using R = P010Reduce<Curves>;
	uint32_t my = maxima.y, mu = maxima.u, mv = maxima.v;
	for (int j = 0; j < outWidth; ++j)
	{
		const uint16_t y = load16(yRow + 4 * j);
		const uint16_t u = load16(uvRow + 4 * j);
		const uint16_t v = load16(uvRow + 4 * j + 2);
		store32(dst, entry(lut, lutIndex(R::luma(y), R::chroma(u), R::chroma(v))));
		dst += 3;
		if constexpr (Measure)
		{
			// Measured on the plain top byte, before any tone curve.
			my = std::max(my, uint32_t(y >> 8));
			mu = std::max(mu, uint32_t(u >> 8));
			mv = std::max(mv, uint32_t(v >> 8));
		}
	}
	maxima = { my, mu, mv };
}

// -------------------------------------------------------- frame loops

// Output row r from source row `top` + r, through a row function; with
// `rowsReady`, once the copy that fills the source holds that row.
template <typename RowFn>
void forRows(uint8_t* out, int outWidth, int outHeight, int top, const std::atomic<int>* rowsReady, RowFn&& row)
{
	const size_t outStride = static_cast<size_t>(outWidth) * 3;
	int ready = rowsReady != nullptr ? 0 : FrameDecoder::ALL_ROWS;
	for (int r = 0; r < outHeight; ++r)
	{
		if (top + r >= ready)
		{
			FrameDecoder::awaitRow(*rowsReady, top + r);
			ready = rowsReady->load(std::memory_order_acquire);
		}
		row(static_cast<size_t>(top + r), out + static_cast<size_t>(r) * outStride);
	}
}

// Rows the frame copy publishes at once: enough to make the count's updates
// rare, few enough that the decode starts early.
constexpr int COPY_BAND_ROWS = 16;

} // namespace

// --------------------------------------------------------------- FrameDecoder

size_t FrameDecoder::frameSize(VideoPixelFormat pixelFormat, int width, int height, int lineLength)
{
	const Layout layout = layoutOf(pixelFormat, width, height, lineLength);
	if (!layout.valid)
		return 0;
	if (layout.chromaEnd == 0)
		return static_cast<size_t>(layout.lumaEnd);
	return static_cast<size_t>(std::max(layout.lumaEnd, layout.chromaOffset + layout.chromaEnd));
}

void FrameDecoder::processImage(int cropLeft, int cropRight, int cropTop, int cropBottom, const uint8_t* source,
	const uint8_t* secondPlane, int width, int height, int lineLength, VideoPixelFormat pixelFormat,
	const uint8_t* lutBuffer, Image<ColorRgb>& outputImage, bool toneMapping, size_t sourceSize, size_t secondPlaneSize,
	const std::atomic<int>* rowsReady)
{
	if (!validFormat(pixelFormat))
	{
		Error(decoderLog(), "Invalid pixel format given");
		return;
	}
	if (needsLut(pixelFormat) && lutBuffer == nullptr)
	{
		Error(decoderLog(), "Missing LUT table for YUV colorspace");
		return;
	}

	// Pixel pairs share their chroma, so horizontal crops stay even.
	cropLeft &= ~1;
	cropRight &= ~1;

	if (!checkFrame(pixelFormat, width, height, lineLength, source, secondPlane, sourceSize, secondPlaneSize)
		|| !checkCrop(cropLeft, cropRight, cropTop, cropBottom, width, height))
		return;

	const int outWidth = width - cropLeft - cropRight;
	const int outHeight = height - cropTop - cropBottom;
	if (!prepareImage(outputImage, outWidth, outHeight))
		return;
	outputImage.setOriginFormat(pixelFormat);

	// A frame still being copied: row by row where the copy goes in decode
	// order, otherwise once it is all there.
	const std::atomic<int>* gate = rowsReady;
	if (gate != nullptr && (!decodesWhileCopied(pixelFormat) || secondPlane != nullptr))
	{
		awaitRow(*gate, ALL_ROWS - 1);
		gate = nullptr;
	}

	uint8_t* out = outputImage.rawData();
	const size_t stride = static_cast<size_t>(lineLength);
	const size_t lumaPlane = static_cast<size_t>(height) * stride;
	const uint8_t* lut = lutBuffer;
	const RowKernels& kernels = rowKernels();

	switch (pixelFormat)
	{
		case yuyv:
			forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
				kernels.yuyv(source + y * stride + size_t(cropLeft) * 2, dst, outWidth, lut);
			});
			break;

		case uyvy:
			forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
				kernels.uyvy(source + y * stride + size_t(cropLeft) * 2, dst, outWidth, lut);
			});
			break;

		case i420:
		{
			const uint8_t* uPlane = source + lumaPlane;
			const uint8_t* vPlane = source + (lumaPlane * 5) / 4;
			forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
				const size_t chroma = ((y / 2) * stride + size_t(cropLeft)) / 2;
				kernels.planar(source + y * stride + size_t(cropLeft), uPlane + chroma, vPlane + chroma, dst, outWidth, lut);
			});
			break;
		}

		case mjpeg:
		{
			const uint8_t* uPlane = source + lumaPlane;
			const uint8_t* vPlane = source + (lumaPlane * 3) / 2;
			forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
				const size_t chroma = (y * stride + size_t(cropLeft)) / 2;
				kernels.planar(source + y * stride + size_t(cropLeft), uPlane + chroma, vPlane + chroma, dst, outWidth, lut);
			});
			break;
		}

		case nv12:
		{
			const uint8_t* uvPlane = (secondPlane != nullptr) ? secondPlane : source + lumaPlane;
			forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
				kernels.semiPlanar(source + y * stride + size_t(cropLeft), uvPlane + (y / 2) * stride + size_t(cropLeft), dst,
					outWidth, lut);
			});
			break;
		}

		case p010:
		{
			const uint8_t* uvPlane = (secondPlane != nullptr) ? secondPlane : source + lumaPlane;
			const size_t left = size_t(cropLeft) * 2;
			if (toneMapping)
			{
				ensureP010Tables();
				forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
					rowP010<true>(source + y * stride + left, uvPlane + (y / 2) * stride + left, dst, outWidth, lut);
				});
			}
			else
			{
				forRows(out, outWidth, outHeight, cropTop, gate, [&](size_t y, uint8_t* dst) {
					rowP010<false>(source + y * stride + left, uvPlane + (y / 2) * stride + left, dst, outWidth, lut);
				});
			}
			break;
		}

		case rgb24:
		case xrgb:
		{
			// Rows are stored bottom-up: output row R comes from source row
			// cropBottom + (outHeight − 1 − R). Rows are still written top first.
			const bool packed = pixelFormat == rgb24;
			const size_t left = size_t(cropLeft) * (packed ? 3 : 4);
			const size_t outStride = size_t(outWidth) * 3;
			for (int r = 0; r < outHeight; ++r)
			{
				const uint8_t* src = source + size_t(cropBottom + outHeight - 1 - r) * stride + left;
				uint8_t* dst = out + size_t(r) * outStride;
				if (packed)
					rowBgrAny<3>(src, dst, outWidth, lutBuffer);
				else
					rowBgrAny<4>(src, dst, outWidth, lutBuffer);
			}
			break;
		}

		default:
			break;
	}
}

bool FrameDecoder::decodesWhileCopied(VideoPixelFormat pixelFormat)
{
	return pixelFormat == yuyv || pixelFormat == uyvy || pixelFormat == nv12 || pixelFormat == p010;
}

void FrameDecoder::copyForDecoding(uint8_t* target, const uint8_t* source, size_t size, VideoPixelFormat pixelFormat,
	int height, int lineLength, std::atomic<int>& rowsReady)
{
	auto copy = [&](size_t begin, size_t end) {
		end = std::min(end, size);
		if (begin < end)
			std::memcpy(target + begin, source + begin, end - begin);
	};

	const size_t stride = static_cast<size_t>(std::max(0, lineLength));
	const size_t lumaPlane = static_cast<size_t>(std::max(0, height)) * stride;
	if (decodesWhileCopied(pixelFormat) && stride > 0 && height > 0)
	{
		// Band [r0, r1) of luma (or packed) rows, and for nv12 and p010 the
		// chroma rows r0 / 2 up to (r1 + 1) / 2 that those rows read. Bands
		// start at even rows, so the chroma ranges follow on from each other.
		const bool semiPlanar = pixelFormat == nv12 || pixelFormat == p010;
		for (int r0 = 0; r0 < height; r0 += COPY_BAND_ROWS)
		{
			const int r1 = std::min(height, r0 + COPY_BAND_ROWS);
			copy(size_t(r0) * stride, size_t(r1) * stride);
			if (semiPlanar)
				copy(lumaPlane + size_t(r0 / 2) * stride, lumaPlane + size_t((r1 + 1) / 2) * stride);
			rowsReady.store(r1, std::memory_order_release);
			rowsReady.notify_all();
		}
		// Whatever follows the rows (no decode reads it).
		copy(lumaPlane + (semiPlanar ? size_t((height + 1) / 2) * stride : 0), size);
	}
	else
	{
		copy(0, size);
	}
	rowsReady.store(ALL_ROWS, std::memory_order_release);
	rowsReady.notify_all();
}

void FrameDecoder::awaitRow(const std::atomic<int>& rowsReady, int row)
{
	// The copy runs ahead of a decode, so this seldom waits. When it does (the
	// copying thread lost its core), it sleeps rather than spin on a core the
	// copy may need.
	for (int seen = rowsReady.load(std::memory_order_acquire); seen <= row; seen = rowsReady.load(std::memory_order_acquire))
		rowsReady.wait(seen, std::memory_order_acquire);
}

void FrameDecoder::processQImage(const uint8_t* source, const uint8_t* secondPlane, int width, int height,
	int lineLength, VideoPixelFormat pixelFormat, const uint8_t* lutBuffer, Image<ColorRgb>& outputImage,
	bool toneMapping, AutomaticToneMapping* automaticToneMapping, size_t sourceSize, size_t secondPlaneSize)
{
	if (!validFormat(pixelFormat) || pixelFormat == mjpeg)
	{
		Error(decoderLog(), "Invalid pixel format given");
		return;
	}
	if (needsLut(pixelFormat) && lutBuffer == nullptr)
	{
		Error(decoderLog(), "Missing LUT table for YUV colorspace");
		return;
	}
	if (!checkFrame(pixelFormat, width, height, lineLength, source, secondPlane, sourceSize, secondPlaneSize))
		return;

	const int outWidth = width >> 1;
	const int outHeight = height >> 1;
	if (!prepareImage(outputImage, outWidth, outHeight))
		return;

	uint8_t* out = outputImage.rawData();
	const size_t stride = static_cast<size_t>(lineLength);
	const size_t lumaPlane = static_cast<size_t>(height) * stride;
	const size_t outStride = size_t(outWidth) * 3;
	const uint8_t* lut = lutBuffer;

	const bool measured = automaticToneMapping != nullptr && (pixelFormat == yuyv || pixelFormat == nv12 || pixelFormat == p010);
	Maxima maxima;

	// Output row i from source row 2i (and chroma row i of the 4:2:0 formats).
	auto rows = [&](auto&& row) {
		for (int i = 0; i < outHeight; ++i)
			row(size_t(i), out + size_t(i) * outStride);
	};

	switch (pixelFormat)
	{
		case yuyv:
			if (measured)
				rows([&](size_t i, uint8_t* dst) { quarterPacked<false, true>(source + 2 * i * stride, dst, outWidth, lut, maxima); });
			else
				rows([&](size_t i, uint8_t* dst) { quarterPacked<false, false>(source + 2 * i * stride, dst, outWidth, lut, maxima); });
			break;

		case uyvy:
			rows([&](size_t i, uint8_t* dst) { quarterPacked<true, false>(source + 2 * i * stride, dst, outWidth, lut, maxima); });
			break;

		case i420:
		{
			const uint8_t* uPlane = source + lumaPlane;
			const uint8_t* vPlane = source + (lumaPlane * 5) / 4;
			rows([&](size_t i, uint8_t* dst) {
				const size_t chroma = (i * 2 * stride) / 4;
				quarterPlanar(source + 2 * i * stride, uPlane + chroma, vPlane + chroma, dst, outWidth, lut);
			});
			break;
		}

		case nv12:
		{
			const uint8_t* uvPlane = (secondPlane != nullptr) ? secondPlane : source + lumaPlane;
			if (measured)
				rows([&](size_t i, uint8_t* dst) { quarterSemiPlanar<true>(source + 2 * i * stride, uvPlane + i * stride, dst, outWidth, lut, maxima); });
			else
				rows([&](size_t i, uint8_t* dst) { quarterSemiPlanar<false>(source + 2 * i * stride, uvPlane + i * stride, dst, outWidth, lut, maxima); });
			break;
		}

		case p010:
		{
			const uint8_t* uvPlane = (secondPlane != nullptr) ? secondPlane : source + lumaPlane;
			if (toneMapping)
				ensureP010Tables();
			auto run = [&](auto curves, auto measure) {
				rows([&](size_t i, uint8_t* dst) {
					quarterP010<decltype(curves)::value, decltype(measure)::value>(source + 2 * i * stride, uvPlane + i * stride,
						dst, outWidth, lut, maxima);
				});
			};
			if (toneMapping)
				measured ? run(std::true_type{}, std::true_type{}) : run(std::true_type{}, std::false_type{});
			else
				measured ? run(std::false_type{}, std::true_type{}) : run(std::false_type{}, std::false_type{});
			break;
		}

		case rgb24:
		case xrgb:
		{
			// Bottom-up rows: output row R from source row 2 × (outHeight − 1 − R), every second pixel.
			const bool packed = pixelFormat == rgb24;
			for (int r = 0; r < outHeight; ++r)
			{
				const uint8_t* src = source + size_t(2 * (outHeight - 1 - r)) * stride;
				uint8_t* dst = out + size_t(r) * outStride;
				if (packed)
					rowBgrAny<6>(src, dst, outWidth, lutBuffer);
				else
					rowBgrAny<8>(src, dst, outWidth, lutBuffer);
			}
			break;
		}

		default:
			break;
	}

	if (measured)
		automaticToneMapping->finilize(uint8_t(maxima.y), uint8_t(maxima.u), uint8_t(maxima.v));
}

void FrameDecoder::applyLUT(uint8_t* rgb, unsigned width, unsigned height, const uint8_t* lutBuffer, int mode)
{
	if (rgb == nullptr || lutBuffer == nullptr || mode == 0 || width == 0 || height == 0)
		return;

	// In place, so each pixel is written with exactly its 3 bytes.
	auto mapRun = [lutBuffer](uint8_t* __restrict p, size_t count) {
		for (size_t k = 0; k < count; ++k, p += 3)
		{
			const uint8_t* e = lutBuffer + size_t(lutIndex(p[0], p[1], p[2])) * 3;
			p[0] = e[0];
			p[1] = e[1];
			p[2] = e[2];
		}
	};

	const size_t rowBytes = size_t(width) * 3;
	if (mode != 2)
	{
		mapRun(rgb, size_t(width) * height);
		return;
	}

	const unsigned w10 = static_cast<unsigned>(uint64_t(width) * 10 / 100);
	const unsigned h25 = static_cast<unsigned>(uint64_t(height) * 25 / 100);
	for (unsigned y = 0; y < height; ++y)
	{
		uint8_t* row = rgb + size_t(y) * rowBytes;
		if (y >= h25 && y <= height - h25)
		{
			mapRun(row, w10);
			mapRun(row + size_t(width - w10) * 3, w10);
		}
		else
		{
			mapRun(row, width);
		}
	}
}

void FrameDecoder::processBgraImage(Image<ColorRgb>& outputImage, int targetWidth, int targetHeight, int startX,
	int startY, const uint8_t* source, int sourceWidth, int sourceHeight, int step, const uint8_t* lutBuffer,
	int lineLength)
{
	if (lineLength == 0)
		lineLength = sourceWidth * 4;

	// Every column read must lie inside the source row; rows are clamped below.
	const int64_t lastColumn = int64_t(startX) + (int64_t(targetWidth) - 1) * step;
	if (source == nullptr || sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0 || step < 1
		|| startX < 0 || startY < 0 || lineLength < int64_t(sourceWidth) * 4 || lastColumn >= sourceWidth)
	{
		Error(decoderLog(), "Invalid BGRA frame: %dx%d from %dx%d at (%d, %d), step %d, line length %d", targetWidth,
			targetHeight, sourceWidth, sourceHeight, startX, startY, step, lineLength);
		return;
	}
	if (!prepareImage(outputImage, targetWidth, targetHeight))
		return;

	uint8_t* out = outputImage.rawData();
	const size_t outStride = size_t(targetWidth) * 3;
	const size_t pixelStep = size_t(step) * 4;

	// The rows read lie `step` rows apart, each on pages of its own: the
	// memory of the next one is asked for while this one is converted.
	const size_t rowBytes = size_t(lastColumn - startX + 1) * 4;
	const BgrxRow bgrx = rowKernels().bgrx;
	for (int r = 0; r < targetHeight; ++r)
	{
		const int64_t sourceRow = std::min<int64_t>(int64_t(startY) + int64_t(r) * step, sourceHeight - 1);
		const uint8_t* __restrict src = source + size_t(sourceRow) * size_t(lineLength) + size_t(startX) * 4;
		uint8_t* __restrict dst = out + size_t(r) * outStride;
		const uint8_t* next = nullptr;
		if (step > 1 && r + 1 < targetHeight)
		{
			const int64_t nextRow = std::min<int64_t>(sourceRow + step, sourceHeight - 1);
			next = source + size_t(nextRow) * size_t(lineLength) + size_t(startX) * 4;
		}
		if (lutBuffer != nullptr)
		{
			if (next != nullptr)
				for (size_t offset = 0; offset < rowBytes; offset += 64)
					__builtin_prefetch(next + offset);
			for (int k = 0; k < targetWidth; ++k, src += pixelStep, dst += 3)
				store32(dst, entry(lutBuffer, lutIndex(src[2], src[1], src[0])));
		}
		else
		{
			bgrx(src, dst, targetWidth, pixelStep, next);
		}
	}
}

void FrameDecoder::initP010Tables()
{
	std::lock_guard<std::mutex> lock(g_p010Mutex);
	if (g_p010Built.load())
		return;

	constexpr double halfPi = std::numbers::pi / 2.0;
	for (int i = 0; i < 1024; ++i)
	{
		const double x = std::min(i, 1023) / 1023.0;
		double y;
		if (x <= 0.7)
			y = 1.3 * x;
		else if (x <= 1.0)
			y = 0.91 + 0.09 * std::sin((x - 0.7) / 0.3 * halfPi);
		else
			y = 1.0;
		g_p010Luminance[size_t(i)] = static_cast<uint8_t>(std::clamp<long>(std::lround(y * 255.0), 0, 255));

		const double d = std::min(std::abs(i - 512), 448) / 448.0;
		double c;
		if (d <= 0.5)
			c = 1.5 * d;
		else if (d <= 1.0)
			c = 0.75 + 0.25 * std::sin((d - 0.5) * 2.0 * halfPi);
		else
			c = 1.0;
		const double signedValue = (i >= 512) ? c : -c;
		g_p010Chroma[size_t(i)] = static_cast<uint8_t>(std::clamp<long>(std::lround(signedValue * 128.0) + 128, 0, 255));
	}
	g_p010Built.store(true, std::memory_order_seq_cst);
}

double FrameDecoder::inverseP010LuminanceCurve(double x)
{
	constexpr double halfPi = std::numbers::pi / 2.0;
	if (x < 0.0)
		return 0.0;
	if (x <= 0.91)
		return x / 1.3;
	if (x <= 1.0)
		return 0.7 + std::asin((x - 0.91) / 0.09) * 0.3 / halfPi;
	return 1.0;
}

double FrameDecoder::inverseP010ChromaCurve(double x)
{
	constexpr double halfPi = std::numbers::pi / 2.0;
	if (x < 0.0)
		return 0.0;
	if (x <= 0.75)
		return x / 1.5;
	if (x <= 1.0)
		return 0.5 + std::asin((x - 0.75) * 4.0) * 0.5 / halfPi;
	return 1.0;
}

// ----------------------------------------------------------- JpegFrameDecoder

JpegFrameDecoder::JpegFrameDecoder() = default;

JpegFrameDecoder::~JpegFrameDecoder()
{
	if (_handle != nullptr)
		tjDestroy(static_cast<tjhandle>(_handle));
}

QString JpegFrameDecoder::decode(const uint8_t* data, size_t size, int cropLeft, int cropRight, int cropTop,
	int cropBottom, bool quarterFrame, bool toneMapping, const uint8_t* lutBuffer, Image<ColorRgb>& outputImage)
{
	if (data == nullptr || size == 0)
		return QStringLiteral("Empty JPEG frame");

	if (_handle == nullptr)
	{
		_handle = tjInitDecompress();
		if (_handle == nullptr)
			return QString::fromUtf8(tjGetErrorStr2(nullptr));
	}
	tjhandle handle = static_cast<tjhandle>(_handle);
	const unsigned long jpegSize = static_cast<unsigned long>(size);
	constexpr int flags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;

	int width = 0;
	int height = 0;
	int subsampling = -1;
	if (tjDecompressHeader2(handle, const_cast<uint8_t*>(data), jpegSize, &width, &height, &subsampling) != 0
		&& tjGetErrorCode(handle) == TJERR_FATAL)
		return QString::fromUtf8(tjGetErrorStr2(handle));

	if (width <= 0 || height <= 0 || width > MAX_DIMENSION || height > MAX_DIMENSION)
		return QStringLiteral("Invalid JPEG frame size: %1x%2").arg(width).arg(height);

	if (toneMapping && subsampling != TJSAMP_422 && subsampling != TJSAMP_420)
		return QStringLiteral("%1: %2").arg(QStringLiteral("UNSUPPORTED YUV DECODER")).arg(subsampling);

	if (toneMapping && lutBuffer == nullptr)
		return QStringLiteral("Missing LUT table for YUV colorspace");

	if (quarterFrame)
	{
		// The library's 1/2 scale gives exactly these sizes.
		width = (width + 1) / 2;
		height = (height + 1) / 2;
	}

	cropLeft &= ~1;
	cropRight &= ~1;
	if (!checkCrop(cropLeft, cropRight, cropTop, cropBottom, width, height))
		return QStringLiteral("Invalid crop values for a %1x%2 JPEG frame").arg(width).arg(height);

	const int outWidth = width - cropLeft - cropRight;
	const int outHeight = height - cropTop - cropBottom;

	if (toneMapping)
	{
		// YUV planes straight from the library, every pixel through the LUT.
		const int yStride = tjPlaneWidth(0, width, subsampling);
		const int yRows = tjPlaneHeight(0, height, subsampling);
		const int cStride = tjPlaneWidth(1, width, subsampling);
		const int cRows = tjPlaneHeight(1, height, subsampling);
		if (yStride <= 0 || yRows <= 0 || cStride <= 0 || cRows <= 0)
			return QString::fromUtf8(tjGetErrorStr2(handle));

		const size_t lumaBytes = size_t(yStride) * size_t(yRows);
		const size_t chromaBytes = size_t(cStride) * size_t(cRows);
		if (_scratch.size() < lumaBytes + 2 * chromaBytes)
			_scratch.resize(lumaBytes + 2 * chromaBytes);

		unsigned char* planes[3] = { _scratch.data(), _scratch.data() + lumaBytes, _scratch.data() + lumaBytes + chromaBytes };
		int strides[3] = { yStride, cStride, cStride };
		// The library's fast integer DCT gives broken chroma planes when it
		// decodes YUV at half scale (4:2:0 chroma comes out flat 0 / 255), so
		// scaled YUV decoding uses the accurate DCT.
		const int yuvFlags = quarterFrame ? TJFLAG_FASTUPSAMPLE : flags;
		if (tjDecompressToYUVPlanes(handle, data, jpegSize, planes, width, strides, height, yuvFlags) != 0
			&& tjGetErrorCode(handle) == TJERR_FATAL)
			return QString::fromUtf8(tjGetErrorStr2(handle));

		if (!prepareImage(outputImage, outWidth, outHeight))
			return QStringLiteral("Could not allocate the output image");
		outputImage.setOriginFormat(subsampling == TJSAMP_422 ? mjpeg : i420);

		const int chromaShift = (subsampling == TJSAMP_420) ? 1 : 0;
		const RowKernels& kernels = rowKernels();
		const size_t left = size_t(cropLeft);
		forRows(outputImage.rawData(), outWidth, outHeight, cropTop, nullptr, [&](size_t y, uint8_t* dst) {
			const size_t chromaRow = (y >> chromaShift) * size_t(cStride) + left / 2;
			kernels.planar(planes[0] + y * size_t(yStride) + left, planes[1] + chromaRow, planes[2] + chromaRow, dst, outWidth,
				lutBuffer);
		});
		return QString();
	}

	if (outWidth == width && outHeight == height)
	{
		// No crop: the library converts to RGB straight into the image.
		if (!prepareImage(outputImage, width, height))
			return QStringLiteral("Could not allocate the output image");
		if (tjDecompress2(handle, data, jpegSize, outputImage.rawData(), width, 0, height, TJPF_RGB, flags) != 0
			&& tjGetErrorCode(handle) == TJERR_FATAL)
			return QString::fromUtf8(tjGetErrorStr2(handle));
		return QString();
	}

	// Crop: the whole frame as RGB into the scratch buffer, then the window.
	const size_t frameBytes = size_t(width) * size_t(height) * 3;
	if (_scratch.size() < frameBytes)
		_scratch.resize(frameBytes);
	if (tjDecompress2(handle, data, jpegSize, _scratch.data(), width, 0, height, TJPF_RGB, flags) != 0
		&& tjGetErrorCode(handle) == TJERR_FATAL)
		return QString::fromUtf8(tjGetErrorStr2(handle));

	if (!prepareImage(outputImage, outWidth, outHeight))
		return QStringLiteral("Could not allocate the output image");
	outputImage.setOriginFormat(rgb24);
	const size_t sourceStride = size_t(width) * 3;
	const size_t outStride = size_t(outWidth) * 3;
	for (int r = 0; r < outHeight; ++r)
	{
		std::memcpy(outputImage.rawData() + size_t(r) * outStride,
			_scratch.data() + size_t(cropTop + r) * sourceStride + size_t(cropLeft) * 3, outStride);
	}
	return QString();
}
