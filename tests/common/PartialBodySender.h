#pragma once

// A raw non-blocking connection to the web server that sends a request head
// declaring a body and then part of it, from one shared buffer (so that a
// crowd of them holds no copy per client), and waits: what a server holds for
// bodies being read, and when it refuses one.

#include <common/SlowReaderSocket.h>

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class PartialBodySender
{
public:
	// From 127.0.0.`fromLast`: a POST to /json-rpc declaring `declared` bytes,
	// of which `toSend` are sent.
	PartialBodySender(quint16 port, int fromLast, qint64 declared, qint64 toSend)
		: PartialBodySender(port, fromLast,
			  "POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
				  + QByteArray::number(declared) + "\r\n\r\n",
			  toSend)
	{
	}
	// From 127.0.0.`fromLast`: `head`, then `toSend` bytes of spaces (the
	// start of a WebSocket message, for example).
	PartialBodySender(quint16 port, int fromLast, QByteArray head, qint64 toSend)
		: _fd(connectFrom(port, loopbackHost(fromLast), false))
		, _toSend(toSend)
		, _head(std::move(head))
	{
		_open = _fd >= 0 && ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK) == 0;
	}
	~PartialBodySender() { close(); }

	PartialBodySender(const PartialBodySender&) = delete;
	PartialBodySender& operator=(const PartialBodySender&) = delete;

	// Sends what the connection takes now; true once all is sent or it is closed.
	bool pump()
	{
		static const QByteArray chunk(1024 * 1024, ' ');
		while (_open && _sent < _head.size() + _toSend)
		{
			const bool head = _sent < _head.size();
			const char* data = head ? _head.constData() + _sent : chunk.constData();
			const qint64 size = head ? _head.size() - _sent : std::min<qint64>(chunk.size(), _head.size() + _toSend - _sent);
			const ssize_t written = ::send(_fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
			if (written < 0)
			{
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
					return false;
				_open = false;
				break;
			}
			_sent += written;
		}
		return true;
	}

	// What the server answered so far (a refusal), and whether it closed.
	QByteArray received()
	{
		char buffer[4096];
		ssize_t got = 0;
		while (_fd >= 0 && (got = ::recv(_fd, buffer, sizeof(buffer), 0)) > 0)
			_received.append(buffer, got);
		if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
			_open = false;
		return _received;
	}

	// Whether the server answered 503 (the body did not fit).
	bool refused() { return received().startsWith("HTTP/1.1 503"); }

	// Whether the server has ended the connection (or it was closed here).
	bool closed()
	{
		received();
		return !_open;
	}

	// The connection's descriptor, -1 once it was closed here.
	int descriptor() const { return _fd; }

	void close()
	{
		if (_fd >= 0)
			::close(_fd);
		_fd = -1;
		_open = false;
	}

private:
	int _fd = -1;
	bool _open = false;
	qint64 _toSend;
	qint64 _sent = 0;
	QByteArray _head;
	QByteArray _received;
};

} // namespace testsupport
