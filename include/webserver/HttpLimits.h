#pragma once

// The bounds of the embedded HTTP server and its WebSocket connections: what a
// client may send, what may wait unsent for it, and how long it may stay
// silent. The defaults are the program's; tests shorten the times.

#include <utils/ClientLimits.h>

#include <QtGlobal>

struct HttpLimits
{
	// A request line longer than this: 414. A header line longer, or more
	// header lines: 431. A declared body longer: 413, before it is read.
	qsizetype maxRequestLine = 64 * 1024;
	qsizetype maxHeaderLine = 8 * 1024;
	int maxHeaderLines = 100;
	qint64 maxBody = 10 * 1024 * 1024;
	// The request bodies and WebSocket messages being read by all
	// connections of the server together (BodyBudget), each reserved from
	// its declared length on until it has been answered (a message: handed
	// on). A body that does not fit is refused with 503, a message with 1013.
	qint64 maxBodyTotal = 64 * 1024 * 1024;

	// A WebSocket frame or message longer than this is refused with 1009.
	qint64 maxWebSocketMessage = 10 * 1024 * 1024;

	// Unsent bytes: above the first, pictures are skipped; above the second,
	// a connection is held back: its further requests (and WebSocket
	// messages) are not read, and wait in the kernel at no cost, until it has
	// taken its replies. Above the third a WebSocket is closed with 1008. The
	// fourth bounds what waits for all connections of the server together
	// (SendBudget).
	qint64 pictureBacklog = 1024 * 1024;
	qint64 readBacklog = 64 * 1024;
	qint64 maxUnsent = 16 * 1024 * 1024;
	qint64 maxUnsentTotal = 256 * 1024 * 1024;
	// What the requests of one connection may bring in replies in one turn
	// of the network thread's loop (besides ClientLimits::REQUESTS_PER_TURN):
	// once passed, its further requests wait for a later turn, behind the
	// connections that asked for little, so that clients asking for large
	// replies cannot make a turn long for everybody.
	qint64 replyBytesPerTurn = 32 * 1024;
	// What the requests of all connections of the server may bring in
	// replies in one turn of the loop (TurnQueue): the connections that wait
	// for their turn go on in the next one, after timers and sockets had
	// theirs.
	qint64 replyBytesPerLoopTurn = 256 * 1024;
	// A connection that waits for a later turn goes before the others when
	// its last turn stayed within its bounds and it has no more than this
	// waiting unhandled: one that asks for little is not kept behind those
	// that ask for a lot.
	qint64 lightInput = 4 * 1024;
	// What the kernel takes on for one connection: kept small, so that a
	// client that does not read is seen to be behind after a few replies
	// rather than after megabytes (the kernel doubles it for its own use;
	// 0: the kernel's own size).
	int kernelSendBuffer = 128 * 1024;

	// Live connections per server, and from one address; the next one is refused.
	int maxClients = 256;
	int maxClientsPerPeer = 32;

	// Milliseconds: from the first byte of a request to the end of its
	// headers (for a connection's first request, from the connection's start:
	// one that sends nothing is closed without a word); an idle keep-alive
	// connection after a request; the TLS handshake; a silent WebSocket is
	// pinged after the first and closed after the second, and never before
	// the difference of the two has passed since the ping left.
	int requestHeadMs = 10000;
	int keepAliveIdleMs = 120000;
	int tlsHandshakeMs = 10000;
	int webSocketPingMs = 5 * 60 * 1000;
	int webSocketIdleMs = 10 * 60 * 1000;
	// A body being read, and an unfinished WebSocket frame or message, has to
	// bring bodyFloorRate bytes a second (or the rest of it, when less is
	// missing) within each of these windows, counted from the last one that
	// did (ReadPace): one that stops or trickles below is refused (408, or
	// 1008) at the end of the window.
	int bodySilenceMs = ClientLimits::READ_WINDOW_MS;
	int webSocketFrameMs = 30000;
	qint64 bodyFloorRate = ClientLimits::READ_FLOOR_RATE;
	// A closing connection whose client does not take its last bytes, or
	// does not end its side once the server has ended its own, is cut.
	int closeGraceMs = 10000;
};
