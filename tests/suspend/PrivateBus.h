#pragma once

// A D-Bus daemon of the test's own with a minimal configuration: one socket
// in a temporary folder, everyone may own any name and talk to anyone. The
// program is pointed at it instead of the system bus.

#include <common/PeerProcess.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateBus
{
public:
	static constexpr int kStartTimeoutMs = 20000;

	PrivateBus()
	{
		const QString config = _dir.filePath(QStringLiteral("bus.conf"));
		QFile file(config);
		if (!file.open(QIODevice::WriteOnly))
			return;
		file.write(QStringLiteral(
			"<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
			" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
			"<busconfig>\n"
			"  <listen>unix:path=%1</listen>\n"
			"  <auth>EXTERNAL</auth>\n"
			"  <policy context=\"default\">\n"
			"    <allow user=\"*\"/>\n"
			"    <allow own=\"*\"/>\n"
			"    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
			"    <allow eavesdrop=\"true\"/>\n"
			"  </policy>\n"
			"</busconfig>\n")
						   .arg(_dir.filePath(QStringLiteral("bus")))
						   .toUtf8());
		file.close();

		_process.setProgram(QStringLiteral("dbus-daemon"));
		_process.setArguments({ QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
			QStringLiteral("--print-address=1") });
		_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		_process.start();
		if (!_process.waitForStarted(kStartTimeoutMs))
			return;

		QDeadlineTimer deadline(kStartTimeoutMs);
		while (!_process.canReadLine() && !deadline.hasExpired() && _process.state() == QProcess::Running)
			_process.waitForReadyRead(100);
		_address = QString::fromUtf8(_process.readLine()).trimmed();
	}

	~PrivateBus() { _process.endGroup(kStartTimeoutMs); }

	PrivateBus(const PrivateBus&) = delete;
	PrivateBus& operator=(const PrivateBus&) = delete;

	// Empty when the daemon did not come up.
	QString address() const { return _address; }

private:
	QTemporaryDir _dir;
	testsupport::PeerProcess _process;
	QString _address;
};
