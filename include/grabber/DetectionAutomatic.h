#pragma once

// Automatic signal detection. Many USB capture devices show a fixed "no
// signal" board when their input carries nothing. A calibration learns that
// board: 100 frames with HDR tone mapping off and 100 with it on, a few
// hundred test points sampled in each, the points whose colour stays stable
// kept. Recognition then compares every frame with the kept points; when the
// board is seen for longer than the sleep time frames are withheld, when it
// is gone for longer than the wake time they flow again.
//
// The Qt object base of the grabber; the capture operations it needs are
// virtual operations the grabber implements. Everything runs in the
// grabber's thread. Each operation that looks at the clock has a form that
// takes the uptime in milliseconds.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

class Logger;

class DetectionAutomatic : public QObject
{
	Q_OBJECT

public:
	struct SignalPoint
	{
		bool captured = false;
		bool invalid = false;
		int x = 0;
		int y = 0;
		int red = 0;
		int green = 0;
		int blue = 0;
	};

	DetectionAutomatic();
	~DetectionAutomatic() override;

	virtual int getHdrToneMappingEnabled() = 0;
	virtual void setHdrToneMappingEnabled(int mode) = 0;
	virtual int getFpsSoftwareDecimation() = 0;
	virtual void setFpsSoftwareDecimation(int decimation) = 0;
	virtual int getActualFps() = 0;
	virtual QString getSignature() = 0;

	void setAutoSignalParams(bool saveResources, int errorTolerance, int modelTolerance, int sleepTime, int wakeTime);
	void loadCalibration(const QString& signature, int quality, int width, int height,
		const QList<SignalPoint>& sdrPoints, const QList<SignalPoint>& hdrPoints);

	// True when the frame is to be delivered. While a calibration runs the
	// frame is sampled, gets the markers drawn into it and passes on.
	bool checkSignalDetectionAutomatic(Image<ColorRgb>& image);
	bool checkSignalDetectionAutomatic(Image<ColorRgb>& image, int64_t nowMs);

	bool isSignalLost() const;
	bool isCalibrating() const;

	QJsonDocument startCalibration(int64_t nowMs);

	// The test points of a frame of that size, in list order.
	static QList<SignalPoint> buildTestPoints(int width, int height);

signals:
	void SignalSaveCalibration(QString saveData);

public slots:
	QJsonDocument startCalibration();
	QJsonDocument stopCalibration();
	QJsonDocument getCalibrationInfo();

private:
	struct Calibration
	{
		bool success = false;
		bool running = false;
		int sdrStat = 0;
		int hdrStat = 0;
		int savedToneMapping = 0;
		int savedFpsDecimation = 0;
		int64_t captureStart = 0;
		int64_t frameDeadline = 0;
		int64_t overallDeadline = 0;
		int sdrFrames = 0;
		int hdrFrames = 0;
		int width = -1;
		int height = -1;
		QString signature;
		int errorTolerance = 0;
		int modelTolerance = 0;
		int quality = 0;
		QString status;
		int phase = 0;
		QList<SignalPoint> sdrPoints;
		QList<SignalPoint> hdrPoints;

		void reset(int64_t nowMs);
	};

	void calibrateFrame(Image<ColorRgb>& image, int64_t nowMs);
	bool checkSignal(const Image<ColorRgb>& image, int64_t nowMs);
	// Ends the calibration under way and puts back what it switched.
	void finishCalibration();
	void saveCalibration();
	// Ends a loss: clears the recognition state and puts back a frame rate
	// that the loss lowered.
	void clearLoss();
	// Logs `text` when it differs from the last recognition warning.
	void warnOnce(int level, const QString& text, const QString& detail = QString());
	QJsonDocument calibrationState() const;

	Logger* _log;
	Calibration _calibration;
	Calibration _active;

	bool _saveResources = false;
	int _errorTolerance = 9;
	int _modelTolerance = 90;
	int _sleepTime = 1000;
	int _wakeTime = 0;

	bool _signalLost = false;
	int64_t _firstBoardTime = 0;
	int64_t _firstPictureTime = 0;
	int _savedDecimation = 0;
};
