/*
 * Sends LED data as plain UDP datagrams to one target. init turns the configured host into
 * _address, checks the port and makes a fresh socket; open then binds that socket and marks the
 * device ready, and writeBytes passes _address and _port with each datagram. A host or port that
 * cannot be used puts the device in error and sets up a retry, which runs init again.
 */
#include <led-drivers/net/ProviderUdp.h>

#include <led-drivers/net/HostPort.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>

#include <QUdpSocket>

ProviderUdp::ProviderUdp(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
{
}

ProviderUdp::~ProviderUdp()
{
	delete _udpSocket;
}

bool ProviderUdp::init(const QJsonObject& deviceConfig)
{
	if (!LedDevice::init(deviceConfig))
		return false;

	// A text that names no host (a port in it, a stray bracket, a label that
	// no name can have) never reaches the look-up: the device is in error and
	// retries as for a name that does not resolve.
	const hostport::Target target =
		hostport::parse(deviceConfig["host"].toString(_defaultHost), hostport::PortPart::NotAllowed);
	if (!target.valid)
	{
		setInError(target.error);
		setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}
	const QString host = target.host;

	// This look-up's own outcome: the in-error flag may still be set from the
	// failure that started the retry running this init.
	bool resolved = true;
	QHostAddress address;
	if (address.setAddress(host))
	{
		_address = address;
		Debug(_log, "Successfully parsed %s as an IP-address.", QSTRING_CSTR(_address.toString()));
	}
	else
	{
		// Bounded, and cut short when the program ends (or the job asking stops).
		const HostLookup::Result found = HostLookup::resolve(host);
		if (!found.found())
		{
			resolved = false;
			setInError(QString("Failed resolving IP-address for [%1], (%2) %3")
						   .arg(host)
						   .arg(static_cast<int>(found.outcome))
						   .arg(found.errorText));
		}
		else
		{
			_address = found.first();
			Debug(_log, "Successfully resolved IP-address (%s) for hostname (%s).",
				QSTRING_CSTR(_address.toString()), QSTRING_CSTR(host));
		}
	}

	if (!resolved)
	{
		setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}

	const QJsonValue portValue = deviceConfig["port"];
	// A missing port keeps the value _port already holds, while a value that is not a number
	// becomes -1 and fails the check below.
	const double port = portValue.isUndefined() ? _port : portValue.toDouble(-1);
	// The range is tested before the cast, so the cast only sees values an int can hold. A
	// fraction fails the second test: 80.5 is cast to 80, which differs.
	if (!(port >= 1 && port <= 65535) || port != static_cast<int>(port))
	{
		setInError(QString("Invalid target port [%1]!").arg(portValue.toVariant().toString()));
		setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}

	_port = static_cast<quint16>(port);
	Debug(_log, "UDP socket will write to %s:%u", QSTRING_CSTR(_address.toString()), _port);

	// init can run again on a retry, so the former socket goes first. The new one has no Qt
	// parent; this class owns it and the destructor deletes it.
	delete _udpSocket;
	_udpSocket = new QUdpSocket();
	return true;
}

int ProviderUdp::open()
{
	_isDeviceReady = false;

	if (_udpSocket == nullptr)
	{
		Warning(_log, "Open error. The UDP socket instance is not initialised yet. Ignoring.");
		return -1;
	}

	// Port 0 lets the system choose a free local port. A socket still bound from an earlier open
	// is kept as it is, and a failed bind is only logged.
	if (_udpSocket->state() != QAbstractSocket::BoundState)
	{
		if (!_udpSocket->bind(QHostAddress::Any, 0))
		{
			Warning(_log, "%s",
				QSTRING_CSTR(QString("Could not bind local address: %1, (%2) %3")
								 .arg(_udpSocket->localAddress().toString())
								 .arg(_udpSocket->error())
								 .arg(_udpSocket->errorString())));
		}
	}

	_isDeviceReady = true;
	return 0;
}

int ProviderUdp::close()
{
	_isDeviceReady = false;
	if (_udpSocket != nullptr && _udpSocket->isOpen())
	{
		Debug(_log, "Close UDP-device: %s", QSTRING_CSTR(_activeDeviceType));
		// The object is kept, only unbound, so a later open can bind it again without another
		// init.
		_udpSocket->close();
	}
	return 0;
}

int ProviderUdp::writeBytes(unsigned int size, const uint8_t* data)
{
	if (_udpSocket == nullptr)
		return -1;

	const qint64 written =
		_udpSocket->writeDatagram(reinterpret_cast<const char*>(data), static_cast<qint64>(size), _address, _port);
	if (written == -1 || written != static_cast<qint64>(size))
	{
		const QString error = QString("(%1:%2) Write Error: (%3) %4")
								  .arg(_address.toString())
								  .arg(_port)
								  .arg(_udpSocket->error())
								  .arg(_udpSocket->errorString());
		// A target that stays unreachable would fail on each frame, so the same text is logged
		// once. A successful write clears it, and the next failure is logged again.
		if (error != _reportedWriteError)
		{
			_reportedWriteError = error;
			Warning(_log, "%s", QSTRING_CSTR(error));
		}
		return -1;
	}
	_reportedWriteError.clear();
	return 0;
}

int ProviderUdp::writeBytes(const QByteArray& data)
{
	return writeBytes(static_cast<unsigned int>(data.size()), reinterpret_cast<const uint8_t*>(data.constData()));
}

void ProviderUdp::setPort(int port)
{
	// A value outside 1 to 65535 is ignored. A new port needs no reopening, since the next
	// writeBytes already sends to it.
	if (port >= 1 && port <= 65535 && port != _port)
	{
		_port = static_cast<quint16>(port);
		Debug(_log, "Updated port to: %i", port);
	}
}
