/*
 * Decodes captured frames on a small pool of workers. A worker is claimed through an atomic flag,
 * receives a job with its own copy of the frame, and runs it in its own thread or in the caller's.
 * The result leaves as a signal, and the worker normally stays claimed until releaseJob() is
 * called with that frame's number. The manager and its workers share one active flag, which stop()
 * clears before it waits on them.
 */
#include <grabber/MFWorker.h>

#include <utils/GlobalSignals.h>

#include <algorithm>
#include <cstring>

MFWorker::MFWorker(unsigned index, const std::atomic<bool>& poolActive)
	: _index(index)
	, _poolActive(poolActive)
{
}

MFWorker::~MFWorker()
{
	{
		// The flag changes under the lock so that run() cannot miss it between its check and its
		// sleep. For a worker whose thread was never started, wait() returns at once.
		std::lock_guard<std::mutex> lock(_stateLock);
		_quit = true;
	}
	_stateChanged.notify_all();
	wait();
}

bool MFWorker::tryClaim()
{
	uint8_t idle = 0;
	// The compare and the change from 0 to 1 are one atomic step, so of two claimants just one
	// succeeds, and neither blocks.
	return _busy.compare_exchange_strong(idle, 1);
}

void MFWorker::release()
{
	_busy.exchange(0);
}

bool MFWorker::releaseJob(quint64 frameNumber)
{
	// A late result must not free a worker that has since taken another frame: a result for frame
	// 7 leaves a worker holding frame 8 claimed.
	if (_jobFrame.load() != frameNumber)
		return false;
	release();
	return true;
}

// The caller must hold the claim, since the job and the buffer are written without a lock. The
// buffer grows but never shrinks here, so frames of equal size reuse it.
void MFWorker::prepare(const Job& job, size_t size)
{
	_job = job;
	_jobFrame.store(job.frameNumber);

	// One byte more than the frame, as decoders may read a little ahead.
	if (_frame.size() < size + 1)
		_frame.resize(size + 1);
	_frameSize = size;
}

void MFWorker::dispatchWhileCopying(const Job& job, const uint8_t* data, size_t size)
{
	prepare(job, size);
	// Reset before the thread is woken; a count left from the previous frame would let the decoder
	// read rows not yet copied.
	_rowsCopied.store(0);
	_copyProgress = &_rowsCopied;
	// The thread wakes up while the first rows are copied.
	dispatch();
	FrameDecoder::copyForDecoding(_frame.data(), data, size, job.pixelFormat, job.height, job.lineLength, _rowsCopied);
}

void MFWorker::setup(const Job& job, const uint8_t* data, size_t size)
{
	prepare(job, size);
	_copyProgress = nullptr;

	const size_t line = static_cast<size_t>(std::max(0, job.lineLength));
	const size_t rows = static_cast<size_t>(std::max(0, job.height));
	// Row order is flipped only if the frame holds all rows: with three rows, output row 0 comes
	// from source row 2. Bytes after the last row keep their place.
	if (job.reverseRows && line > 0 && line * rows <= size)
	{
		for (size_t row = 0; row < rows; ++row)
			std::memcpy(_frame.data() + row * line, data + (rows - 1 - row) * line, line);
		std::memcpy(_frame.data() + rows * line, data + rows * line, size - rows * line);
	}
	else
	{
		std::memcpy(_frame.data(), data, size);
	}
}

void MFWorker::dispatch()
{
	{
		std::lock_guard<std::mutex> lock(_stateLock);
		_jobWaiting = true;
	}
	_stateChanged.notify_all();
}

void MFWorker::run()
{
	std::unique_lock<std::mutex> lock(_stateLock);
	for (;;)
	{
		_stateChanged.wait(lock, [this]() { return _jobWaiting || _quit; });
		// Quitting is tested before the job, so a job still waiting at destruction is dropped.
		if (_quit)
			return;
		_jobWaiting = false;
		lock.unlock();
		runJob();
		lock.lock();
	}
}

void MFWorker::waitUntilIdle()
{
	std::unique_lock<std::mutex> lock(_stateLock);
	_stateChanged.wait(lock, [this]() { return !_jobWaiting && !_jobRunning; });
}

void MFWorker::runJob()
{
	{
		std::lock_guard<std::mutex> lock(_stateLock);
		_jobRunning = true;
	}
	decode();
	{
		std::lock_guard<std::mutex> lock(_stateLock);
		_jobRunning = false;
	}
	_stateChanged.notify_all();
}

