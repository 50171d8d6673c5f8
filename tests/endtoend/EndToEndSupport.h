#pragma once

// Helpers of the instance manager and end-to-end tests: waiting for a
// condition while the main thread's events run, a settings database in a
// temporary directory, instance settings, and an Art-Net receiver on loopback
// that turns the datagrams of a device back into LED frames.

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <db/DBManager.h>
#include <endtoend/InstanceSettings.h>
#include <utils/ColorRgb.h>
#include <utils/GlobalSignals.h>
#include <utils/settings.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTest>
#include <common/UdpMarker.h>
#include <common/WaitFor.h>

#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace e2e {

using testsupport::kWaitMs;

using testsupport::waitFor;

// Runs `call` in the instance's thread and waits for it.
template <typename F>
void inInstanceThread(OrvexiumInstance* instance, F&& call)
{
	QMetaObject::invokeMethod(instance, std::forward<F>(call), Qt::BlockingQueuedConnection);
}

inline int currentPriority(OrvexiumInstance* instance)
{
	int priority = -1;
	inInstanceThread(instance, [&]() { priority = instance->getCurrentPriority(); });
	return priority;
}

// A settings database of its own for one test.
class TempDatabase
{
public:
	TempDatabase()
	{
		GlobalSignals::registerMetaTypes();
		DBManager::initializeDatabase(QFileInfo(_dir.filePath(QStringLiteral("orvexium.db"))), false);
	}

	QString path() const { return _dir.path(); }

private:
	QTemporaryDir _dir;
};

// `count` LEDs: the first half of them over the left half of the picture,
// the rest over the right half.
inline QJsonArray splitLayout(int count)
{
	QJsonArray leds;
	for (int i = 0; i < count; ++i)
	{
		const bool left = i < count / 2;
		leds.append(QJsonObject{ { "hmin", left ? 0.0 : 0.5 }, { "hmax", left ? 0.5 : 1.0 }, { "vmin", 0.0 },
			{ "vmax", 1.0 } });
	}
	return leds;
}

inline QJsonObject artNetDevice(quint16 port, const QString& colorOrder = QStringLiteral("rgb"),
	int hardwareLedCount = 0)
{
	QJsonObject device{ { "type", "udpartnet" }, { "host", "127.0.0.1" }, { "port", port },
		{ "colorOrder", colorOrder }, { "refreshTime", 0 } };
	if (hardwareLedCount > 0)
		device["hardwareLedCount"] = hardwareLedCount;
	return device;
}

using Frame = std::vector<ColorRgb>;

// Receives Art-Net on 127.0.0.1 in the main thread. Datagrams of one frame
// share the sequence number; a frame is complete when the next one begins or
// when it has `ledsPerFrame` LEDs.
class ArtNetPeer
{
public:
	explicit ArtNetPeer(int ledsPerFrame = 0)
		: _ledsPerFrame(ledsPerFrame)
	{
		_socket.bind(QHostAddress::LocalHost, 0);
		QObject::connect(&_socket, &QUdpSocket::readyRead, [this]() { drain(); });
	}

	quint16 port() const { return _socket.localPort(); }

	// Complete frames received so far.
	const std::vector<Frame>& frames() const { return _frames; }
	void clear() { _frames.clear(); }

	bool waitForFrame(const std::function<bool(const Frame&)>& accept, int timeoutMs = kWaitMs)
	{
		return waitFor(
			[&]() {
				for (const Frame& frame : _frames)
				{
					if (accept(frame))
						return true;
				}
				return false;
			},
			timeoutMs);
	}

	// Takes in everything sent to this peer before now: a marker datagram sent
	// behind it arrives last. False when the marker does not come.
	bool receiveUpToMarker()
	{
		const int before = _markers;
		testsupport::sendUdpMarker(port());
		return waitFor([&]() {
			drain();
			return _markers > before;
		});
	}

	void drain()
	{
		while (_socket.hasPendingDatagrams())
		{
			QByteArray datagram(static_cast<qsizetype>(_socket.pendingDatagramSize()), Qt::Uninitialized);
			_socket.readDatagram(datagram.data(), datagram.size());
			if (datagram == testsupport::kUdpMarker)
				++_markers;
			if (datagram.size() < 18 || !datagram.startsWith(QByteArray("Art-Net\0", 8)))
				continue;

			const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.constData());
			const int sequence = bytes[12];
			const int length = (bytes[16] << 8) | bytes[17];
			if (sequence != _sequence && !_pending.empty())
				_frames.push_back(std::exchange(_pending, {}));
			_sequence = sequence;

			const int channels = std::min(length, static_cast<int>(datagram.size()) - 18);
			for (int i = 0; i + 2 < channels; i += 3)
				_pending.push_back(ColorRgb{ bytes[18 + i], bytes[19 + i], bytes[20 + i] });

			if (_ledsPerFrame <= 0 || static_cast<int>(_pending.size()) >= _ledsPerFrame)
				_frames.push_back(std::exchange(_pending, {}));
		}
	}

private:
	QUdpSocket _socket;
	int _markers = 0;
	int _ledsPerFrame;
	int _sequence = -1;
	Frame _pending;
	std::vector<Frame> _frames;
};

inline bool allLeds(const Frame& frame, size_t count, const ColorRgb& color)
{
	if (frame.size() != count)
		return false;
	for (const ColorRgb& led : frame)
	{
		if (led != color)
			return false;
	}
	return true;
}

inline bool isBlack(const Frame& frame)
{
	for (const ColorRgb& led : frame)
	{
		if (led != ColorRgb::BLACK)
			return false;
	}
	return !frame.empty();
}

// A manager over a database of the test that runs instance 0; an Art-Net
// receiver for its LED device. The test writes the settings, then starts.
class RunningInstanceTest : public ::testing::Test
{
protected:
	void startManager()
	{
		manager = std::make_unique<OrvexiumManager>(db.path());
		ASSERT_TRUE(manager->startInstance(0));
		ASSERT_TRUE(waitFor([&]() { return manager->IsInstanceRunning(0); }));
		instance = manager->getOrvexiumInstance(0);
		ASSERT_NE(instance, nullptr);
	}

	void TearDown() override
	{
		instance.reset();
		if (manager != nullptr)
			manager->stopAllonExit();
		manager.reset();
	}

	TempDatabase db;
	ArtNetPeer peer;
	std::unique_ptr<OrvexiumManager> manager;
	std::shared_ptr<OrvexiumInstance> instance;
};

} // namespace e2e
