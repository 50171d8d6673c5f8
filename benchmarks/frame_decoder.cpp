// Decoding captured frames through the LUT, single-threaded, on a
// natural-looking picture (gradients, shapes and a little noise).
//
// Per format at 1920x1080 and 3840x2160, full and quarter frame, each beside
// its memory baseline: a memcpy of the source frame (what the capture worker
// does anyway) plus a write of the output frame. MJPEG at 1080p through the
// RGB path and the YUV + LUT path, beside a bare tjDecompress2 of the same
// frame at the same scale. libswscale's plain conversion of the same YUYV and
// NV12 frames to RGB24 (no LUT at all) as what users would otherwise use.
// Loading one table from the LUT file, plain and Zstandard-compressed (both
// read from the page cache), into a loader's existing buffer and into a
// fresh loader.

#include "BenchMain.h"
#include "NaturalFrames.h"

#include <benchmark/benchmark.h>

#include <utils/FrameDecoder.h>
#include <utils/Image.h>
#include <utils/LutLoader.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <turbojpeg.h>
#include <zstd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace benchframes;

struct Frames
{
	int width = 0, height = 0;
	std::vector<Rgb> picture;
	std::map<int, Frame> byFormat;
	std::vector<uint8_t> jpeg;
};

const Frames& framesFor(int width)
{
	static std::map<int, Frames> cache;
	Frames& f = cache[width];
	if (f.width == 0)
	{
		f.width = width;
		f.height = width * 9 / 16;
		f.picture = naturalPicture(f.width, f.height);
		for (int format = yuyv; format <= p010; ++format)
			f.byFormat[format] = packFrame(VideoPixelFormat(format), f.picture, f.width, f.height);

		// A 4:2:2 JPEG as capture devices send it.
		f.jpeg = jpegOf(f.picture, f.width, f.height, TJSAMP_422);
	}
	return f;
}

const char* formatName(int format)
{
	static const char* const names[] = { "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg_planar422", "p010" };
	return names[format];
}

// ------------------------------------------------------------ the benchmarks

