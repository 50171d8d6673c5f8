// The LUT commands over real JSON connections to a running daemon core:
// "lut-install" downloading from a scripted HTTP peer on loopback (the LUT
// put in place, HDR switched, the hardware values stored; every failure
// leaving everything as it was), and "lut-calibration" starting, replacing
// and ending calibrations per client (stop, a new capture, the end of the
// connection, the end of the subscription), with test boards sent through
// a flatbuffers image server. Also "lut-install" over MQTT (mosquitto on
// loopback), and the staging files a killed installation leaves, gone before
// the next installation and at the program's next start.

#include <common/ComponentRequests.h>
#include <common/HeapPeak.h>
#include <common/HttpTestPeer.h>
#include <common/LogSpy.h>
#include <common/MqttBroker.h>
#include <common/TestBoards.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <flatbuffers/FlatTestSupport.h>
#include <daemon/DaemonProcess.h>
#include <jsonserver/JsonServerFixture.h>

#include <api/LutDownload.h>
#include <api/OrvexAPI.h>
#include <base/OrvexiumInstance.h>
#include <mqtt/mqtt.h>
#include <utils/GlobalSignals.h>
#include <utils/LutLoader.h>
#include <utils/SmartPointer.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using jsontest::LineClient;
using testsupport::HttpTestPeer;
using testsupport::LogSpy;
using testsupport::TestDaemon;
using testsupport::waitFor;

namespace {

[[maybe_unused]] const TestDaemon* const s_daemon = &TestDaemon::get();

constexpr qint64 LUT_SIZE = LutLoader::LUT_FILE_SIZE;
constexpr qint64 PIECE = 8 * 1024 * 1024;
const QString LUT_PATH_SUFFIX = QStringLiteral("/lut_lin_tables.3d.zst");
const QString DELETED = QStringLiteral("The calibration object is deleted");

// The LUT the peer serves: byte i of the file.
uint8_t lutByte(qint64 i)
{
	return static_cast<uint8_t>(i * 7 + (i / LutLoader::LUT_TABLE_SIZE) * 3);
}

// `size` bytes of the served pattern (or zeros), Zstandard-compressed.
QByteArray compressed(qint64 size, bool pattern = true)
{
	ZSTD_CCtx* context = ZSTD_createCCtx();
	QByteArray out;
	std::vector<uint8_t> piece(PIECE);
	std::vector<uint8_t> buffer(ZSTD_CStreamOutSize());
	for (qint64 offset = 0; offset < size; offset += PIECE)
	{
		const qint64 length = std::min(PIECE, size - offset);
		for (qint64 i = 0; i < length; ++i)
			piece[size_t(i)] = pattern ? lutByte(offset + i) : 0;
		const bool last = offset + length >= size;
		ZSTD_inBuffer input{ piece.data(), size_t(length), 0 };
		size_t left = 0;
		do
		{
			ZSTD_outBuffer output{ buffer.data(), buffer.size(), 0 };
			left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			out.append(reinterpret_cast<const char*>(buffer.data()), qsizetype(output.pos));
		} while (!ZSTD_isError(left) && (last ? left != 0 : input.pos < input.size));
	}
	ZSTD_freeCCtx(context);
	return out;
}

// Random bytes that the same seed gives again, to fill a LUT that does not compress.
class NoiseBytes
{
public:
	explicit NoiseBytes(uint64_t seed)
		: _state(seed)
	{
	}
	void fill(uint8_t* out, qint64 length)
	{
		for (qint64 i = 0; i < length; i += 8)
		{
			_state ^= _state << 13;
			_state ^= _state >> 7;
			_state ^= _state << 17;
			std::memcpy(out + i, &_state, size_t(std::min<qint64>(8, length - i)));
		}
	}

private:
	uint64_t _state;
};

// `size` bytes of noise, Zstandard-compressed into a file as they are made:
// the body is about as large as the data.
bool writeNoise(const QString& path, qint64 size, uint64_t seed)
{
	QFile file(path);
	if (!file.open(QIODevice::WriteOnly))
		return false;
	NoiseBytes noise(seed);
	ZSTD_CCtx* context = ZSTD_createCCtx();
	std::vector<uint8_t> piece(PIECE);
	std::vector<uint8_t> buffer(ZSTD_CStreamOutSize());
	bool written = true;
	for (qint64 offset = 0; offset < size && written; offset += PIECE)
	{
		const qint64 length = std::min(PIECE, size - offset);
		noise.fill(piece.data(), length);
		const bool last = offset + length >= size;
		ZSTD_inBuffer input{ piece.data(), size_t(length), 0 };
		size_t left = 0;
		do
		{
			ZSTD_outBuffer output{ buffer.data(), buffer.size(), 0 };
			left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			written = !ZSTD_isError(left)
				&& file.write(reinterpret_cast<const char*>(buffer.data()), qint64(output.pos)) == qint64(output.pos);
		} while (written && (last ? left != 0 : input.pos < input.size));
	}
	ZSTD_freeCCtx(context);
	return written;
}

// An HTTP server of its own process (python's http.server): under "/trickle"
// it announces 100 MB and sends one byte every 200 ms for as long as the
// client stays; under "/file" it sends the file it was given.
class PythonHttpPeer
{
public:
	explicit PythonHttpPeer(const QString& file = QString())
	{
		static const char* const script = R"(
import http.server, shutil, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/trickle/"):
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\x28")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                return
        elif self.path.startswith("/file/") and len(sys.argv) > 1:
            with open(sys.argv[1], "rb") as body:
                body.seek(0, 2)
                size = body.tell()
                body.seek(0)
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                shutil.copyfileobj(body, self.wfile, 1 << 20)
        else:
            self.send_error(404)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
		QStringList arguments{ QStringLiteral("-c"), QString::fromLatin1(script) };
		if (!file.isEmpty())
			arguments << file;
		_process.start(QStringLiteral("/usr/bin/python3"), arguments);
		EXPECT_TRUE(waitFor([this]() {
			if (!_process.canReadLine())
				return _process.state() == QProcess::NotRunning;
			_port = _process.readLine().trimmed().toUShort();
			return true;
		})) << "python3 did not start its server";
		EXPECT_NE(_port, 0);
	}

