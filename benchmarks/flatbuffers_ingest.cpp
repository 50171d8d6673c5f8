// Network pictures of 1920x1080, from a framed message in the receive buffer
// to the picture at GlobalSignals::SignalSetGlobalImage: decoding, the size
// checks, the copy (RGB) or the conversion (NV12), and tone mapping. The
// baselines in the same program are what the path cannot do without: a
// memcpy of the frame (RGB 6,220,800 bytes, NV12 3,110,400 bytes), memcpy and
// FrameDecoder::applyLUT for the tone-mapped path, and FrameDecoder's
// processImage / processQImage for NV12.
//
// Targets: RGB <= 1.5x memcpy; RGB tone-mapped <= 1.1x (memcpy + applyLUT);
// NV12 full and quarter <= 1.1x the decoder alone; protobuf RGB <= 1.5x;
// into a running instance's muxer, RGB <= 2x memcpy. Over loopback with one
// picture in flight: NV12 frames per second (run under `taskset -c 0,1` for
// the 2-core figure).

#include "BenchMain.h"

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <db/DBManager.h>
#include <flatbuffers/server/FlatBuffersParser.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <image_stream_generated.h>
#include <proto-nano-server/ProtoNanoClientConnection.h>
#include <utils/FrameDecoder.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kRgbBytes = size_t(kWidth) * kHeight * 3;
constexpr size_t kNv12Bytes = size_t(kWidth) * kHeight * 3 / 2;
namespace fb = orvexium::flatbuf;

// A finished message copied to a 4-byte boundary, as the receive buffer holds it.
class Message
{
public:
	explicit Message(const FlatBuffersParser::Builder& builder)
		: _words(builder.GetSize() / 4 + 1)
		, _size(builder.GetSize())
	{
		std::memcpy(_words.data(), builder.GetBufferPointer(), _size);
	}
	const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(_words.data()); }
	size_t size() const { return _size; }

private:
	std::vector<uint32_t> _words;
	size_t _size;
};

std::vector<uint8_t> pattern(size_t bytes)
{
	std::vector<uint8_t> data(bytes);
	for (size_t i = 0; i < bytes; ++i)
		data[i] = uint8_t(i * 7 + (i >> 11));
	return data;
}

Message rgbMessage()
{
	const std::vector<uint8_t> pixels = pattern(kRgbBytes);
	FlatBuffersParser::Builder builder;
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeImageCommand(builder, pixels.data(), pixels.size(), kWidth, kHeight, data, size);
	return Message(builder);
}

Message nv12Message()
{
	const std::vector<uint8_t> planes = pattern(kNv12Bytes);
	FlatBuffersParser::Builder builder;
	const auto y = builder.CreateVector(planes.data(), size_t(kWidth) * kHeight);
	const auto uv = builder.CreateVector(planes.data() + size_t(kWidth) * kHeight, size_t(kWidth) * kHeight / 2);
	const auto image = fb::CreateNV12Image(builder, y, uv, kWidth, kHeight);
	const auto command = fb::CreateImageCommand(builder, fb::ImageType::NV12Image, image.Union());
	builder.Finish(fb::CreateRequest(builder, fb::Command::ImageCommand, command.Union()));
	return Message(builder);
}

void fillLut(MemoryBuffer<uint8_t>& lut)
{
	lut.resize(LutLoader::LUT_BUFFER_SIZE);
	for (size_t i = 0; i < lut.size(); ++i)
		lut.data()[i] = uint8_t(i * 13);
}

void quietLogs()
{
	for (const char* name : { "FLATBUFSERVER", "PROTOSERVER", "FrameDecoder", "ORVEXIUM0", "MUXER0", "IMAGETOLED_MNG0",
			 "INSTANCE_CFG0", "COMPONENTCTRL0", "DB", "LED_CALIBRATION0", "BLACKBORDER", "EFFECTENGINE0", "SMOOTHING0",
			 "COLORSPACE_CALIBRATION0", "LEDDEVICE0_FILE" })
		Logger::getInstance(name)->setMinLevel(Logger::ERROR);
}

