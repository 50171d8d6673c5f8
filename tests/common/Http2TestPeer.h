/*
 * Runs a Python server script as a child process and turns the JSON lines it prints on standard
 * output into a list of requests a test can inspect. The constructor writes certificate, key, body
 * and script into a temporary directory, starts the interpreter and waits until the child reports
 * its port or ends. From then on readLines() runs whenever output arrives, through the event loop
 * of the owner's thread, and appends under the mutex what requests() copies out. A test therefore
 * checks isListening() first and lets events run, as waitForRequests() does, before it looks at
 * the records.
 */
#pragma once

// An HTTPS server that speaks HTTP/2 (Debian's python3-h2) and HTTP/1.1,
// chosen by ALPN as a real server does, for tests of what a request names:
// each request is recorded with the protocol it came in, its ":authority"
// (HTTP/2) or "Host" (HTTP/1.1), the TLS server name and the path, and is
// answered 200 with the body given for every path. Its certificate names the
// hosts given and is its own authority (certificateFile()), so a test that
// makes it the system's trusted one (inside a mount namespace) has it pass
// the client's check.
//
//     testsupport::Http2TestPeer peer({ "lut.example" }, body);
//     ... the client calls https://lut.example:<peer.port()>/x ...
//     ASSERT_TRUE(peer.waitForRequests(1));
//     EXPECT_EQ(peer.requests()[0].authority, "lut.example:" + port);

#include "PeerProcess.h"
#include "WaitFor.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace testsupport {

class Http2TestPeer
{
public:
	// One logged request. readLines() fills it by position, so the order of the fields must match
	// the order of the values there.
	struct Request
	{
		// "h2" or "http/1.1"
		QByteArray protocol;
		// ":authority" over HTTP/2, "Host" over HTTP/1.1
		QByteArray authority;
		// The name the client sent in its TLS handshake, empty when it sent none.
		QByteArray serverName;
		QByteArray method;
		// As the client sent it, query included.
		QByteArray path;
	};

	// Listens on 127.0.0.1:`port` (a free port when 0), with a certificate for `hosts`.
	Http2TestPeer(const QStringList& hosts, const QByteArray& body, quint16 port = 0)
	{
		// The steps run in order and stop at the first failure. The process is then never started,
		// the port stays 0 and isListening() tells the test.
		if (!_dir.isValid() || !makeCertificate(hosts) || !writeFile(QStringLiteral("body"), body)
			|| !writeFile(QStringLiteral("server.py"), SCRIPT))
			return;
		// Connected before the start, so the line with the port cannot arrive unnoticed.
		QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this]() { readLines(); });
		_process.start(QStringLiteral("/usr/bin/python3"),
			{ _dir.filePath(QStringLiteral("server.py")), _dir.filePath(QStringLiteral("cert.pem")),
				_dir.filePath(QStringLiteral("key.pem")), _dir.filePath(QStringLiteral("body")), QString::number(port) });
		// The second condition ends the wait early when the interpreter cannot start or the script
		// dies, for example because the port is taken; errors() then holds what Python printed.
		waitFor([this]() { return _port != 0 || _process.state() == QProcess::NotRunning; });
	}

	~Http2TestPeer()
	{
		// nothing it still prints reaches the members going before it
		_process.disconnect();
		_process.kill();
		// Reaps the killed child, so that it is gone before its QProcess and the directory are
		// destroyed.
		_process.waitForFinished(kWaitMs);
	}

	// The lambda connected in the constructor holds this object's address, so a copy or move would
	// leave it pointing at the wrong peer.
	Http2TestPeer(const Http2TestPeer&) = delete;
	Http2TestPeer& operator=(const Http2TestPeer&) = delete;

	bool isListening() const { return _port != 0; }
	quint16 port() const { return _port; }
	// The certificate, in PEM, that a client must trust.
	QString certificateFile() const { return _dir.filePath(QStringLiteral("cert.pem")); }
	// Reading drains the channel: a second call gives only what was printed since the first.
	QByteArray errors() { return _process.readAllStandardError(); }

	std::vector<Request> requests() const
	{
		QMutexLocker lock(&_mutex);
		return _requests;
	}
	// Counts from the start of the peer, as records are never cleared; more requests than `count`
	// also satisfy it.
	bool waitForRequests(size_t count, int timeoutMs = kWaitMs)
	{
		return waitFor([this, count]() { return requests().size() >= count; }, timeoutMs);
	}

private:
	// Each connection has its own thread, so log() prints under a lock and flushes: lines stay
	// whole and leave the pipe at once. Over HTTP/2 a request without a body is answered on
	// RequestReceived, and the `pending` check keeps the StreamEnded that follows from answering
	// it twice. flush() sends no more than the client's window and frame size allow. With a window
	// of 65535, a body of 100000 bytes leaves 34465 in `pending` until the client's next window
	// update.
	static constexpr const char* SCRIPT = R"PY(
import json, socket, ssl, sys, threading
import h2.config, h2.connection, h2.events

cert, key, body_path, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
body = open(body_path, 'rb').read()
lock = threading.Lock()
names = {}

def log(entry):
    with lock:
        print(json.dumps(entry), flush=True)

def remember_name(sock, name, context):
    names[id(sock)] = name or ''

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(['h2', 'http/1.1'])
context.sni_callback = remember_name

