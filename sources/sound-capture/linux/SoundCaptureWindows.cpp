/*
 * Runs the capture on one worker thread at a time: start() creates it over the input owned here,
 * and stopDevice() asks it to end, waits for it and deletes it. A worker that ends by itself is
 * cleaned up through its finished signal, in this object's thread. The destructor and that handler
 * take controlLock(); start() and stop() do not take it themselves.
 */
#include <sound-capture/linux/SoundCaptureWindows.h>

#include <sound-capture/linux/AlsaAudioInput.h>
#include <sound-capture/linux/AudioInput.h>
#include <sound-capture/linux/WindowsSoundThread.h>
#include <utils/Logger.h>

#include <QMutexLocker>

SoundCaptureWindows::SoundCaptureWindows(const QJsonDocument& soundEffectSettings, QObject* parent)
	: SoundCaptureWindows(soundEffectSettings, std::make_unique<AlsaAudioInput>(), parent)
{
}

SoundCaptureWindows::SoundCaptureWindows(const QJsonDocument& soundEffectSettings,
	std::unique_ptr<AudioInput> input, QObject* parent)
	: SoundCapture(soundEffectSettings, parent)
	, _input(std::move(input))
{
}

SoundCaptureWindows::~SoundCaptureWindows()
{
	// The worker uses _input through a plain pointer, so it must have ended before the members are
	// destroyed.
	QMutexLocker lock(&controlLock());
	stopDevice();
}

void SoundCaptureWindows::start()
{
	if (!isConfigured() || isRunning())
		return;

	// Only the part before the first bar names the device: "hw:1,0 | Line in" gives "hw:1,0".
	const QString device = selectedDevice().split(QLatin1Char('|')).first().trimmed();
	setOpenedDevice(device);
	Info(logger(), "Opening device: %s", QSTRING_CSTR(device));
	// stopDevice() does nothing unless this is set, so it is set before the thread exists.
	setRunning(true);

	// A finished event may still be queued when the device is started again: the event of thread 1
	// then finds generation 2 and leaves the new thread alone.
	const quint64 generation = ++_threadGeneration;
	_thread = new WindowsSoundThread(logger(), device, this, _input.get());
	// Queued to this object's thread, where the lock may be taken.
	connect(_thread, &QThread::finished, this, [this, generation]() { handleThreadFinished(generation); });
	_thread->start();
}

void SoundCaptureWindows::stop()
{
	stopDevice();
}

QList<QString> SoundCaptureWindows::availableDevices()
{
	return _input->listDevices();
}

void SoundCaptureWindows::handleThreadFinished(quint64 generation)
{
	QMutexLocker lock(&controlLock());
	if (generation == _threadGeneration && _thread != nullptr)
		stop();
}

void SoundCaptureWindows::stopDevice()
{
	if (!isRunning())
		return;

	Info(logger(), "Closing hardware sound driver: '%s'", QSTRING_CSTR(openedDevice()));
	setRunning(false);
	if (_thread != nullptr)
	{
		// The end is expected from here on, so it need not be reported.
		disconnect(_thread, nullptr, this, nullptr);
		_thread->stopRequested.store(true);
		_thread->quit();
		// run() notices the flag after its current read or analysis. Only then may the thread be
		// deleted and the input be used by another one.
		_thread->wait();
		delete _thread;
		_thread = nullptr;
	}
	Info(logger(), "Hardware sound driver is closed");
}