void MFWorker::decode()
{
	// A job that cannot run gives the worker back at once; otherwise it would
	// stay busy and, with one worker, capture would stop for good.
	if (!_poolActive.load() || _job.width <= 0 || _job.height <= 0)
	{
		release();
		return;
	}

	const Job& job = _job;
	Image<ColorRgb> image;

	// Only the full-size decode follows a copy row by row; any other waits for all of it.
	if (_copyProgress != nullptr && (job.pixelFormat == mjpeg || job.quarterFrame))
		FrameDecoder::awaitRow(*_copyProgress, FrameDecoder::ALL_ROWS - 1);

	if (job.pixelFormat == mjpeg)
	{
		const QString error = _jpeg.decode(_frame.data(), _frameSize, job.cropLeft, job.cropRight, job.cropTop, job.cropBottom,
			job.quarterFrame, job.toneMapping, job.lut, image);
		if (!error.isEmpty())
		{
			emit SignalNewFrameError(_index, error, job.frameNumber);
			return;
		}
	}
	else if (job.quarterFrame)
	{
		FrameDecoder::processQImage(_frame.data(), nullptr, job.width, job.height, job.lineLength, job.pixelFormat, job.lut,
			image, job.toneMapping, job.automaticToneMapping, _frameSize);
		// Half sizes round down, so a frame 1921 pixels wide must give 960; any other size counts
		// as a failed decode.
		if (int(image.width()) != (job.width >> 1) || int(image.height()) != (job.height >> 1))
		{
			emit SignalNewFrameError(_index, QStringLiteral("Could not decode the frame"), job.frameNumber);
			return;
		}
	}
	else
	{
		FrameDecoder::processImage(job.cropLeft, job.cropRight, job.cropTop, job.cropBottom, _frame.data(), nullptr, job.width,
			job.height, job.lineLength, job.pixelFormat, job.lut, image, job.toneMapping, _frameSize,
			FrameDecoder::SIZE_UNCHECKED, _copyProgress);
		// Only a decoded picture carries the format it came from.
		if (image.getOriginFormat() != job.pixelFormat)
		{
			emit SignalNewFrameError(_index, QStringLiteral("Could not decode the frame"), job.frameNumber);
			return;
		}
	}

	deliver(image);
}

void MFWorker::deliver(const Image<ColorRgb>& image)
{
	image.setBufferCacheSize();
	if (_job.direct)
	{
		// The picture goes straight to the listeners. The second signal carries an empty image, as
		// its receiver still needs the frame number and time.
		emit GlobalSignals::getInstance()->SignalNewVideoImage(_job.deviceName, image);
		emit SignalNewFrame(_index, Image<ColorRgb>(), _job.frameNumber, _job.frameBegin);
	}
	else
	{
		emit SignalNewFrame(_index, image, _job.frameNumber, _job.frameBegin);
	}
}

// ---------------------------------------------------------------------------

MFWorkerManager::MFWorkerManager(int workerCount)
	: _workerCount(workerCount > 0 ? workerCount : workerCountFor(QThread::idealThreadCount()))
{
}

MFWorkerManager::~MFWorkerManager()
{
	stop();
	for (MFWorker* worker : _workers)
		delete worker;
	_workers.clear();
}

// Maps the thread count to workers in steps: 2 gives 2, 4 gives 3, and 6 or more give 4.
int MFWorkerManager::workerCountFor(int idealThreadCount)
{
	if (idealThreadCount <= 1)
		return 1;
	if (idealThreadCount <= 3)
		return 2;
	if (idealThreadCount <= 5)
		return 3;
	return 4;
}

void MFWorkerManager::initWorkers()
{
	if (!_workers.empty())
		return;
	for (int i = 0; i < _workerCount; ++i)
		_workers.push_back(new MFWorker(static_cast<unsigned>(i), _active));
	// A single worker decodes in the capture thread; several wait in theirs.
	if (_workerCount > 1)
		for (MFWorker* worker : _workers)
			worker->start();
}

void MFWorkerManager::start(bool clearClaims)
{
	if (clearClaims)
		for (MFWorker* worker : _workers)
			worker->release();
	_active.exchange(true);
}

void MFWorkerManager::stop()
{
	_active.exchange(false);
	for (MFWorker* worker : _workers)
		worker->waitUntilIdle();
}
