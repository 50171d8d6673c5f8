#pragma once

// The capture benchmark: a client shows a full-screen test colour and names
// the colour and a test number; the benchmark watches the captured frames
// (video frames and pictures sent by network clients) and answers with that
// test number as soon as the centre of a frame shows the colour. Lives in the
// main thread as a child of the instance manager.

#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>

#include <QObject>
#include <QString>

class VideoBenchmark : public QObject
{
	Q_OBJECT

public:
	explicit VideoBenchmark(QObject* parent = nullptr);

signals:
	void SignalBenchmarkUpdate(int status, const QString& message);

public slots:
	// "ping" starts listening and answers "pong"; "stop" or a negative status
	// stops listening; any other message awaits that colour as test `status`.
	void benchmarkCapture(int status, const QString& message);
	void signalNewVideoImageHandler(const QString& name, const Image<ColorRgb>& image);
	void signalSetGlobalImageHandler(int priority, const Image<ColorRgb>& image, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);
	void newFrame(const Image<ColorRgb>& image);

private:
	void setListening(bool listen);

	int _testNumber = -1;
	QString _colorName;
	bool _listening = false;
};
