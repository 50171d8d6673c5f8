#pragma once

// The grabber of USB video-capture devices. Finds the capture devices with
// their modes and picture controls, chooses the device and mode the settings
// ask for (or the best one), opens it with its controls and LUT, and runs the
// capture: every frame the device delivers is checked (software decimation,
// size), copied into the first idle decoding worker and decoded there; a
// frame that finds every worker busy is dropped.
//
// Threads. The grabber lives in the video grabber's thread, where its slots
// and setters run. The capture thread (V4L2Capture) hands frames to
// receive_image; it reads the settings a frame needs from a copy that the
// grabber's thread refreshes (at start, with every worker result and with
// each change of the LUT, the tone mapping, the crop or the decimation), so
// it never touches a member the grabber's thread may be changing. Tables are
// loaded or replaced only in the grabber's thread, with the workers stopped.

#include <grabber/Grabber.h>
#include <grabber/MFWorker.h>
#include <grabber/V4L2Capture.h>

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class MFGrabber : public Grabber
{
	Q_OBJECT

public:
	MFGrabber(const QString& device, const QString& configurationPath);
	~MFGrabber() override;

	// The pixel format of a device format code with its display text (the
	// code, or "<code> <unsupported>").
	static VideoPixelFormat identifyFormat(uint32_t fourcc, QString& text);

	// Rebuilds the device map; silent: no line per mode.
	void enumerateMFdevices(bool silent);

	bool init() override;
	void uninit() override;
	bool init_device(const QString& deviceName, const CaptureMode& mode);

	// The LUT for YUV input (yuyv) or RGB input (rgb24) from the user data
	// directory or the program directory.
	void loadLutFile(VideoPixelFormat pixelFormat, bool silent);

	void setHdrToneMappingEnabled(int mode) override;
	void setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom) override;
	void setFpsSoftwareDecimation(int decimation) override;

	// Capture thread: one buffer from the device, or none with the reason.
	void receive_image(const uint8_t* data, size_t size, const QString& text);
	// Capture thread: decimation, size check and the hand-over to a worker;
	// true when a worker took the frame.
	bool process_image(const uint8_t* data, size_t size);
	// Starts the capture thread.
	void start_capturing();

public slots:
	bool start() override;
	void stop() override;
	void newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 _frameBegin) override;
	void newWorkerFrameErrorHandler(unsigned workerIndex, QString error, quint64 sourceCount) override;

protected:
	// workerCount 0: as many workers as the machine has room for.
	MFGrabber(const QString& device, const QString& configurationPath, int workerCount);

	void pauseDecoding() override;
	void resumeDecoding() override;

	MFWorkerManager _workerManager;

private:
	// What the capture thread reads for each frame.
	struct FrameSettings
	{
		int decimation = 1;
		int cropLeft = 0;
		int cropRight = 0;
		int cropTop = 0;
		int cropBottom = 0;
		bool quarterFrame = false;
		bool direct = true;
		int toneMapping = 0;
		// Null while no table is loaded.
		const uint8_t* lut = nullptr;
		QString deviceName;
	};

	// Grabber's thread: copies the present settings for the capture thread.
	void refreshFrameSettings();
	void refreshFrameSettingsLocked();
	// Grabber's thread: runs `change` with no decoding running and the
	// capture thread kept out of the hand-over, then refreshes the settings.
	void withDecodingStopped(const std::function<void()>& change);
	// Grabber's thread: a frame needed a table that is not loaded.
	void handleMissingLut();
	// Capture thread: the frame's buffer is back with the device; the
	// claimed worker may decode.
	void runClaimedJob();
	// Capture thread: the crop the frame can take.
	void effectiveCrop(const FrameSettings& settings, int& left, int& right, int& top, int& bottom);
	// Grabber's thread: the once-a-minute performance report.
	void updateStatistics();
	void releaseWorker(unsigned workerIndex, quint64 sourceCount);
	void closeDevice();
	static VideoPixelFormat lutFamily(VideoPixelFormat format);

	V4L2Capture _capture;

	// Guards _frameSettings and keeps the capture thread's hand-over apart
	// from table changes.
	std::mutex _dispatchLock;
	FrameSettings _frameSettings;
	std::unique_lock<std::mutex> _pauseLock;
	bool _pausedPool = false;

	// Capture thread only.
	MFWorker* _claimedWorker = nullptr;
	QString _cropRejectedFor;
	// What was said about the last broken buffers, each repeated only once a
	// different one (or a good frame) came between: not with every frame.
	QString _emptyFrameReported;
	size_t _shortFrameReported = 0;

	// Grabber's thread only: the last decoder failure logged.
	QString _decoderErrorReported;

	std::atomic<bool> _missingLutQueued{ false };
};
