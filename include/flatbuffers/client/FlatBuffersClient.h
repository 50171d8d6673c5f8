#pragma once

// Sends pictures and colours to a flatbuffers image server of another host
// ("host:port" over TCP) or of this one (the local socket "orvexium-domain")
// with the flatbuffers image protocol. It keeps trying to connect every
// 5000 ms, registers with an origin and a priority, lets at most one picture
// go unanswered (a stalled server gets one a second) and warns when the
// network is slow. A server that sends malformed replies is disconnected
// after a few in a row (and connected again by the timer); a well-formed
// error reply (a message the server refused) is logged and the connection
// stays. What the server causes in the log is limited to the first line of
// each kind a minute and a summary of the rest. A server named by a host
// name is looked up before each connection, asynchronously (HostLookup):
// nothing of the owner's thread waits for the resolver. Lives and runs in
// its owner's thread; the owner feeds it through its two signals.

#include <flatbuffers/server/FlatBuffersParser.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HostLookup;
class Logger;
class PeerLogGate;
class QIODevice;
class QLocalSocket;
class QTcpSocket;
class QTimer;

class FlatBuffersClient : public QObject
{
	Q_OBJECT

public:
	// The address that means the local socket; a port after it is ignored.
	static constexpr const char* LOCAL_SOCKET_NAME = "orvexium-domain";

	static constexpr int RECONNECT_INTERVAL_MS = 5000;
	// An unanswered picture holds back the next one for at most this long.
	static constexpr int64_t PICTURE_RELEASE_MS = 1000;
	// A picture sent later than this after the previous one is worth a warning.
	static constexpr int64_t SLOW_PICTURE_MS = 300;
	// The longest reply taken, and the longest message a server accepts.
	static constexpr uint32_t MAX_FRAME_SIZE = 10000000;
	// Malformed replies in a row after which the connection is closed.
	static constexpr int MAX_MALFORMED_REPLIES = 3;

	// `address` is "orvexium-domain" (optionally with a port) or "host:port".
	// skipReplies leaves replies unread and sends no registration on
	// connecting. Afterwards the owner reads getErrorText(): when it is not
	// empty the client is unusable and is deleted.
	FlatBuffersClient(QObject* parent, const QString& origin, const QString& address, int priority,
		bool skipReplies);
	~FlatBuffersClient() override;

	// Why the client could not be set up; empty when it works.
	QString getErrorText() const;

	// Decides on each address a host name led to, before it is connected:
	// false refuses it, and the client stops connecting for good. Set right
	// after construction; a numeric address is the owner's to check.
	using AddressCheck = std::function<bool(const QHostAddress& address)>;
	void setAddressCheck(AddressCheck check);

	// While one lives, the clients of its thread encode a picture once for
	// all of them, with the builder given (which keeps its memory from one
	// picture to the next): the owner that sends one picture to several
	// servers opens it around the sending. The picture must stay unchanged
	// meanwhile.
	class SharedEncoding
	{
	public:
		explicit SharedEncoding(FlatBuffersParser::Builder& builder);
		~SharedEncoding();
		SharedEncoding(const SharedEncoding&) = delete;
		SharedEncoding& operator=(const SharedEncoding&) = delete;

	private:
		friend class FlatBuffersClient;
		// The message of the picture, encoding it first when it is another one.
		void message(const Image<ColorRgb>& image, uint8_t*& buffer, size_t& size);

		SharedEncoding* _previous;
		Image<ColorRgb> _picture;
		bool _encoded;
		FlatBuffersParser::Builder& _builder;
		uint8_t* _buffer;
		size_t _size;
	};

signals:
	void SignalImageToSend(const Image<ColorRgb>& image);
	void SignalSetColor(ColorRgb color, int duration);

public slots:
	void sendImage(const Image<ColorRgb>& image);
	void setColorHandler(ColorRgb color, int duration);

private slots:
	void connectToHost();
	void readData();
	void connected();

private:
	// Writes one finished message (after the registration while not
	// registered); false when it was dropped.
	bool sendMessage(const uint8_t* buffer, size_t size, bool picture);
	// Notices a new socket state (logs it, forgets the registration); false
	// while the socket is not connected.
	bool checkState();
	// Takes the reply of `size` bytes now in the reply buffer; false when
	// the connection was closed for it.
	bool handleReply(uint32_t size);
	void resetReplies();
	// Closes the connection; the reconnect timer connects again.
	void dropConnection();
	// Connects to the next address the server's name led to, unless refused.
	void connectToNextAddress();
	// The server as the log names it: "host:port" or the socket name.
	QString serverName() const;
	// True when a line of that level about the server, counted under `kind`, may be written now.
	bool admitLine(int level, const char* kind);

	QTcpSocket* _tcpSocket;
	QLocalSocket* _localSocket;
	// Whichever socket exists.
	QIODevice* _device;
	QString _origin;
	int _priority;
	QString _host;
	quint16 _port;
	QTimer* _timer;
	int _prevSocketState;
	Logger* _log;
	QString _error;
	std::unique_ptr<FlatBuffersParser::Builder> _builder;
	// The registration as it goes on the wire: it never changes.
	QByteArray _registration;
	bool _registered;
	bool _awaitingReply;
	int64_t _lastSendTime;

	// Replies come in the order of the messages: counting both tells which
	// message a reply answers, so the picture flow opens only with the answer
	// to the last picture, not with that of a registration or a colour sent
	// beside it.
	uint64_t _messagesSent;
	uint64_t _repliesReceived;
	uint64_t _lastPictureMessage;

	// The reply being received: its length (0 while waiting for a header),
	// and its bytes so far, 4-byte aligned for the decoder.
	uint32_t _replySize;
	uint32_t _replyReceived;
	uint8_t _header[4];
	int _headerBytes;
	std::vector<uint32_t> _replyBuffer;

	// Each kind of dropped message is logged once until one gets through again.
	bool _oversizeLogged;
	bool _backlogLogged;

	// Malformed replies since the last good one on this connection.
	int _malformedReplies;
	PeerLogGate* _peerLog;

	AddressCheck _addressCheck;
	bool _refused = false;
	// The lookup of the server's name while one runs, and the addresses it
	// found that were not tried yet.
	QPointer<HostLookup> _lookup;
	QList<QHostAddress> _addresses;
};