// A server (not listening) whose LUT holds a table, for the format given.
class Server
{
public:
	Server(bool toneMapping, bool nv12, bool quarter)
	{
		quietLogs();
		GlobalSignals::registerMetaTypes();
		auto origin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		server = std::make_unique<FlatBuffersServer>(origin,
			QJsonDocument(QJsonObject{ { "enable", false }, { "quarterOfFrameMode", quarter } }), _dir.path());
		server->handleSettingsUpdate(settings::type::flatbufServer,
			QJsonDocument(QJsonObject{ { "enable", false }, { "quarterOfFrameMode", quarter } }));
		_counter = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalSetGlobalImage, server.get(),
			[this](int, const Image<ColorRgb>& image, int, orvexium::Components, const QString&) {
				++pictures;
				last = image;
			},
			Qt::DirectConnection);
		if (nv12)
		{
			// the first NV12 picture switches the LUT to the YUV tables (none on disk here)
			const Message first = nv12Message();
			receive(first);
		}
		server->_hdrToneMappingEnabled = toneMapping ? 1 : 0;
		fillLut(server->_lut);
		server->_lutBufferInit = true;
	}

	~Server() { QObject::disconnect(_counter); }

	// What the connection does with a complete frame.
	void receive(const Message& message)
	{
		int priority = 150;
		std::string origin;
		int duration = -1;
		FlatBuffersParser::FlatbuffersTransientImage image{};
		uint8_t rgb[3];
		uint8_t* reply = nullptr;
		size_t replySize = 0;
		_builder.Clear();
		if (FlatBuffersParser::decodeClientMessage(_builder, message.data(), message.size(), priority, origin, duration,
				image, rgb, reply, replySize)
			== FlatBuffersParser::IMAGE_COMMAND)
			server->handlerImageReceived(priority, &image, duration, orvexium::Components::FLATBUFSERVER, QString());
	}

	std::unique_ptr<FlatBuffersServer> server;
	int64_t pictures = 0;
	Image<ColorRgb> last;

private:
	QTemporaryDir _dir;
	FlatBuffersParser::Builder _builder{ FlatBuffersParser::BUILDER_INITIAL_SIZE };
	QMetaObject::Connection _counter;
};

void BM_MemcpyRgb(benchmark::State& state)
{
	const std::vector<uint8_t> source = pattern(kRgbBytes);
	Image<ColorRgb> target(kWidth, kHeight);
	for (auto _ : state)
	{
		// a new picture per frame, as the server makes one
		Image<ColorRgb> picture(kWidth, kHeight);
		std::memcpy(picture.rawData(), source.data(), kRgbBytes);
		benchmark::DoNotOptimize(picture.rawData());
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRgbBytes));
}
BENCHMARK(BM_MemcpyRgb)->Unit(benchmark::kMicrosecond);

void BM_MemcpyNv12(benchmark::State& state)
{
	const std::vector<uint8_t> source = pattern(kNv12Bytes);
	std::vector<uint8_t> target(kNv12Bytes);
	for (auto _ : state)
	{
		std::memcpy(target.data(), source.data(), kNv12Bytes);
		benchmark::DoNotOptimize(target.data());
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNv12Bytes));
}
BENCHMARK(BM_MemcpyNv12)->Unit(benchmark::kMicrosecond);

void BM_MemcpyApplyLut(benchmark::State& state)
{
	const std::vector<uint8_t> source = pattern(kRgbBytes);
	MemoryBuffer<uint8_t> lut;
	fillLut(lut);
	for (auto _ : state)
	{
		Image<ColorRgb> picture(kWidth, kHeight);
		std::memcpy(picture.rawData(), source.data(), kRgbBytes);
		FrameDecoder::applyLUT(picture.rawData(), kWidth, kHeight, lut.data(), 1);
		benchmark::DoNotOptimize(picture.rawData());
	}
}
BENCHMARK(BM_MemcpyApplyLut)->Unit(benchmark::kMicrosecond);