void setCounters(benchmark::State& state, size_t sourceBytes, size_t pixels)
{
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sourceBytes));
	state.counters["Mpix"] = benchmark::Counter(double(state.iterations()) * double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void decodeFrame(benchmark::State& state, int format, int width, bool quarter)
{
	const Frames& frames = framesFor(width);
	const Frame& frame = frames.byFormat.at(format);
	const uint8_t* lut = smoothLut();
	const VideoPixelFormat pixelFormat = VideoPixelFormat(format);
	// P010 runs with its tone curves, the HDR case it exists for.
	const bool toneMapping = format == p010;
	Image<ColorRgb> image;
	for (auto _ : state)
	{
		if (quarter)
			FrameDecoder::processQImage(frame.bytes.data(), nullptr, frames.width, frames.height, frame.lineLength, pixelFormat,
				lut, image, toneMapping, nullptr);
		else
			FrameDecoder::processImage(0, 0, 0, 0, frame.bytes.data(), nullptr, frames.width, frames.height, frame.lineLength,
				pixelFormat, lut, image, toneMapping);
		benchmark::DoNotOptimize(image.rawData());
		benchmark::ClobberMemory();
	}
	if (image.width() != unsigned(quarter ? frames.width / 2 : frames.width))
		state.SkipWithError("decoding failed");
	setCounters(state, frame.bytes.size(), size_t(image.width()) * image.height());
}

// memcpy of the source frame plus a write of the output frame.
void memoryBaseline(benchmark::State& state, int format, int width, bool quarter)
{
	const Frames& frames = framesFor(width);
	const Frame& frame = frames.byFormat.at(format);
	std::vector<uint8_t> copy(frame.bytes.size());
	const int outWidth = quarter ? frames.width / 2 : frames.width;
	const int outHeight = quarter ? frames.height / 2 : frames.height;
	Image<ColorRgb> image(outWidth, outHeight);
	for (auto _ : state)
	{
		std::memcpy(copy.data(), frame.bytes.data(), frame.bytes.size());
		std::memset(image.rawData(), 0x40, image.size());
		benchmark::DoNotOptimize(copy.data());
		benchmark::DoNotOptimize(image.rawData());
		benchmark::ClobberMemory();
	}
	setCounters(state, frame.bytes.size(), size_t(outWidth) * outHeight);
}

void swscaleToRgb(benchmark::State& state, int format, int width)
{
	const Frames& frames = framesFor(width);
	const Frame& frame = frames.byFormat.at(format);
	const AVPixelFormat source = format == yuyv ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_NV12;
	SwsContext* context = sws_getContext(frames.width, frames.height, source, frames.width, frames.height, AV_PIX_FMT_RGB24,
		int(state.range(0)), nullptr, nullptr, nullptr);
	if (context == nullptr)
	{
		state.SkipWithError("sws_getContext failed");
		return;
	}
	Image<ColorRgb> image(frames.width, frames.height);
	const uint8_t* planes[4] = { frame.bytes.data(), nullptr, nullptr, nullptr };
	int strides[4] = { frame.lineLength, 0, 0, 0 };
	if (format == nv12)
	{
		planes[1] = frame.bytes.data() + size_t(frames.height) * frame.lineLength;
		strides[1] = frame.lineLength;
	}
	uint8_t* out[4] = { image.rawData(), nullptr, nullptr, nullptr };
	int outStrides[4] = { frames.width * 3, 0, 0, 0 };
	for (auto _ : state)
	{
		sws_scale(context, planes, strides, 0, frames.height, out, outStrides);
		benchmark::DoNotOptimize(image.rawData());
		benchmark::ClobberMemory();
	}
	sws_freeContext(context);
	setCounters(state, frame.bytes.size(), size_t(frames.width) * frames.height);
}

// ------------------------------------------------------------------ MJPEG

void mjpegBare(benchmark::State& state, bool quarter)
{
	const Frames& frames = framesFor(1920);
	const int width = quarter ? (frames.width + 1) / 2 : frames.width;
	const int height = quarter ? (frames.height + 1) / 2 : frames.height;
	tjhandle handle = tjInitDecompress();
	Image<ColorRgb> image(width, height);
	for (auto _ : state)
	{
		tjDecompress2(handle, frames.jpeg.data(), frames.jpeg.size(), image.rawData(), width, 0, height, TJPF_RGB,
			TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
		benchmark::DoNotOptimize(image.rawData());
		benchmark::ClobberMemory();
	}
	tjDestroy(handle);
	setCounters(state, frames.jpeg.size(), size_t(width) * height);
}

// The library's YUV planes alone, without any conversion to RGB.
void mjpegBareYuv(benchmark::State& state, bool quarter)
{
	const Frames& frames = framesFor(1920);
	const int width = quarter ? (frames.width + 1) / 2 : frames.width;
	const int height = quarter ? (frames.height + 1) / 2 : frames.height;
	const int ys = tjPlaneWidth(0, width, TJSAMP_422), cs = tjPlaneWidth(1, width, TJSAMP_422);
	std::vector<uint8_t> buffer(size_t(ys + 2 * cs) * height);
	unsigned char* planes[3] = { buffer.data(), buffer.data() + size_t(ys) * height, buffer.data() + size_t(ys + cs) * height };
	int strides[3] = { ys, cs, cs };
	tjhandle handle = tjInitDecompress();
	for (auto _ : state)
	{
		tjDecompressToYUVPlanes(handle, frames.jpeg.data(), frames.jpeg.size(), planes, width, strides, height,
			quarter ? TJFLAG_FASTUPSAMPLE : TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
		benchmark::DoNotOptimize(buffer.data());
		benchmark::ClobberMemory();
	}
	tjDestroy(handle);
	setCounters(state, frames.jpeg.size(), size_t(width) * height);
}

void mjpegDecoder(benchmark::State& state, bool quarter, bool toneMapping)
{
	const Frames& frames = framesFor(1920);
	JpegFrameDecoder decoder;
	Image<ColorRgb> image;
	const uint8_t* lut = smoothLut();
	QString error;
	for (auto _ : state)
	{
		error = decoder.decode(frames.jpeg.data(), frames.jpeg.size(), 0, 0, 0, 0, quarter, toneMapping, lut, image);
		benchmark::DoNotOptimize(image.rawData());
		benchmark::ClobberMemory();
	}
	if (!error.isEmpty())
		state.SkipWithError(error.toStdString().c_str());
	setCounters(state, frames.jpeg.size(), size_t(image.width()) * image.height());
}

// ------------------------------------------------------------- LUT loading

struct LutFiles
{
	QTemporaryDir dir;
	QString plain, packed;

	LutFiles()
	{
		plain = dir.path() + "/plain/lut_lin_tables.3d";
		packed = dir.path() + "/packed/lut_lin_tables.3d";
		QDir(dir.path()).mkdir("plain");
		QDir(dir.path()).mkdir("packed");

		// Three copies of the smooth table, as one file and as one Zstandard stream.
		const uint8_t* table = smoothLut();
		const size_t tableSize = size_t(LutLoader::LUT_TABLE_SIZE);
		QFile file(plain);
		if (file.open(QIODevice::WriteOnly))
			for (int t = 0; t < 3; ++t)
				file.write(reinterpret_cast<const char*>(table), qint64(tableSize));
		file.close();

		ZSTD_CCtx* context = ZSTD_createCCtx();
		ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
		std::vector<uint8_t> compressed;
		std::vector<uint8_t> chunk(ZSTD_CStreamOutSize());
		for (int t = 0; t < 3; ++t)
		{
			ZSTD_inBuffer input{ table, tableSize, 0 };
			const ZSTD_EndDirective mode = t == 2 ? ZSTD_e_end : ZSTD_e_continue;
			for (;;)
			{
				ZSTD_outBuffer output{ chunk.data(), chunk.size(), 0 };
				const size_t left = ZSTD_compressStream2(context, &output, &input, mode);
				compressed.insert(compressed.end(), chunk.data(), chunk.data() + output.pos);
				if (ZSTD_isError(left) || (mode == ZSTD_e_end ? left == 0 : input.pos == input.size))
					break;
			}
		}
		ZSTD_freeCCtx(context);
		QFile out(packed + ".zst");
		if (out.open(QIODevice::WriteOnly))
			out.write(reinterpret_cast<const char*>(compressed.data()), qint64(compressed.size()));
	}
};

const LutFiles& lutFiles()
{
	static const LutFiles files;
	return files;
}

// Table 2 (YUV without tone mapping): the last one in the file. A loader
// that loads again keeps its buffer; a fresh one also pays for new pages.
void lutLoad(benchmark::State& state, bool compressed, bool freshLoader)
{
	const LutFiles& files = lutFiles();
	auto loader = std::make_unique<LutLoader>();
	bool loaded = true;
	for (auto _ : state)
	{
		if (freshLoader)
			loader = std::make_unique<LutLoader>();
		loader->loadLutFile(nullptr, yuyv, { compressed ? files.packed : files.plain });
		loaded = loaded && loader->_lutBufferInit;
		benchmark::DoNotOptimize(loader->_lut.data());
	}
	if (!loaded)
		state.SkipWithError("the LUT did not load");
	state.SetBytesProcessed(int64_t(state.iterations()) * LutLoader::LUT_TABLE_SIZE);
}

int registerAll()
{
	for (int width : { 1920, 3840 })
	{
		const std::string size = width == 1920 ? "1080p" : "2160p";
		for (int format = yuyv; format <= p010; ++format)
			for (bool quarter : { false, true })
			{
				// The quarter-frame decoder takes no planar 4:2:2 (MJPEG is scaled by the JPEG library instead).
				if (quarter && format == mjpeg)
					continue;
				const std::string name = std::string(formatName(format)) + "/" + size + (quarter ? "/quarter" : "/full");
				benchmark::RegisterBenchmark(("Baseline_memcpy_write/" + name).c_str(), memoryBaseline, format, width, quarter)
					->Unit(benchmark::kMicrosecond);
				benchmark::RegisterBenchmark(("Decode/" + name).c_str(), decodeFrame, format, width, quarter)
					->Unit(benchmark::kMicrosecond);
			}
		for (int format : { yuyv, nv12 })
			benchmark::RegisterBenchmark(("Swscale_to_rgb24/" + std::string(formatName(format)) + "/" + size).c_str(), swscaleToRgb,
				format, width)
				->Arg(SWS_POINT)
				->Arg(SWS_FAST_BILINEAR)
				->Unit(benchmark::kMicrosecond);
	}

	for (bool quarter : { false, true })
	{
		const std::string scale = quarter ? "/1080p/half_scale" : "/1080p/full";
		benchmark::RegisterBenchmark(("Mjpeg_bare_tjDecompress2_rgb" + scale).c_str(), mjpegBare, quarter)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark(("Mjpeg_decoder_rgb" + scale).c_str(), mjpegDecoder, quarter, false)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark(("Mjpeg_bare_tjDecompressToYUVPlanes" + scale).c_str(), mjpegBareYuv, quarter)
			->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark(("Mjpeg_decoder_yuv_lut" + scale).c_str(), mjpegDecoder, quarter, true)
			->Unit(benchmark::kMicrosecond);
	}

	benchmark::RegisterBenchmark("LutLoad/plain", lutLoad, false, false)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("LutLoad/plain/fresh_loader", lutLoad, false, true)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("LutLoad/zst", lutLoad, true, false)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("LutLoad/zst/fresh_loader", lutLoad, true, true)->Unit(benchmark::kMillisecond);
	return 0;
}

const int registered = registerAll();

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
