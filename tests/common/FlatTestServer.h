#pragma once

// A flatbuffers image server for tests, on 127.0.0.1 in the test's thread:
// it cuts the frames from the stream, decodes each with the codec, records
// what came (in order, with the connection it came on) and answers with the
// codec's reply at once, after a set delay or never. It can also answer
// with a reply of another priority, or send bytes of its own.

#include <flatbuffers/server/FlatBuffersParser.h>
#include <utils/ColorRgb.h>

#include <image_stream_generated.h>

#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FlatTestServer
{
public:
	enum Kind
	{
		COLOR = FlatBuffersParser::COLOR_COMMAND,
		IMAGE = FlatBuffersParser::IMAGE_COMMAND,
		CLEAR = FlatBuffersParser::CLEAR_COMMAND,
		REGISTER = FlatBuffersParser::REGISTER_COMMAND,
		INVALID = FlatBuffersParser::DECODE_ERROR
	};

	struct Message
	{
		int kind = INVALID;
		// the connection it came on, counted from 1
		int connection = 0;
		// registration: origin and priority
		QString origin;
		int priority = 0;
		// colour
		ColorRgb color;
		int duration = -1;
		// picture
		int width = 0;
		int height = 0;
		ColorRgb firstPixel;
		// pictures of this connection whose reply had not been sent when this one came
		int unansweredPictures = 0;
	};

	// Replies: at once (0), after that many milliseconds, or never (NEVER).
	static constexpr int NEVER = -1;

	explicit FlatTestServer(quint16 port = 0) { listen(port); }

	~FlatTestServer() { close(); }

	FlatTestServer(const FlatTestServer&) = delete;
	FlatTestServer& operator=(const FlatTestServer&) = delete;

	bool listen(quint16 port = 0)
	{
		if (!_server.listen(QHostAddress::LocalHost, port != 0 ? port : _port))
			return false;
		_port = _server.serverPort();
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() { accept(); });
		return true;
	}

	// Stops listening and closes every connection.
	void close()
	{
		_server.disconnect();
		_server.close();
		for (const std::shared_ptr<Connection>& connection : _connections)
		{
			if (connection->socket != nullptr)
			{
				connection->socket->disconnect();
				connection->socket->abort();
				connection->socket->deleteLater();
				connection->socket = nullptr;
			}
		}
	}

	quint16 port() const { return _port; }
	QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }

	void setReplyDelay(int ms) { _replyDelay = ms; }
	// Every reply carries `registered` = priority instead of the codec's reply.
	void setRegisteredReply(std::optional<int> priority) { _registeredReply = priority; }
	// Connections accepted from now on are not read (a server that hangs).
	void setReading(bool reading) { _reading = reading; }

	// Writes raw bytes to the newest connection.
	void sendRaw(const QByteArray& bytes)
	{
		if (!_connections.empty() && _connections.back()->socket != nullptr)
		{
			_connections.back()->socket->write(bytes);
			_connections.back()->socket->flush();
		}
	}

	const std::vector<Message>& messages() const { return _messages; }

	std::vector<Message> messagesOf(int kind) const
	{
		std::vector<Message> found;
		for (const Message& message : _messages)
			if (message.kind == kind)
				found.push_back(message);
		return found;
	}

	int count(int kind) const { return static_cast<int>(messagesOf(kind).size()); }
	int connections() const { return static_cast<int>(_connections.size()); }
	int openConnections() const
	{
		int open = 0;
		for (const std::shared_ptr<Connection>& connection : _connections)
			open += connection->socket != nullptr ? 1 : 0;
		return open;
	}

	bool waitCount(int kind, int atLeast, int timeoutMs = kWaitMs)
	{
		return waitFor([&]() { return count(kind) >= atLeast; }, timeoutMs);
	}

	// Waits until every reply due has been written.
	bool waitReplied()
	{
		return waitFor([this]() {
			for (const std::shared_ptr<Connection>& connection : _connections)
				if (connection->pendingReplies > 0)
					return false;
			return true;
		});
	}

