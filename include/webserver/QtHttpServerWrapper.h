#pragma once

// The listening socket of the embedded HTTP server: every accepted handle
// becomes a plain socket, or a TLS socket on the secure server.

#include <QTcpServer>

class QtHttpServerWrapper : public QTcpServer
{
	Q_OBJECT

public:
	explicit QtHttpServerWrapper(QObject* parent = nullptr);

	void setUseSecure(bool ssl = true) { _useSecure = ssl; }
	bool useSecure() const { return _useSecure; }

protected:
	void incomingConnection(qintptr handle) override;

private:
	bool _useSecure;
};
