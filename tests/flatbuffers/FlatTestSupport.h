#pragma once

// Helpers of the flatbuffers tests: a recorder of what reaches the signal
// hub, a client on TCP or on the local socket that frames requests and reads
// the replies, request builders for what the codec does not encode itself,
// a LUT file with one colour per table, and a server living in the test's
// thread.

#include <flatbuffers/server/FlatBuffersParser.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/LutLoader.h>
#include <utils/NetOrigin.h>

#include <image_stream_generated.h>

#include <common/FreePort.h>
#include <common/OwnTempDir.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMutex>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <zstd.h>

#include <memory>
#include <optional>
#include <vector>

namespace flattest {

using testsupport::waitFor;
namespace fb = orvexium::flatbuf;

using testsupport::freePort;

// Everything the servers hand to the signal hub, in order.
class HubRecorder
{
public:
	struct Picture
	{
		int priority;
		Image<ColorRgb> image;
		int timeout;
		orvexium::Components origin;
		QString description;
	};
	struct Color
	{
		int priority;
		std::vector<ColorRgb> colors;
		int timeout;
		orvexium::Components origin;
		QString description;
	};

	HubRecorder()
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connections << QObject::connect(hub, &GlobalSignals::SignalSetGlobalImage, hub,
			[this](int priority, const Image<ColorRgb>& image, int timeout, orvexium::Components origin,
				const QString& description) {
				pictures.push_back({ priority, image, timeout, origin, description });
				events << QStringLiteral("image %1").arg(priority);
			},
			Qt::DirectConnection);
		_connections << QObject::connect(hub, &GlobalSignals::SignalSetGlobalColor, hub,
			[this](int priority, const std::vector<ColorRgb>& colors, int timeout, orvexium::Components origin,
				const QString& description) {
				this->colors.push_back({ priority, colors, timeout, origin, description });
				events << QStringLiteral("color %1").arg(priority);
			},
			Qt::DirectConnection);
		_connections << QObject::connect(hub, &GlobalSignals::SignalClearGlobalInput, hub,
			[this](int priority, bool) { events << QStringLiteral("clear %1").arg(priority); }, Qt::DirectConnection);
		_connections << QObject::connect(hub, &GlobalSignals::SignalLutRequest, hub,
			[this]() { ++lutRequests; }, Qt::DirectConnection);
	}

	~HubRecorder()
	{
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	std::vector<Picture> pictures;
	std::vector<Color> colors;
	// "image P", "color P", "clear P" in the order they came
	QStringList events;
	int lutRequests = 0;

private:
	QList<QMetaObject::Connection> _connections;
};

// A reply as the server sent it.
struct Reply
{
	std::optional<QString> error;
	int registered = -1;
};

// A flatbuffers client: each request a 4-byte big-endian length and the buffer.
class FlatClient
{
public:
	bool connectTcp(quint16 port, const QHostAddress& from = QHostAddress())
	{
		// connected, even when the server closes the connection at once
		_device = &_tcp;
		if (!from.isNull() && !_tcp.bind(from, 0))
			return false;
		bool connected = false;
		const auto connection = QObject::connect(&_tcp, &QTcpSocket::connected, [&connected] { connected = true; });
		_tcp.connectToHost(QHostAddress::LocalHost, port);
		waitFor([&] { return connected || _tcp.state() == QAbstractSocket::UnconnectedState; });
		QObject::disconnect(connection);
		return connected;
	}

	bool connectLocal()
	{
		_device = &_local;
		_local.connectToServer(QString::fromLatin1(FlatBuffersServer::LOCAL_SOCKET_NAME));
		return waitFor([this] { return _local.state() == QLocalSocket::ConnectedState; });
	}

	static QByteArray frame(const uint8_t* data, size_t size)
	{
		QByteArray bytes;
		const uint32_t n = uint32_t(size);
		bytes.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
		bytes.append(reinterpret_cast<const char*>(data), qsizetype(size));
		return bytes;
	}

	static QByteArray frame(const FlatBuffersParser::Builder& builder)
	{
		return frame(builder.GetBufferPointer(), builder.GetSize());
	}

	void sendRaw(const QByteArray& bytes)
	{
		_device->write(bytes);
		flush();
	}

	void send(const QByteArray& framed) { sendRaw(framed); }