	~PythonHttpPeer()
	{
		_process.kill();
		_process.waitForFinished();
	}

	QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(path); }

private:
	QProcess _process;
	quint16 _port = 0;
};

const QByteArray& servedLut()
{
	static const QByteArray lut = compressed(LUT_SIZE);
	return lut;
}

// Whether the file holds exactly the served LUT.
bool holdsServedLut(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly) || file.size() != LUT_SIZE)
		return false;
	for (qint64 offset = 0; offset < LUT_SIZE; offset += PIECE)
	{
		const QByteArray piece = file.read(PIECE);
		for (qsizetype i = 0; i < piece.size(); ++i)
			if (uint8_t(piece[i]) != lutByte(offset + i))
				return false;
	}
	return true;
}

// The LUT files and whatever a download left beside them.
QString lutFiles()
{
	return QDir(TestDaemon::get().rootPath()).entryList({ QStringLiteral("lut_lin_tables.3d*") }).join(QLatin1Char(' '));
}

QString lutPath()
{
	return TestDaemon::get().rootPath() + QStringLiteral("/lut_lin_tables.3d");
}

// What a SIGKILL during an installation leaves in the data directory: the
// body of a download, and the unpacked file with the pieces of unpackings
// of earlier processes.
const QStringList LEFTOVERS{ QStringLiteral("lut_lin_tables.3d.zst.download"),
	QStringLiteral("lut_lin_tables.3d.download"), QStringLiteral("lut_lin_tables.3d.download.part4242-0"),
	QStringLiteral("lut_lin_tables.3d.download.part31337-12") };

// Leaves each of them in `directory`, with some bytes.
bool leaveLeftovers(const QString& directory)
{
	for (const QString& name : LEFTOVERS)
	{
		QFile file(directory + QLatin1Char('/') + name);
		if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, 'k')) != 4096)
			return false;
	}
	return true;
}

