#pragma once

// The decoding workers of the USB video grabber. A worker is claimed for one
// captured frame, takes a private copy of its bytes and decodes it, in its
// own thread or (with a single worker) in the capture thread, into an
// Image<ColorRgb>: through the LUT, or through the JPEG library for MJPEG.
// It reports the result to the grabber, which releases it again. A frame
// that finds every worker busy is dropped, so there is never a queue.
//
// A full-size frame of a format the decoder reads top-down from one buffer
// (FrameDecoder::decodesWhileCopied) may be handed to the worker's thread
// before it is copied: the decode then follows the copy row by row instead
// of waiting for all of it. The device's buffer goes back when the copy
// ends either way; no decode ever reads it.
//
// A worker's thread is started once and waits for its jobs: starting a
// thread for every frame would cost more than a twentieth of a 1080p decode.
//
// A worker whose job cannot run (the pool was stopped between claim and run)
// releases itself; a result releases a worker only while it still holds the
// job the result belongs to.

#include <utils/ColorRgb.h>
#include <utils/FrameDecoder.h>
#include <utils/Image.h>
#include <utils/VideoPixelFormat.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class AutomaticToneMapping;

class MFWorker : public QThread
{
	Q_OBJECT

public:
	// One frame's decoding.
	struct Job
	{
		VideoPixelFormat pixelFormat = NO_CHANGE;
		int width = 0;
		int height = 0;
		int lineLength = 0;
		int cropLeft = 0;
		int cropTop = 0;
		int cropBottom = 0;
		int cropRight = 0;
		quint64 frameNumber = 0;
		// UptimeClock::nowHighResolution when the frame arrived.
		qint64 frameBegin = 0;
		bool toneMapping = false;
		// The table; null while none is loaded.
		const uint8_t* lut = nullptr;
		bool quarterFrame = false;
		// Deliver the picture to the hub from here and send the grabber only
		// a notice of 1 × 1 pixel.
		bool direct = false;
		QString deviceName;
		AutomaticToneMapping* automaticToneMapping = nullptr;
		// The source's rows run top-down while the format's run bottom-up:
		// the copy reverses them.
		bool reverseRows = false;
	};

	MFWorker(unsigned index, const std::atomic<bool>& poolActive);
	~MFWorker() override;

	unsigned index() const { return _index; }

	// Compare-and-set of the busy flag; false when the worker is busy.
	bool tryClaim();
	void release();
	// Releases the worker if it still holds the job of that frame.
	bool releaseJob(quint64 frameNumber);

	// Takes the job and a copy of the frame (the worker's buffer only grows).
	void setup(const Job& job, const uint8_t* data, size_t size);
	// Takes the job, hands it to the worker's thread and then copies the
	// frame in, in the order the decode reads it; the decode waits for each
	// row it reads. Returns once the copy is complete.
	void dispatchWhileCopying(const Job& job, const uint8_t* data, size_t size);

	// The job, in the calling thread.
	void runJob();
	// The job, in the worker's thread (started with the pool's workers).
	void dispatch();

	// Waits until no job of this worker is waiting or running.
	void waitUntilIdle();

signals:
	void SignalNewFrame(unsigned workerIndex, Image<ColorRgb> data, quint64 sourceCount, qint64 _frameBegin);
	void SignalNewFrameError(unsigned workerIndex, QString error, quint64 sourceCount);

protected:
	void run() override;

private:
	void decode();
	void deliver(const Image<ColorRgb>& image);
	// Takes the job and makes room for a frame of `size` bytes.
	void prepare(const Job& job, size_t size);

	const unsigned _index;
	const std::atomic<bool>& _poolActive;
	std::atomic<uint8_t> _busy{ 0 };
	// The frame number of the job the worker holds.
	std::atomic<quint64> _jobFrame{ 0 };

	// A job handed to the thread, a job running (in any thread), the end.
	std::mutex _stateLock;
	std::condition_variable _stateChanged;
	bool _jobWaiting = false;
	bool _jobRunning = false;
	bool _quit = false;

	Job _job;
	std::vector<uint8_t> _frame;
	size_t _frameSize = 0;
	// Rows of _frame filled so far while the job copies as it decodes; for
	// any other job null, the frame being complete before the job runs.
	std::atomic<int> _rowsCopied{ 0 };
	const std::atomic<int>* _copyProgress = nullptr;
	JpegFrameDecoder _jpeg;
};

// The pool of workers.
class MFWorkerManager : public QObject
{
	Q_OBJECT

public:
	// 0: as many workers as workerCountFor(QThread::idealThreadCount()).
	explicit MFWorkerManager(int workerCount = 0);
	// Stops the pool and deletes the workers.
	~MFWorkerManager() override;

	// 1 for one thread, 2 for two or three, 3 for four or five, 4 from six on.
	static int workerCountFor(int idealThreadCount);

	int workerCount() const { return _workerCount; }
	bool workersExist() const { return !_workers.empty(); }
	// Creates the workers once and, when there are several, their threads.
	void initWorkers();
	MFWorker* worker(int index) const { return _workers[size_t(index)]; }

	// Activates the pool; clearClaims frees every worker (after stop, none works).
	void start(bool clearClaims);
	// Deactivates the pool and waits until no job waits or runs any more.
	void stop();
	bool isActive() const { return _active.load(); }

private:
	const int _workerCount;
	std::atomic<bool> _active{ false };
	std::vector<MFWorker*> _workers;
};