	void flush()
	{
		if (_device == &_tcp)
			_tcp.flush();
		else
			_local.flush();
	}

	// The next reply, or nothing when none came in time.
	std::optional<Reply> nextReply(int timeoutMs = testsupport::kWaitMs)
	{
		std::optional<Reply> reply;
		waitFor(
			[&] {
				_buffer.append(_device->readAll());
				reply = takeReply();
				return reply.has_value() || !connected();
			},
			timeoutMs);
		return reply;
	}

	bool connected() const
	{
		return _device == &_tcp ? _tcp.state() == QAbstractSocket::ConnectedState
								: _local.state() == QLocalSocket::ConnectedState;
	}

	bool waitClosed()
	{
		return waitFor([this] {
			_buffer.append(_device->readAll());
			return !connected();
		});
	}

	QTcpSocket& tcp() { return _tcp; }

private:
	std::optional<Reply> takeReply()
	{
		if (_buffer.size() < 4)
			return std::nullopt;
		const auto* b = reinterpret_cast<const uint8_t*>(_buffer.constData());
		const uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
		if (uint32_t(_buffer.size()) < n + 4)
			return std::nullopt;

		// aligned copy for the verifier
		std::vector<uint32_t> aligned((n + 3) / 4 + 1);
		std::memcpy(aligned.data(), b + 4, n);
		_buffer.remove(0, qsizetype(n) + 4);

		const auto* data = reinterpret_cast<const uint8_t*>(aligned.data());
		flatbuffers::Verifier verifier(data, n);
		Reply reply;
		if (!verifier.VerifyBuffer<fb::Reply>(nullptr))
		{
			reply.error = QStringLiteral("<unverifiable reply>");
			return reply;
		}
		const fb::Reply* root = flatbuffers::GetRoot<fb::Reply>(data);
		if (root->error() != nullptr)
			reply.error = QString::fromStdString(root->error()->str());
		reply.registered = root->registered();
		return reply;
	}