QByteArray readAll(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& data)
{
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

std::shared_ptr<OrvexiumInstance> instanceZero()
{
	return TestDaemon::get().manager()->getOrvexiumInstance(0);
}

QJsonObject grabberSettings()
{
	QJsonDocument section;
	QMetaObject::invokeMethod(instanceZero().get(), "getSetting", Qt::BlockingQueuedConnection,
		Q_RETURN_ARG(QJsonDocument, section), Q_ARG(settings::type, settings::type::videoGrabber));
	return section.object();
}

orvexium::Components visibleComponent()
{
	orvexium::Components component = orvexium::COMP_INVALID;
	QMetaObject::invokeMethod(instanceZero().get(), "getCurrentPriorityActiveComponent", Qt::BlockingQueuedConnection,
		Q_RETURN_ARG(orvexium::Components, component));
	return component;
}

using Request = testsupport::ComponentRequest;

const Request HDR_OFF{ orvexium::HDR, false };
const Request HDR_ON{ orvexium::HDR, true };
const Request FLAT_OFF{ orvexium::FLATBUFSERVER, false };
const Request FLAT_ON{ orvexium::FLATBUFSERVER, true };

QString request(const QString& command, int tan, const QString& members)
{
	return QStringLiteral("{\"command\":\"%1\",\"tan\":%2,%3}").arg(command).arg(tan).arg(members);
}

QString installRequest(const QString& base, int tan)
{
	return request(QStringLiteral("lut-install"), tan,
		QStringLiteral("\"subcommand\":\"%1\",\"hardware_brightness\":11,\"hardware_contrast\":22,"
					   "\"hardware_saturation\":33,\"now\":1700000000000")
			.arg(base));
}

QString calibrationRequest(const QString& subcommand, int tan)
{
	return request(QStringLiteral("lut-calibration"), tan,
		QStringLiteral("\"subcommand\":\"%1\",\"lch_correction\":false").arg(subcommand));
}

QJsonObject success(const QString& command, int tan)
{
	return { { "success", true }, { "command", command }, { "tan", tan } };
}

QJsonObject failure(const QString& error, const QString& command, int tan)
{
	return { { "success", false }, { "error", error }, { "command", command }, { "tan", tan } };
}

QJsonObject installUpdate(int status, const QString& error)
{
	return { { "success", true }, { "command", "lut-install-update" }, { "tan", 0 },
		{ "info", QJsonObject{ { "status", status }, { "error", error } } } };
}

class LutCommandsTest : public ::testing::Test
{
protected:
	LutCommandsTest()
		: server(jsontest::freePort())
	{
	}

	// The calibrator's INFO lines pass (the daemon sets its stored level).
	void SetUp() override { Logger::setLogLevel(Logger::INFO); }

	std::vector<Request> requests() const { return _requests.requests(); }
	std::vector<Request> lastRequests(size_t count) const { return _requests.last(count); }

	std::unique_ptr<LineClient> connect()
	{
		auto client = std::make_unique<LineClient>();
		EXPECT_TRUE(client->connectTo(server.port()));
		return client;
	}

	// A client with the administrator right.
	std::unique_ptr<LineClient> admin()
	{
		std::unique_ptr<LineClient> client = connect();
		const auto reply = ask(*client, QStringLiteral("{\"command\":\"authorize\",\"subcommand\":\"login\",\"tan\":99,"
													   "\"password\":\"%1\"}")
											.arg(testsupport::kInitialPassword));
		EXPECT_TRUE(reply && reply->value("success").toBool());
		return client;
	}

	// The reply to a request; a calibration's reports in between are skipped.
	static std::optional<QJsonObject> ask(LineClient& client, const QString& text)
	{
		client.send(text.toUtf8() + "\n");
		std::optional<QJsonObject> message;
		waitFor(
			[&]() {
				message = client.reply(50);
				return message && message->value("command").toString() != QLatin1String("lut-calibration-update");
			},
			60000);
		return message;
	}

	// The next message with that command, skipping others.
	static std::optional<QJsonObject> next(LineClient& client, const QString& command, int timeoutMs = 60000)
	{
		std::optional<QJsonObject> message;
		waitFor(
			[&]() {
				message = client.reply(50);
				return message && message->value("command").toString() == command;
			},
			timeoutMs);
		return (message && message->value("command").toString() == command) ? message : std::nullopt;
	}

	// The next calibration report whose data has `key` (containing `text`).
	static std::optional<QJsonObject> nextReport(LineClient& client, const QString& key, const QString& text = QString())
	{
		std::optional<QJsonObject> found;
		waitFor(
			[&]() {
				const auto message = next(client, QStringLiteral("lut-calibration-update"), 100);
				if (!message)
					return false;
				const QJsonObject data = message->value("data").toObject();
				if (data.contains(key) && data.value(key).toString().contains(text))
					found = data;
				return found.has_value();
			},
			60000);
		return found;
	}

	// Makes a flatbuffers picture the visible input of instance 0, so that a
	// calibration reads that source.
	static void showFlatbuffersInput()
	{
		Image<ColorRgb> picture(64, 36);
		picture.clear();
		emit GlobalSignals::getInstance()->SignalSetGlobalImage(150, picture, -1, orvexium::FLATBUFSERVER,
			QStringLiteral("lut test"));
		ASSERT_TRUE(waitFor([]() { return visibleComponent() == orvexium::FLATBUFSERVER; }));
	}

	jsontest::ServerInThread server;

private:
	testsupport::ComponentRequestRecorder _requests{ { orvexium::HDR, orvexium::FLATBUFSERVER,
		orvexium::VIDEOGRABBER } };
};

} // namespace

// A LUT from the peer (address with blanks around it) replaces the LUT file
// as a whole; HDR goes off and on so that the sources load it, and the
// capture device's hardware values of the request are stored.
TEST_F(LutCommandsTest, InstallReplacesTheLut)
{
	QFile::remove(lutPath());
	// an installation killed before: its files go when the next one begins
	ASSERT_TRUE(leaveLeftovers(TestDaemon::get().rootPath()));
	HttpTestPeer peer;
	peer.on("GET", "/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", servedLut()));
	std::unique_ptr<LineClient> client = admin();

	EXPECT_EQ(ask(*client, installRequest(QStringLiteral("  %1  ").arg(peer.url()), 5)), success("lut-install", 5));
	EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")), installUpdate(1, QString()));

	ASSERT_EQ(peer.requestCount(), 1u);
	EXPECT_EQ(peer.requests()[0].target, "/lut_lin_tables.3d.zst");
	EXPECT_TRUE(holdsServedLut(lutPath()));
	EXPECT_EQ(lutFiles().toStdString(), "lut_lin_tables.3d");
	EXPECT_EQ(requests(), (std::vector<Request>{ HDR_OFF, HDR_ON }));
	const QJsonObject grabber = grabberSettings();
	EXPECT_EQ(grabber.value("hardware_brightness").toInt(), 11);
	EXPECT_EQ(grabber.value("hardware_contrast").toInt(), 22);
	EXPECT_EQ(grabber.value("hardware_saturation").toInt(), 33);
}

