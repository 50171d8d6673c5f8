// The JSON API's heavy requests and its LED stream, against baselines in the
// same program:
// - an "image" request of 1280 x 720 "rgb" pixels through the request
//   pipeline (parse, both schema checks, Base64, hand-over to instance 0),
//   against parsing the same text with QJsonDocument and decoding its Base64
//   once; both start from the text as the API receives it;
// - one tick of the LED colour stream at 300 and 1000 LEDs (the message built
//   and written as text, as the JSON server takes it), against writing the
//   same numbers with std::to_chars; and the same tick as an object, as the
//   transports without text lines take it (figure only);
// - the "serverinfo" round trip over the JSON TCP server (figure only).
//
// The daemon core runs in the main thread as in the program.

#include "BenchDaemon.h"

#include <api/OrvexAPI.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <json-utils/MessageText.h>
#include <utils/ColorRgb.h>
#include <utils/Logger.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

bench::JsonServerThread* g_jsonServer = nullptr;

// The request of a 1280 x 720 picture, as the API receives it from its transport.
QString imageRequest()
{
	constexpr int width = 1280;
	constexpr int height = 720;
	QByteArray pixels(width * height * 3, Qt::Uninitialized);
	for (qsizetype i = 0; i < pixels.size(); ++i)
		pixels[i] = static_cast<char>((i * 7) & 0xFF);
	const QJsonObject request{ { "command", "image" }, { "priority", 100 }, { "format", "rgb" },
		{ "imagewidth", width }, { "imageheight", height }, { "imagedata", QString::fromLatin1(pixels.toBase64()) },
		{ "tan", 1 } };
	return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

std::shared_ptr<OrvexiumInstance> instanceZero()
{
	std::shared_ptr<OrvexiumManager> manager;
	emit GlobalSignals::getInstance()->SignalGetInstanceManager(manager);
	return (manager != nullptr) ? manager->getOrvexiumInstance(0) : nullptr;
}

// Until the instance's thread has run everything queued to it before.
bool drained(OrvexiumInstance* instance)
{
	auto reached = std::make_shared<std::atomic<bool>>(false);
	QMetaObject::invokeMethod(instance, [reached]() { reached->store(true); }, Qt::QueuedConnection);
	return bench::waitEvents([&reached]() { return reached->load(); });
}

void BM_ImageBaseline(benchmark::State& state)
{
	const QString text = imageRequest();
	for (auto _ : state)
	{
		const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
		const QByteArray pixels =
			QByteArray::fromBase64(document.object().value(QLatin1String("imagedata")).toString().toLatin1());
		benchmark::DoNotOptimize(pixels.constData());
	}
	state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ImageBaseline)->Unit(benchmark::kMillisecond);

void BM_ImagePipeline(benchmark::State& state)
{
	std::shared_ptr<OrvexiumInstance> instance = instanceZero();
	OrvexAPI api(QStringLiteral("127.0.0.1"), Logger::getInstance("BENCH"), true, nullptr, false);
	int successes = 0;
	QObject::connect(&api, &OrvexAPI::SignalCallbackJsonMessage,
		[&successes](const QJsonObject& reply) { successes += reply.value("success").toBool() ? 1 : 0; });
	api.init();
	const QString text = imageRequest();

	for (auto _ : state)
	{
		api.handleMessage(text, QString());

		// the instance maps the picture in its own thread: not measured
		state.PauseTiming();
		if (instance == nullptr || !drained(instance.get()))
			state.SkipWithError("the instance does not take the pictures");
		state.ResumeTiming();
	}
	if (successes != state.iterations())
		state.SkipWithError("a picture was refused");
	state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ImagePipeline)->Unit(benchmark::kMillisecond);

std::vector<ColorRgb> ledColours(int count)
{
	std::vector<ColorRgb> colours;
	for (int i = 0; i < count; ++i)
		colours.push_back(ColorRgb{ uint8_t(i * 3), uint8_t(i * 5 + 1), uint8_t(255 - i) });
	return colours;
}

void BM_LedStreamBaseline(benchmark::State& state)
{
	const std::vector<ColorRgb> colours = ledColours(static_cast<int>(state.range(0)));
	std::vector<char> text(colours.size() * 12 + 2);
	for (auto _ : state)
	{
		char* out = text.data();
		char* const end = text.data() + text.size();
		*out++ = '[';
		for (const ColorRgb& colour : colours)
		{
			for (const uint8_t channel : { colour.red, colour.green, colour.blue })
			{
				out = std::to_chars(out, end, channel).ptr;
				*out++ = ',';
			}
		}
		out[-1] = ']';
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_LedStreamBaseline)->Arg(300)->Arg(1000);

// One tick as the JSON server and the WebSocket transport take it: the
// stream's messages as lines already written, every other message as an
// object written by the transport.
void BM_LedStreamTick(benchmark::State& state)
{
	const std::vector<ColorRgb> colours = ledColours(static_cast<int>(state.range(0)));
	OrvexAPI api(QStringLiteral("127.0.0.1"), Logger::getInstance("BENCH"), true, nullptr, false);
	qint64 bytes = 0;
	qint64 messages = 0;
	QObject::connect(&api, &OrvexAPI::SignalCallbackJsonMessage, [&bytes, &messages](const QJsonObject& message) {
		QByteArray text = JsonUtils::messageText(message);
		text.append('\n');
		bytes += text.size();
		++messages;
	});
	QObject::connect(&api, &OrvexAPI::SignalCallbackJsonLine, [&bytes, &messages](const QByteArray& line) {
		bytes += line.size();
		++messages;
	});
	api.init();
	for (auto _ : state)
		api.streamLedcolorsUpdate(colours);
	if (messages != state.iterations())
		state.SkipWithError("not one message per tick");
	state.counters["bytes_per_message"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LedStreamTick)->Arg(300)->Arg(1000);

// The same tick for a transport that takes every message as an object and
// writes it itself (figure only).
void BM_LedStreamTickAsObject(benchmark::State& state)
{
	const std::vector<ColorRgb> colours = ledColours(static_cast<int>(state.range(0)));
	OrvexAPI api(QStringLiteral("127.0.0.1"), Logger::getInstance("BENCH"), true, nullptr, false);
	qint64 bytes = 0;
	QObject::connect(&api, &OrvexAPI::SignalCallbackJsonMessage, [&bytes](const QJsonObject& message) {
		QByteArray text = JsonUtils::messageText(message);
		text.append('\n');
		bytes += text.size();
	});
	api.init();
	for (auto _ : state)
		api.streamLedcolorsUpdate(colours);
	if (bytes == 0)
		state.SkipWithError("no message");
	state.counters["bytes_per_message"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LedStreamTickAsObject)->Arg(300)->Arg(1000);

void BM_ServerInfoRoundTrip(benchmark::State& state)
{
	const QByteArray request = "{\"command\":\"serverinfo\",\"tan\":1}\n";
	bench::runBeside([&]() { bench::clientLoop(state, g_jsonServer->port(), bench::lineProtocol(request)); });
}
BENCHMARK(BM_ServerInfoRoundTrip)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	return bench::runBesideDaemonCore(argc, argv, [](const std::function<void()>& run) {
		bench::JsonServerThread jsonServer;
		g_jsonServer = &jsonServer;
		run();
	});
}