private:
	struct Connection
	{
		QTcpSocket* socket = nullptr;
		int index = 0;
		QByteArray buffer;
		int unansweredPictures = 0;
		int pendingReplies = 0;
	};

	void accept()
	{
		while (QTcpSocket* socket = _server.nextPendingConnection())
		{
			auto connection = std::make_shared<Connection>();
			connection->socket = socket;
			connection->index = static_cast<int>(_connections.size()) + 1;
			// not reading: Qt takes no more than a byte, the rest stays with the kernel
			if (!_reading)
				socket->setReadBufferSize(1);
			_connections.push_back(connection);
			QObject::connect(socket, &QTcpSocket::readyRead, [this, connection]() { read(connection); });
			QObject::connect(socket, &QTcpSocket::disconnected, [connection]() {
				if (connection->socket != nullptr)
				{
					connection->socket->deleteLater();
					connection->socket = nullptr;
				}
			});
			read(connection);
		}
	}

	void read(const std::shared_ptr<Connection>& shared)
	{
		Connection& connection = *shared;
		if (!_reading || connection.socket == nullptr)
			return;
		connection.buffer += connection.socket->readAll();
		while (connection.buffer.size() >= 4)
		{
			const auto* bytes = reinterpret_cast<const uint8_t*>(connection.buffer.constData());
			const uint32_t length =
				(uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
			if (uint32_t(connection.buffer.size()) < length + 4)
				return;
			// aligned for the verifier
			std::vector<uint32_t> frame(length / 4 + 1);
			std::memcpy(frame.data(), bytes + 4, length);
			connection.buffer.remove(0, qsizetype(length) + 4);
			handle(shared, reinterpret_cast<const uint8_t*>(frame.data()), length);
		}
	}

	void handle(const std::shared_ptr<Connection>& shared, const uint8_t* data, uint32_t length)
	{
		Connection& connection = *shared;
		Message message;
		message.connection = connection.index;
		int priority = 140;
		std::string origin;
		int duration = -1;
		FlatBuffersParser::FlatbuffersTransientImage image{};
		uint8_t rgb[3] = { 0, 0, 0 };
		uint8_t* reply = nullptr;
		size_t replySize = 0;
		message.kind = FlatBuffersParser::decodeClientMessage(_builder, data, length, priority, origin, duration, image,
			rgb, reply, replySize);
		message.priority = priority;
		message.origin = QString::fromStdString(origin);
		message.duration = duration;
		message.color = ColorRgb(rgb[0], rgb[1], rgb[2]);
		if (message.kind == IMAGE)
		{
			message.width = image.width;
			message.height = image.height;
			if (image.firstPlane.data != nullptr && image.firstPlane.size >= 3)
				message.firstPixel =
					ColorRgb(image.firstPlane.data[0], image.firstPlane.data[1], image.firstPlane.data[2]);
			message.unansweredPictures = connection.unansweredPictures;
			++connection.unansweredPictures;
		}
		_messages.push_back(message);

		QByteArray answer(reinterpret_cast<const char*>(reply), qsizetype(replySize));
		if (_registeredReply)
		{
			_builder.Clear();
			orvexium::flatbuf::ReplyBuilder table(_builder);
			table.add_registered(*_registeredReply);
			_builder.Finish(table.Finish());
			answer = QByteArray(reinterpret_cast<const char*>(_builder.GetBufferPointer()), qsizetype(_builder.GetSize()));
		}
		_builder.Clear();
		if (_replyDelay == NEVER)
			return;

		const uint32_t n = uint32_t(answer.size());
		QByteArray framed;
		framed.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n)).append(answer);
		const bool picture = message.kind == IMAGE;
		++connection.pendingReplies;
		auto send = [shared, framed, picture]() {
			--shared->pendingReplies;
			if (picture)
				--shared->unansweredPictures;
			if (shared->socket != nullptr)
			{
				shared->socket->write(framed);
				shared->socket->flush();
			}
		};
		if (_replyDelay == 0)
			send();
		else
			QTimer::singleShot(_replyDelay, connection.socket, send);
	}

	QTcpServer _server;
	quint16 _port = 0;
	std::vector<std::shared_ptr<Connection>> _connections;
	std::vector<Message> _messages;
	FlatBuffersParser::Builder _builder{ FlatBuffersParser::BUILDER_INITIAL_SIZE };
	int _replyDelay = 0;
	std::optional<int> _registeredReply;
	bool _reading = true;
};

} // namespace testsupport