// A redirect to a host name is followed: the request goes to the name's
// address and names the host; the redirect's own body is not part of the LUT.
// Redirects without end fail.
TEST_F(LutCommandsTest, ARedirectIsFollowedToTheHostItNames)
{
	QFile::remove(lutPath());
	HttpTestPeer peer;
	const QByteArray named = QStringLiteral("localhost:%1").arg(peer.port()).toUtf8();
	HttpTestPeer::Reply moved = HttpTestPeer::text("moved elsewhere", 302);
	moved.headers.append(HttpTestPeer::Header("Location", "http://" + named + "/lut_lin_tables.3d.zst"));
	peer.on("GET", "/moved/lut_lin_tables.3d.zst", moved);
	HttpTestPeer::Reply loop = HttpTestPeer::text("again", 307);
	loop.headers.append(HttpTestPeer::Header("Location", "/loop/lut_lin_tables.3d.zst"));
	peer.on("GET", "/loop/lut_lin_tables.3d.zst", loop);
	peer.on("GET", "/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", servedLut()));
	std::unique_ptr<LineClient> client = admin();

	EXPECT_EQ(ask(*client, installRequest(peer.url(QStringLiteral("/moved")), 7)), success("lut-install", 7));
	EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")), installUpdate(1, QString()));
	const std::vector<HttpTestPeer::Request> requests = peer.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].target, "/lut_lin_tables.3d.zst");
	QByteArray host;
	for (const HttpTestPeer::Header& header : requests[1].headers)
	{
		if (header.first.compare("host", Qt::CaseInsensitive) == 0)
			host = header.second;
	}
	EXPECT_EQ(host, named);
	EXPECT_TRUE(holdsServedLut(lutPath()));

	const QByteArray before = readAll(lutPath());
	EXPECT_EQ(ask(*client, installRequest(peer.url(QStringLiteral("/loop")), 8)), success("lut-install", 8));
	EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")),
		installUpdate(0, QStringLiteral("Could not download LUT file")));
	EXPECT_EQ(readAll(lutPath()), before);
}

// Every download or unpacking that fails answers status 0 with its reason
// and leaves the LUT, the settings and the sources as they were.
TEST_F(LutCommandsTest, FailedInstallChangesNothing)
{
	const QByteArray oldLut = QByteArray("old LUT, must survive ").repeated(100);
	ASSERT_TRUE(writeAll(lutPath(), oldLut));
	const QJsonObject settingsBefore = grabberSettings();

	HttpTestPeer peer;
	HttpTestPeer tlsPeer(HttpTestPeer::Tls::On);
	ASSERT_TRUE(tlsPeer.isListening());
	const QByteArray tooLarge(qsizetype(LutLoader::MAX_COMPRESSED_SIZE + 1), 'x');
	HttpTestPeer::Reply chunked = HttpTestPeer::withType("application/zstd", tooLarge);
	chunked.bodyMode = HttpTestPeer::Reply::Body::Chunked;
	peer.on("GET", "/plain/lut_lin_tables.3d.zst", HttpTestPeer::text("this is no Zstandard stream"));
	peer.on("GET", "/short/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", compressed(24 << 20, false)));
	peer.on("GET", "/length/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", tooLarge));
	peer.on("GET", "/chunked/lut_lin_tables.3d.zst", chunked);
	peer.on("GET", "/stalled/lut_lin_tables.3d.zst", HttpTestPeer::silence());
	tlsPeer.on("GET", "/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", servedLut()));

	struct Case
	{
		QString name;
		QString base;
		QString error;
		int idleTimeoutMs = 30000;
	};
	const QString failed = QStringLiteral("Could not download LUT file");
	const Case cases[] = {
		{ "no server", QStringLiteral("http://127.0.0.1:%1").arg(jsontest::freePort()), failed },
		{ "not found", peer.url(QStringLiteral("/missing")), failed },
		{ "not zstd", peer.url(QStringLiteral("/plain")), QStringLiteral("Error during decompression") },
		{ "24 MiB stream", peer.url(QStringLiteral("/short")),
			QStringLiteral("LUT file has invalid length: 25165824 vs 150994944") },
		{ "too large by its length", peer.url(QStringLiteral("/length")), failed },
		{ "too large in chunks", peer.url(QStringLiteral("/chunked")), failed },
		{ "stalled", peer.url(QStringLiteral("/stalled")), failed, 2000 },
		{ "self-signed certificate", tlsPeer.url(), failed },
		{ "a file", QStringLiteral("file://%1").arg(TestDaemon::get().rootPath()), failed },
	};

	std::unique_ptr<LineClient> client = admin();
	int tan = 10;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name.toStdString());
		LutDownload::setIdleTimeout(c.idleTimeoutMs);
		++tan;
		EXPECT_EQ(ask(*client, installRequest(c.base, tan)), success("lut-install", tan));
		EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")), installUpdate(0, c.error));
		EXPECT_EQ(readAll(lutPath()), oldLut);
		EXPECT_EQ(lutFiles().toStdString(), "lut_lin_tables.3d");
	}
	LutDownload::setIdleTimeout(30000);

	EXPECT_TRUE(requests().empty());
	EXPECT_EQ(grabberSettings(), settingsBefore);
	// The handshake with the self-signed peer failed before any request.
	EXPECT_EQ(tlsPeer.requestCount(), 0u);
}