def serve_h2(tls, name):
    config = h2.config.H2Configuration(client_side=False, header_encoding='utf-8')
    connection = h2.connection.H2Connection(config=config)
    connection.initiate_connection()
    tls.sendall(connection.data_to_send())
    pending = {}
    def respond(stream):
        connection.send_headers(stream, [(':status', '200'), ('content-length', str(len(body))),
                                         ('content-type', 'application/octet-stream')])
        pending[stream] = body
    def flush():
        for stream in list(pending):
            data = pending[stream]
            while data:
                room = min(connection.local_flow_control_window(stream), connection.max_outbound_frame_size)
                if room <= 0:
                    break
                connection.send_data(stream, data[:room])
                data = data[room:]
            if data:
                pending[stream] = data
            else:
                connection.end_stream(stream)
                del pending[stream]
    while True:
        data = tls.recv(65536)
        if not data:
            return
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = dict(event.headers)
                log({'protocol': 'h2', 'authority': headers.get(':authority', ''), 'server_name': name,
                     'method': headers.get(':method', ''), 'path': headers.get(':path', '')})
                if event.stream_ended:
                    respond(event.stream_id)
            elif isinstance(event, h2.events.DataReceived):
                connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                if event.stream_id not in pending:
                    respond(event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                return
        flush()
        tls.sendall(connection.data_to_send())

def serve_http1(tls, name):
    buffer = b''
    while True:
        while b'\r\n\r\n' not in buffer:
            data = tls.recv(65536)
            if not data:
                return
            buffer += data
        head, buffer = buffer.split(b'\r\n\r\n', 1)
        lines = head.decode('latin-1').split('\r\n')
        method, path = lines[0].split(' ')[0:2]
        headers = {}
        for line in lines[1:]:
            field, _, value = line.partition(':')
            headers[field.strip().lower()] = value.strip()
        length = int(headers.get('content-length', '0'))
        while len(buffer) < length:
            buffer += tls.recv(65536)
        buffer = buffer[length:]
        log({'protocol': 'http/1.1', 'authority': headers.get('host', ''), 'server_name': name,
             'method': method, 'path': path})
        tls.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: '
                    + str(len(body)).encode() + b'\r\n\r\n' + body)

def serve(sock):
    try:
        tls = context.wrap_socket(sock, server_side=True)
        name = names.pop(id(tls), '')
        if tls.selected_alpn_protocol() == 'h2':
            serve_h2(tls, name)
        else:
            serve_http1(tls, name)
    except Exception as error:
        log({'error': str(error)})
    finally:
        sock.close()

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(64)
log({'port': server.getsockname()[1]})
while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
)PY";

	bool writeFile(const QString& name, const QByteArray& content)
	{
		QFile file(_dir.filePath(name));
		// A short write counts as failure. The file closes on return, before the server opens it.
		return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
	}

	// A certificate of its own authority for every host given.
	bool makeCertificate(const QStringList& hosts)
	{
		QStringList names;
		// Hosts "a.example" and "b.example" become "DNS:a.example,DNS:b.example" in the
		// certificate's alternative names; only the first is also its common name.
		for (const QString& host : hosts)
			names.append(QStringLiteral("DNS:") + host);
		PeerProcess openssl;
		openssl.setProcessChannelMode(QProcess::MergedChannels);
		// "-nodes" leaves the key without a passphrase, so the script can load it unattended.
		openssl.start(QStringLiteral("openssl"),
			{ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=" + hosts.value(0), "-addext",
				"subjectAltName=" + names.join(QLatin1Char(',')), "-addext", "basicConstraints=critical,CA:TRUE",
				"-keyout", _dir.filePath(QStringLiteral("key.pem")), "-out", _dir.filePath(QStringLiteral("cert.pem")) });
		// The exit code means something only after a normal exit, so a crash is ruled out first.
		return openssl.waitForFinished(kWaitMs) && openssl.exitStatus() == QProcess::NormalExit
			&& openssl.exitCode() == 0;
	}

	void readLines()
	{
		// A line that has arrived only in part stays buffered until its end comes with a later
		// signal.
		while (_process.canReadLine())
		{
			// Text that is not a JSON object gives an empty object, which both checks below pass
			// over.
			const QJsonObject entry = QJsonDocument::fromJson(_process.readLine()).object();
			if (entry.contains(QStringLiteral("port")))
			{
				_port = static_cast<quint16>(entry.value(QStringLiteral("port")).toInt());
				continue;
			}
			// Drops the script's error entries, such as a failed handshake; a test sees those only
			// as a request that never arrives.
			if (!entry.contains(QStringLiteral("protocol")))
				continue;
			QMutexLocker lock(&_mutex);
			_requests.push_back({ entry.value(QStringLiteral("protocol")).toString().toUtf8(),
				entry.value(QStringLiteral("authority")).toString().toUtf8(),
				entry.value(QStringLiteral("server_name")).toString().toUtf8(),
				entry.value(QStringLiteral("method")).toString().toUtf8(),
				entry.value(QStringLiteral("path")).toString().toUtf8() });
		}
	}

	// Declared before the process, so it is destroyed after it and the files outlive the child.
	QTemporaryDir _dir;
	PeerProcess _process;
	// 0 until the script has bound its socket and reported the port.
	quint16 _port = 0;
	// Guards _requests; mutable so that the const requests() can lock it.
	mutable QMutex _mutex;
	std::vector<Request> _requests;
};

} // namespace testsupport