void BM_DecoderNv12(benchmark::State& state, bool quarter)
{
	const std::vector<uint8_t> planes = pattern(kNv12Bytes);
	const size_t luma = size_t(kWidth) * kHeight;
	MemoryBuffer<uint8_t> lut;
	fillLut(lut);
	for (auto _ : state)
	{
		Image<ColorRgb> picture(0, 0);
		if (quarter)
			FrameDecoder::processQImage(planes.data(), planes.data() + luma, kWidth, kHeight, kWidth, nv12, lut.data(),
				picture, false, nullptr, luma, luma / 2);
		else
			FrameDecoder::processImage(0, 0, 0, 0, planes.data(), planes.data() + luma, kWidth, kHeight, kWidth, nv12,
				lut.data(), picture, false, luma, luma / 2);
		benchmark::DoNotOptimize(picture.rawData());
	}
}
BENCHMARK_CAPTURE(BM_DecoderNv12, full, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoderNv12, quarter, true)->Unit(benchmark::kMicrosecond);

void BM_FlatbuffersIngest(benchmark::State& state, bool nv12, bool toneMapping, bool quarter)
{
	Server server(toneMapping, nv12, quarter);
	const Message message = nv12 ? nv12Message() : rgbMessage();
	const int64_t before = server.pictures;
	for (auto _ : state)
		server.receive(message);
	if (server.pictures - before != int64_t(state.iterations()))
		state.SkipWithError("a picture did not reach the hub");
	const unsigned expectedWidth = quarter ? kWidth / 2 : kWidth;
	if (server.last.width() != expectedWidth)
		state.SkipWithError("wrong picture size");
}
BENCHMARK_CAPTURE(BM_FlatbuffersIngest, rgb, false, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlatbuffersIngest, rgb_tone_mapped, false, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlatbuffersIngest, nv12_full, true, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlatbuffersIngest, nv12_quarter, true, false, true)->Unit(benchmark::kMicrosecond);