// One installation at a time: while a server trickles its body, other
// installations (of any client) are refused; the deadline ends the download
// although data keeps coming, and then the next one runs. Nothing of the
// download stays behind, and the heap stays flat.
TEST_F(LutCommandsTest, OneInstallAtATimeAndEachHasAnEnd)
{
	const QByteArray oldLut = QByteArray("old LUT, must survive ").repeated(100);
	ASSERT_TRUE(writeAll(lutPath(), oldLut));

	PythonHttpPeer peer;
	std::unique_ptr<LineClient> first = admin();
	std::unique_ptr<LineClient> second = admin();
	LogSpy spy({ QStringLiteral("JSONCLIENTCONNECTION") });
	LutDownload::setDeadline(3000);
	testsupport::HeapPeak heap;

	EXPECT_EQ(ask(*first, installRequest(peer.url("/trickle"), 1)), success("lut-install", 1));
	struct Refused
	{
		const char* name;
		LineClient* client;
		int tan;
	};
	for (const Refused& r : { Refused{ "another client", second.get(), 2 }, Refused{ "the same client", first.get(), 3 } })
	{
		SCOPED_TRACE(r.name);
		EXPECT_EQ(ask(*r.client, installRequest(peer.url("/file"), r.tan)),
			failure("A LUT installation is running", "lut-install", r.tan));
	}

	// the server still sends a byte every 200 ms: only the deadline ends it
	EXPECT_EQ(next(*first, QStringLiteral("lut-install-update")), installUpdate(0, "Could not download LUT file"));
	EXPECT_EQ(spy.count(QStringLiteral("The LUT download did not finish within 3 s and was cancelled")), 1);
	EXPECT_EQ(readAll(lutPath()), oldLut);
	EXPECT_EQ(lutFiles().toStdString(), "lut_lin_tables.3d");

	EXPECT_EQ(ask(*second, installRequest(peer.url("/missing"), 4)), success("lut-install", 4));
	EXPECT_EQ(next(*second, QStringLiteral("lut-install-update")), installUpdate(0, "Could not download LUT file"));
	LutDownload::setDeadline(600000);
	EXPECT_LT(heap.growth(), 16 << 20);
}

// A large body (120 MB of noise, which does not compress) goes to a staging
// file and is unpacked from there: the heap grows by no more than the
// unpacking's buffer. Unpacked it is five tables' worth short of a LUT, so
// the old LUT stays (and no source loads a new one), and nothing of the
// download is left.
TEST_F(LutCommandsTest, ALargeBodyGoesThroughTheDiskNotTheHeap)
{
	const QByteArray oldLut = QByteArray("old LUT, must survive ").repeated(100);
	ASSERT_TRUE(writeAll(lutPath(), oldLut));

	QTemporaryDir dir;
	const QString body = dir.filePath(QStringLiteral("noise.zst"));
	constexpr qint64 UNPACKED = 5 * 24 * 1024 * 1024;
	ASSERT_TRUE(writeNoise(body, UNPACKED, 0x5eed));
	ASSERT_GT(QFileInfo(body).size(), UNPACKED);
	PythonHttpPeer peer(body);
	std::unique_ptr<LineClient> client = admin();

	testsupport::HeapPeak heap;
	EXPECT_EQ(ask(*client, installRequest(peer.url("/file"), 1)), success("lut-install", 1));
	EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")),
		installUpdate(0, QStringLiteral("LUT file has invalid length: %1 vs %2").arg(UNPACKED).arg(LUT_SIZE)));
	// packmill unpacks through one buffer of 24 MiB
	EXPECT_LT(heap.growth(), 32 << 20);

	EXPECT_EQ(readAll(lutPath()), oldLut);
	EXPECT_EQ(lutFiles().toStdString(), "lut_lin_tables.3d");
	EXPECT_TRUE(requests().empty());
}

