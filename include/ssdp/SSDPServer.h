#pragma once

// The SSDP socket side of the announcer: binds port 1900 and joins the SSDP
// group, reads M-SEARCH requests, and sends the alive and bye-bye
// announcements and the search responses with the values it holds.
// SSDPHandler adds what is specific to this system.

#include <ssdp/SsdpAnnouncement.h>

#include <QObject>
#include <QString>

class Logger;
class QUdpSocket;

class SSDPServer : public QObject
{
	Q_OBJECT

public:
	explicit SSDPServer(QObject* parent = nullptr);
	~SSDPServer() override;

	// Creates the socket and the SERVER header.
	void initServer();
	// Binds any IPv4 address, port 1900 (shared with other programs) and joins
	// the group; false when already running or when the bind fails.
	bool start();
	void stop();
	bool isRunning() const { return _running; }

	// Each sent three times in a row to the group.
	void sendAlive(const QString& target);
	void sendByeBye(const QString& target);
	// Sent once to the searcher.
	void sendSearchResponse(const QString& st, const QString& senderIp, quint16 senderPort);

	void setFlatBufPort(quint16 port);
	quint16 getFlatBufPort() const;
	void setProtoBufPort(quint16 port);
	quint16 getProtoBufPort() const;
	void setJsonServerPort(quint16 port);
	quint16 getJsonServerPort() const;
	void setSslPort(quint16 port);
	quint16 getSslPort() const;
	void setWebPort(quint16 port);
	quint16 getWebPort() const;
	void setName(const QString& name);
	QString getName() const;
	void setUuid(const QString& uuid);
	void setDescriptionUrl(const QString& url);

signals:
	// One M-SEARCH arrived: its ST and MX (empty when missing) and its sender.
	void msearchRequestReceived(const QString& target, const QString& mx, const QString& address, quint16 port);

private slots:
	void readPendingDatagrams();

private:
	ssdp::AnnouncedValues announced() const;
	void sendToGroup(const QByteArray& message, int times);

	Logger* _log;
	QUdpSocket* _udpSocket;
	QString _serverHeader;
	QString _uuid;
	QString _fbsPort;
	QString _pbsPort;
	QString _jssPort;
	QString _sslPort;
	QString _webPort;
	QString _name;
	QString _descAddress;
	bool _running;
};
