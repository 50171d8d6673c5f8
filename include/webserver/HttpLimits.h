#pragma once

// The bounds of the embedded HTTP server and its WebSocket connections: what a
// client may send, what may wait unsent for it, and how long it may stay
// silent. The defaults are the program's; tests shorten the times.

#include <QtGlobal>

struct HttpLimits
{
	// A request line longer than this: 414. A header line longer, or more
	// header lines: 431. A declared body longer: 413, before it is read.
	qsizetype maxRequestLine = 64 * 1024;
	qsizetype maxHeaderLine = 8 * 1024;
	int maxHeaderLines = 100;
	qint64 maxBody = 10 * 1024 * 1024;
	// The request bodies being read by all connections of the server
	// together (BodyBudget); a body that does not fit is refused with 503.
	qint64 maxBodyTotal = 64 * 1024 * 1024;

	// A WebSocket frame or message longer than this is refused with 1009.
	qint64 maxWebSocketMessage = 10 * 1024 * 1024;

	// Unsent bytes: above the first, pictures are skipped; above the second,
	// a WebSocket is closed with 1008 and an HTTP connection reads no further
	// request until the bytes are taken. The third bounds what waits for all
	// connections of the server together (SendBudget).
	qint64 pictureBacklog = 1024 * 1024;
	// Above this many unsent bytes a connection is not read: its further
	// requests (and WebSocket messages) wait until it has taken its replies.
	qint64 readBacklog = 1024 * 1024;
	qint64 maxUnsent = 16 * 1024 * 1024;
	qint64 maxUnsentTotal = 256 * 1024 * 1024;

	// Live connections per server, and from one address; the next one is refused.
	int maxClients = 256;
	int maxClientsPerPeer = 32;

	// Milliseconds: from the first byte of a request to the end of its
	// headers (for a connection's first request, from the connection's start:
	// one that sends nothing is closed without a word); silence inside a
	// body; an idle keep-alive connection after a request; the TLS
	// handshake; an incomplete WebSocket frame; a silent WebSocket is pinged
	// after the first and closed after the second.
	int requestHeadMs = 10000;
	int bodySilenceMs = 10000;
	int keepAliveIdleMs = 120000;
	int tlsHandshakeMs = 10000;
	int webSocketFrameMs = 30000;
	int webSocketPingMs = 5 * 60 * 1000;
	int webSocketIdleMs = 10 * 60 * 1000;
	// A closing WebSocket whose client does not take its last bytes is cut.
	int closeGraceMs = 10000;
};