// Over MQTT the API object of a message lives only for that message's
// replies; the installation it started still runs to its end, and its
// result is published on the response topic as a message of its own, as
// the other transports send it. The object goes afterwards.
TEST_F(LutCommandsTest, InstallOverMqttRunsToItsEndAndPublishesTheResult)
{
	QFile::remove(lutPath());
	HttpTestPeer peer;
	peer.on("GET", "/mqtt/lut_lin_tables.3d.zst", HttpTestPeer::withType("application/zstd", servedLut()));
	testsupport::MqttBroker broker;
	ASSERT_TRUE(broker.start());
	testsupport::MqttWatcher watcher(broker.port(), "Orvexium/JsonAPI/response");
	mqtt client(QJsonDocument(QJsonObject{ { "enable", true }, { "host", "127.0.0.1" }, { "port", broker.port() },
		{ "custom_topic", "" }, { "maxRetry", 0 } }));
	client.begin();

	// asked until answered: a request before the client's subscription is lost
	testsupport::MqttWatcher::Message reply;
	ASSERT_TRUE(waitFor([&]() {
		const size_t before = watcher.messages().size();
		watcher.publish("Orvexium/JsonAPI", R"({"command":"help","tan":1})");
		return watcher.waitForMessage("Orvexium/JsonAPI/response", reply, before, 500);
	}));

	const QString login = QStringLiteral(R"({"command":"authorize","subcommand":"login","password":"%1","tan":2})")
							  .arg(testsupport::kInitialPassword);
	const size_t seen = watcher.messages().size();
	watcher.publish("Orvexium/JsonAPI", ('[' + login + ',' + installRequest(peer.url("/mqtt"), 3) + ']').toUtf8());
	// (a late answer to one of the help requests above may come first)
	const auto firstIs = [](const char* command) {
		return [command](const QByteArray& payload) {
			const QJsonArray messages = QJsonDocument::fromJson(payload).array();
			return !messages.isEmpty() && messages[0].toObject().value("command") == QLatin1String(command);
		};
	};
	ASSERT_TRUE(watcher.waitForMessage("Orvexium/JsonAPI/response", firstIs("authorize-login"), reply, seen));
	const QJsonArray replies = QJsonDocument::fromJson(reply.payload).array();
	ASSERT_EQ(replies.size(), 2) << reply.payload.toStdString();
	EXPECT_EQ(replies[1].toObject(), success("lut-install", 3));

	// the update may come right behind the reply, already among the messages read with it
	ASSERT_TRUE(watcher.waitForMessage("Orvexium/JsonAPI/response", firstIs("lut-install-update"), reply, seen, 120000));
	EXPECT_EQ(QJsonDocument::fromJson(reply.payload).array(), QJsonArray{ installUpdate(1, QString()) })
		<< reply.payload.toStdString();
	EXPECT_TRUE(holdsServedLut(lutPath()));
	EXPECT_EQ(lutFiles().toStdString(), "lut_lin_tables.3d");
	EXPECT_EQ(requests(), (std::vector<Request>{ HDR_OFF, HDR_ON }));
	EXPECT_EQ(grabberSettings().value("hardware_saturation").toInt(), 33);
	EXPECT_TRUE(waitFor([&]() { return client.findChildren<OrvexAPI*>().isEmpty(); }));
}

// The program removes what a killed installation left in its data directory
// when it starts; files that only look alike stay.
TEST(LutLeftovers, AreGoneAfterTheNextStartOfTheProgram)
{
	QTemporaryDir userData;
	ASSERT_TRUE(leaveLeftovers(userData.path()));
	const QStringList alike{ QStringLiteral("lut_lin_tables.3d.download.partial"),
		QStringLiteral("my_lut_lin_tables.3d.zst.download") };
	for (const QString& name : alike)
		ASSERT_TRUE(writeAll(userData.filePath(name), "keep"));

	ProgramCopy program;
	DaemonProcess daemon(program.path(), { QStringLiteral("--userdata"), userData.path() });
	const auto gone = [&]() {
		return std::none_of(LEFTOVERS.cbegin(), LEFTOVERS.cend(),
			[&](const QString& name) { return QFile::exists(userData.filePath(name)); });
	};
	EXPECT_TRUE(waitFor([&]() { return gone() || !daemon.isRunning(); }, PROCESS_TIMEOUT_MS))
		<< daemon.out().toStdString() << daemon.err().toStdString();
	EXPECT_TRUE(gone()) << QDir(userData.path()).entryList(QDir::Files).join(' ').toStdString();
	for (const QString& name : alike)
		EXPECT_TRUE(QFile::exists(userData.filePath(name))) << name.toStdString();
}