	QTcpSocket _tcp;
	QLocalSocket _local;
	QIODevice* _device = &_tcp;
	QByteArray _buffer;
};

// Requests the codec has no encoder for, built with the generated code.
inline QByteArray clearRequest(int priority)
{
	FlatBuffersParser::Builder builder;
	builder.Finish(fb::CreateRequest(builder, fb::Command::ClearCommand, fb::CreateClearCommand(builder, priority).Union()));
	return FlatClient::frame(builder);
}

inline QByteArray colorRequest(uint8_t r, uint8_t g, uint8_t b, int duration = -1)
{
	FlatBuffersParser::Builder builder;
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeColorCommand(builder, r, g, b, duration, data, size);
	return FlatClient::frame(data, size);
}

inline QByteArray registerRequest(int priority, const char* origin)
{
	FlatBuffersParser::Builder builder;
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeRegisterCommand(builder, priority, origin, data, size);
	return FlatClient::frame(data, size);
}

// An RGB picture of one colour; width or height < 0 leaves the field out.
inline QByteArray rgbRequest(int width, int height, ColorRgb color, int dataBytes = -1)
{
	const size_t bytes = dataBytes >= 0 ? size_t(dataBytes) : size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3;
	std::vector<uint8_t> pixels(bytes);
	for (size_t i = 0; i + 2 < bytes; i += 3)
	{
		pixels[i] = color.red;
		pixels[i + 1] = color.green;
		pixels[i + 2] = color.blue;
	}
	FlatBuffersParser::Builder builder;
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeImageCommand(builder, pixels.data(), pixels.size(), width, height, data, size);
	return FlatClient::frame(data, size);
}

struct Nv12Picture
{
	int width = 0;
	int height = 0;
	int lumaBytes = -1;   // -1: width x height
	int chromaBytes = -1; // -1: width x height / 2; 0: no chroma plane
	int strideY = 0;
	int strideUV = 0;
	uint8_t y = 0;
	uint8_t u = 0;
	uint8_t v = 0;
};

inline QByteArray nv12Request(const Nv12Picture& p)
{
	const size_t luma = p.lumaBytes >= 0 ? size_t(p.lumaBytes) : size_t(p.width) * size_t(p.height);
	const size_t chroma = p.chromaBytes >= 0 ? size_t(p.chromaBytes) : size_t(p.width) * size_t(p.height) / 2;
	const size_t lumaPixels = size_t(p.width) * size_t(p.height);
	std::vector<uint8_t> y(luma, p.y);
	// luma bytes past width x height are the chroma carried in the luma plane
	for (size_t i = lumaPixels; i < luma; ++i)
		y[i] = ((i - lumaPixels) % 2 == 0) ? p.u : p.v;
	std::vector<uint8_t> uv(chroma);
	for (size_t i = 0; i < chroma; ++i)
		uv[i] = (i % 2 == 0) ? p.u : p.v;

	FlatBuffersParser::Builder builder;
	const auto dataY = builder.CreateVector(y);
	const auto dataUV = chroma > 0 ? builder.CreateVector(uv) : flatbuffers::Offset<flatbuffers::Vector<uint8_t>>();
	const auto image = fb::CreateNV12Image(builder, dataY, dataUV, p.width, p.height, p.strideY, p.strideUV);
	const auto command = fb::CreateImageCommand(builder, fb::ImageType::NV12Image, image.Union());
	builder.Finish(fb::CreateRequest(builder, fb::Command::ImageCommand, command.Union()));
	return FlatClient::frame(builder);
}

// A LUT file whose table k maps every input to colours[k]; zstd-compressed
// as "<path>.zst" (a constant table packs into a few kilobytes).
inline bool writeLut(const QString& path, const std::vector<ColorRgb>& colours)
{
	ZSTD_CCtx* context = ZSTD_createCCtx();
	std::vector<uint8_t> table(size_t(LutLoader::LUT_TABLE_SIZE));
	std::vector<uint8_t> out(ZSTD_CStreamOutSize());
	QFile file(path + QStringLiteral(".zst"));
	bool ok = context != nullptr && file.open(QIODevice::WriteOnly);
	for (size_t k = 0; ok && k < colours.size(); ++k)
	{
		for (size_t i = 0; i < table.size(); i += 3)
		{
			table[i] = colours[k].red;
			table[i + 1] = colours[k].green;
			table[i + 2] = colours[k].blue;
		}
		const bool last = k + 1 == colours.size();
		ZSTD_inBuffer input{ table.data(), table.size(), 0 };
		size_t left = 0;
		do
		{
			ZSTD_outBuffer output{ out.data(), out.size(), 0 };
			left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			ok = !ZSTD_isError(left) && file.write(reinterpret_cast<const char*>(out.data()), qint64(output.pos)) == qint64(output.pos);
		} while (ok && (last ? left != 0 : input.pos < input.size));
	}
	ZSTD_freeCCtx(context);
	return ok;
}

// The colours of the three tables of the test LUT.
inline const std::vector<ColorRgb> kLutColours{ ColorRgb(10, 0, 0), ColorRgb(0, 20, 0), ColorRgb(0, 0, 30) };

inline QJsonDocument serverConfig(quint16 port, const QJsonObject& extra = {})
{
	QJsonObject config{ { "enable", true }, { "port", port }, { "timeout", 5 }, { "hdrToneMapping", false },
		{ "quarterOfFrameMode", false } };
	for (auto it = extra.begin(); it != extra.end(); ++it)
		config[it.key()] = it.value();
	return QJsonDocument(config);
}

// A server in the test's thread (its clients' sockets too, so every wait
// runs both), with its own user data directory for LUT files.
class FlatServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		testsupport::useOwnTempDir();
		GlobalSignals::registerMetaTypes();
		_port = freePort();
	}

	void TearDown() override { _server.reset(); }

	FlatBuffersServer& startServer(const QJsonObject& extra = {})
	{
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		_server = std::make_unique<FlatBuffersServer>(_netOrigin, serverConfig(_port, extra), _userData.path());
		_server->initServer();
		EXPECT_EQ(_server->serverPort(), _port);
		return *_server;
	}

	std::unique_ptr<FlatClient> client()
	{
		auto c = std::make_unique<FlatClient>();
		EXPECT_TRUE(c->connectTcp(_port));
		return c;
	}

	QString lutPath(const QString& name = QStringLiteral("lut_lin_tables.3d")) const
	{
		return _userData.filePath(name);
	}

	QTemporaryDir _userData;
	quint16 _port = 0;
	std::shared_ptr<NetOrigin> _netOrigin;
	std::unique_ptr<FlatBuffersServer> _server;
};

} // namespace flattest