// A protobuf picture: decoded straight into the picture, then through the
// flatbuffers server to the hub.
void BM_ProtobufIngest(benchmark::State& state)
{
	Server server(false, false, false);
	const std::vector<uint8_t> pixels = pattern(kRgbBytes);
	std::vector<uint8_t> message;
	auto varint = [&](uint64_t v) {
		do
		{
			message.push_back(uint8_t((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
			v >>= 7;
		} while (v != 0);
	};
	std::vector<uint8_t> image;
	std::swap(message, image);
	varint(1 << 3);
	varint(150);
	varint(2 << 3);
	varint(kWidth);
	varint(3 << 3);
	varint(kHeight);
	varint((4 << 3) | 2);
	varint(kRgbBytes);
	message.insert(message.end(), pixels.begin(), pixels.end());
	std::swap(message, image);
	varint(1 << 3);
	varint(1);
	varint((11 << 3) | 2);
	varint(image.size());
	message.insert(message.end(), image.begin(), image.end());

	const int64_t before = server.pictures;
	for (auto _ : state)
	{
		ProtoNanoClientConnection::Request request;
		if (!ProtoNanoClientConnection::decodeRequest(message.data(), message.size(), request))
		{
			state.SkipWithError("the message does not decode");
			break;
		}
		request.picture.resize(request.width, request.height);
		server.server->handlerImportFromProto(request.priority, request.duration, request.picture, QString());
	}
	if (server.pictures - before != int64_t(state.iterations()))
		state.SkipWithError("a picture did not reach the hub");
}
BENCHMARK(BM_ProtobufIngest)->Unit(benchmark::kMicrosecond);

// Into a running instance (in this thread): the hub hands each picture to the
// instance's muxer, which maps it to its 300 LEDs.
void BM_FlatbuffersIntoInstance(benchmark::State& state)
{
	quietLogs();
	GlobalSignals::registerMetaTypes();
	QTemporaryDir dir;
	DBManager::initializeDatabase(QFileInfo(dir.filePath(QStringLiteral("orvexium.db"))), false);
	{
		InstanceConfig config(false, 0);
		QJsonArray leds;
		for (int i = 0; i < 300; ++i)
			leds.append(QJsonObject{ { "hmin", i / 300.0 }, { "hmax", (i + 1) / 300.0 }, { "vmin", 0.0 }, { "vmax", 0.1 } });
		config.saveSetting(settings::leds, QString::fromUtf8(QJsonDocument(leds).toJson(QJsonDocument::Compact)));
		config.saveSetting(settings::device,
			QString::fromUtf8(QJsonDocument(QJsonObject{ { "type", "file" }, { "output", "/dev/null" } })
								  .toJson(QJsonDocument::Compact)));
		config.saveSetting(settings::smoothing, QStringLiteral("{\"enable\":false}"));
		config.saveSetting(settings::videoControl, QStringLiteral("{\"videoInstanceEnable\":false}"));
	}
	OrvexiumInstance instance(0, false, QStringLiteral("bench"));
	instance.start();

	Server server(false, false, false);
	const Message message = rgbMessage();
	int64_t shown = 0;
	QObject::connect(&instance, &OrvexiumInstance::SignalInstanceImageUpdated, &instance,
		[&shown](const Image<ColorRgb>&) { ++shown; }, Qt::DirectConnection);
	for (auto _ : state)
		server.receive(message);
	if (shown != int64_t(state.iterations()))
		state.SkipWithError("a picture did not reach the instance");
	DBManager::initializeDatabase(QFileInfo(), false);
}
BENCHMARK(BM_FlatbuffersIntoInstance)->Unit(benchmark::kMicrosecond);

// Over loopback: a client sends an NV12 picture, waits for its reply, sends
// the next; the server runs in a thread of its own, as in the program.
void BM_LoopbackNv12(benchmark::State& state)
{
	quietLogs();
	GlobalSignals::registerMetaTypes();
	QTcpServer probe;
	probe.listen(QHostAddress::LocalHost, 0);
	const quint16 port = probe.serverPort();
	probe.close();

	QThread thread;
	Server server(false, true, false);
	server.server->moveToThread(&thread);
	thread.start();
	QMetaObject::invokeMethod(server.server.get(), [&] {
		server.server->initServer();
		server.server->handleSettingsUpdate(settings::type::flatbufServer,
			QJsonDocument(QJsonObject{ { "enable", true }, { "port", port } }));
		// the settings reloaded the (missing) LUT file; give it the table again
		fillLut(server.server->_lut);
		server.server->_lutBufferInit = true;
	}, Qt::BlockingQueuedConnection);

	const Message message = nv12Message();
	QByteArray framed;
	const uint32_t n = uint32_t(message.size());
	framed.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
	framed.append(reinterpret_cast<const char*>(message.data()), qsizetype(message.size()));

	QTcpSocket client;
	client.connectToHost(QHostAddress::LocalHost, port);
	if (!client.waitForConnected(5000))
		state.SkipWithError("no connection");
	const int64_t before = server.pictures;
	for (auto _ : state)
	{
		client.write(framed);
		// the reply: a length and a few bytes
		bool answered = false;
		while (!answered && client.waitForReadyRead(5000))
		{
			if (client.bytesAvailable() >= 4)
			{
				char header[4];
				client.peek(header, 4);
				const uint32_t length = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16)
					| (uint32_t(uint8_t(header[2])) << 8) | uint8_t(header[3]);
				if (client.bytesAvailable() >= qint64(length) + 4)
				{
					client.read(qint64(length) + 4);
					answered = true;
				}
			}
		}
		if (!answered)
		{
			state.SkipWithError("no reply");
			break;
		}
	}
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	client.disconnectFromHost();
	QMetaObject::invokeMethod(server.server.get(), [&] { server.server.reset(); }, Qt::BlockingQueuedConnection);
	thread.quit();
	thread.wait();
	if (server.pictures - before < int64_t(state.iterations()))
		state.SkipWithError("a picture did not reach the hub");
}
BENCHMARK(BM_LoopbackNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()