// Without the administrator right nothing is downloaded.
TEST_F(LutCommandsTest, InstallNeedsTheAdministrator)
{
	HttpTestPeer peer;
	peer.on("GET", "/admin/lut_lin_tables.3d.zst", HttpTestPeer::status(404));
	std::unique_ptr<LineClient> plain = connect();
	EXPECT_EQ(ask(*plain, installRequest(peer.url(QStringLiteral("/plain")), 3)),
		failure("No Authorization", "lut-install", 3));

	// An administrator's download after it is the only one the peer sees.
	std::unique_ptr<LineClient> client = admin();
	EXPECT_EQ(ask(*client, installRequest(peer.url(QStringLiteral("/admin")), 4)), success("lut-install", 4));
	EXPECT_EQ(next(*client, QStringLiteral("lut-install-update")), installUpdate(0, "Could not download LUT file"));
	ASSERT_EQ(peer.requestCount(), 1u);
	EXPECT_EQ(peer.requests()[0].target, "/admin/lut_lin_tables.3d.zst");
}

// "stop" without a calibration has no effect; a second "capture" of the same
// client cancels and deletes the first calibration before the new one
// starts; "stop" ends it and switches the sources back.
TEST_F(LutCommandsTest, CaptureTwiceThenStop)
{
	showFlatbuffersInput();
	LogSpy spy({ QStringLiteral("CALIBRATOR") });
	std::unique_ptr<LineClient> client = connect();

	EXPECT_EQ(ask(*client, calibrationRequest("stop", 1)),
		failure("The command does not have any effect", "lut-calibration-stop", 1));

	EXPECT_EQ(ask(*client, calibrationRequest("capture", 2)), success("lut-calibration", 2));
	EXPECT_EQ(ask(*client, calibrationRequest("capture", 3)), success("lut-calibration", 3));
	// The first was gone before the reply, so before the second started.
	EXPECT_EQ(spy.count(DELETED), 1);

	const auto started = nextReport(*client, QStringLiteral("message"), QStringLiteral("Using flatbuffers"));
	ASSERT_TRUE(started);
	EXPECT_EQ(started->value("message").toString(),
		"Using flatbuffers/protobuffers as a source<br/>Waiting for first captured test board..");

	EXPECT_EQ(ask(*client, calibrationRequest("stop", 4)), success("lut-calibration", 4));
	EXPECT_EQ(spy.count(DELETED), 2);
	EXPECT_EQ(lastRequests(3), (std::vector<Request>{ HDR_OFF, HDR_ON, FLAT_ON }));
	EXPECT_EQ(ask(*client, calibrationRequest("stop", 5)),
		failure("The command does not have any effect", "lut-calibration-stop", 5));
}

// One calibration in the process: another client's "capture" is refused
// while one is held, and accepted once it was stopped.
TEST_F(LutCommandsTest, SecondClientRefused)
{
	showFlatbuffersInput();
	std::unique_ptr<LineClient> first = connect();
	std::unique_ptr<LineClient> second = connect();

	EXPECT_EQ(ask(*first, calibrationRequest("capture", 1)), success("lut-calibration", 1));
	EXPECT_EQ(ask(*second, calibrationRequest("capture", 2)),
		failure("A LUT calibration of another client is running", "lut-calibration-capture", 2));
	EXPECT_EQ(ask(*second, calibrationRequest("stop", 3)),
		failure("The command does not have any effect", "lut-calibration-stop", 3));

	EXPECT_EQ(ask(*first, calibrationRequest("stop", 4)), success("lut-calibration", 4));
	EXPECT_EQ(ask(*second, calibrationRequest("capture", 5)), success("lut-calibration", 5));
	EXPECT_EQ(ask(*second, calibrationRequest("stop", 6)), success("lut-calibration", 6));
}

// A calibration ends with its client: with its connection, and with its
// "lut-calibration-update" subscription (left here by logging out). It is
// cancelled and deleted, the sources are switched back, and the calibration
// is free for other clients.
TEST_F(LutCommandsTest, CalibrationEndsWithItsClient)
{
	showFlatbuffersInput();
	struct Case
	{
		const char* name;
		bool subscribed;
		std::function<void(std::unique_ptr<LineClient>&)> end;
	};
	const Case cases[] = {
		{ "connection closed", false, [](std::unique_ptr<LineClient>& client) { client.reset(); } },
		{ "subscription left", true,
			[](std::unique_ptr<LineClient>& client) {
				EXPECT_EQ(ask(*client, QStringLiteral(R"({"command":"authorize","subcommand":"logout","tan":3})")),
					success("authorize-logout", 3));
			} },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogSpy spy({ QStringLiteral("CALIBRATOR") });
		std::unique_ptr<LineClient> client = connect();
		if (c.subscribed)
		{
			const auto reply =
				ask(*client, QStringLiteral(R"({"command":"serverinfo","subscribe":["lut-calibration-update"],"tan":1})"));
			ASSERT_TRUE(reply && reply->value("success").toBool());
		}
		EXPECT_EQ(ask(*client, calibrationRequest("capture", 2)), success("lut-calibration", 2));
		ASSERT_TRUE(nextReport(*client, QStringLiteral("message"), QStringLiteral("Using flatbuffers")));

		c.end(client);
		ASSERT_TRUE(waitFor([&]() { return spy.count(DELETED) == 1; }));
		EXPECT_EQ(lastRequests(3), (std::vector<Request>{ HDR_OFF, HDR_ON, FLAT_ON }));

		std::unique_ptr<LineClient> other = connect();
		EXPECT_EQ(ask(*other, calibrationRequest("capture", 4)), success("lut-calibration", 4));
		EXPECT_EQ(ask(*other, calibrationRequest("stop", 5)), success("lut-calibration", 5));
	}
}

// Test boards sent as NV12 pictures to a flatbuffers server: the server
// decodes them through the calibrator's pass-through table, every board is
// reported once and the processing starts with the server paused; "stop"
// resumes it.
TEST_F(LutCommandsTest, BoardsThroughTheFlatbuffersServer)
{
	testsupport::useOwnTempDir();
	QTemporaryDir flatRoot;
	ASSERT_TRUE(flattest::writeLut(flatRoot.filePath("lut_lin_tables.3d"), flattest::kLutColours));
	const quint16 flatPort = flattest::freePort();
	auto* flatThread = new QThread();
	auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
	// Clients stay connected through the calibrator's pauses.
	auto* flatServer = new FlatBuffersServer(netOrigin, flattest::serverConfig(flatPort, { { "timeout", 600 } }),
		flatRoot.path());
	flatServer->moveToThread(flatThread);
	QObject::connect(flatThread, &QThread::started, flatServer, &FlatBuffersServer::initServer);
	// As the daemon wires it: the global HDR switch reloads the server's LUT.
	QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalRequestComponent, flatServer,
		&FlatBuffersServer::signalRequestSourceHandler);
	flatThread->start();

	const testboards::Signal signal = testboards::pqBt2020Limited(1000);
	const auto frame = [&](int board) {
		const testboards::Nv12 planes = testboards::toNv12(testboards::board(board, signal, 1280, 720));
		FlatBuffersParser::Builder builder;
		const auto y = builder.CreateVector(planes.luma);
		const auto uv = builder.CreateVector(planes.chroma);
		const auto image = flattest::fb::CreateNV12Image(builder, y, uv, planes.width, planes.height, 0, 0);
		const auto command = flattest::fb::CreateImageCommand(builder, flattest::fb::ImageType::NV12Image, image.Union());
		builder.Finish(flattest::fb::CreateRequest(builder, flattest::fb::Command::ImageCommand, command.Union()));
		return flattest::FlatClient::frame(builder);
	};

	flattest::FlatClient sender;
	ASSERT_TRUE(waitFor([&]() { return sender.connectTcp(flatPort); }));
	sender.send(frame(0));
	ASSERT_TRUE(sender.nextReply());
	ASSERT_TRUE(waitFor([]() { return visibleComponent() == orvexium::FLATBUFSERVER; }));

	std::unique_ptr<LineClient> client = connect();
	EXPECT_EQ(ask(*client, calibrationRequest("capture", 1)), success("lut-calibration", 1));
	ASSERT_TRUE(nextReport(*client, QStringLiteral("message"), QStringLiteral("Using flatbuffers")));

	for (const int board : { 3, 0, 1, 2, 4, 5, 6, 7 })
	{
		const QByteArray request = frame(board);
		for (int i = 0; i < 4; ++i)
		{
			sender.send(request);
			ASSERT_TRUE(sender.nextReply()) << board;
		}
		const auto captured = nextReport(*client, QStringLiteral("message"), QStringLiteral("Captured test board"));
		ASSERT_TRUE(captured) << board;
		EXPECT_EQ(captured->value("message").toString(),
			QStringLiteral("Captured test board: %1<br/>Waiting for the next one...").arg(board));
	}
	const auto processing = nextReport(*client, QStringLiteral("message"), QStringLiteral("All boards are captured"));
	ASSERT_TRUE(processing);
	EXPECT_TRUE(processing->value("start").toBool());
	// The paused server lets its clients go.
	EXPECT_TRUE(sender.waitClosed());
	ASSERT_TRUE(waitFor([&]() { return lastRequests(1) == std::vector<Request>{ FLAT_OFF }; }));

	EXPECT_EQ(ask(*client, calibrationRequest("stop", 2)), success("lut-calibration", 2));
	EXPECT_EQ(lastRequests(3), (std::vector<Request>{ HDR_OFF, HDR_ON, FLAT_ON }));
	flattest::FlatClient again;
	EXPECT_TRUE(waitFor([&]() { return again.connectTcp(flatPort); }));

	SmartPointer::deleteObjectInThread(QStringLiteral("FlatBuffersServer"), flatThread, flatServer);
}
