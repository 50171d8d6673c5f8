/*
 * Ties a DxGrabber to the common SystemWrapper: it owns the grabber and leads its frames and
 * capture errors into the base's handlers.
 */
#include <grabber/DxWrapper.h>

#include <grabber/ScreenCaptureBackend.h>
#include <grabber/linux/X11ScreenCapture.h>

#include <QMetaType>

DxWrapper::DxWrapper(const QString& device, const QString& configurationPath)
	: DxWrapper(device, configurationPath, std::make_unique<X11ScreenCapture>())
{
}

DxWrapper::DxWrapper(const QString& device, const QString& configurationPath, std::unique_ptr<ScreenCaptureBackend> backend)
	// The base only keeps the grabber's address; the grabber is built right after it.
	: SystemWrapper(QStringLiteral("DX11_SYSTEM:") + device.left(14), &_grabber)
	, _grabber(device, configurationPath, std::move(backend))
{
	if (!QMetaType::fromName("Image<ColorRgb>").isValid())
		qRegisterMetaType<Image<ColorRgb>>("Image<ColorRgb>");

	// Direct connections run the handlers inside the grabber's emit, in the emitting thread, so a
	// slow handler holds up the capture.
	connect(&_grabber, &Grabber::SignalNewCapturedFrame, this, &SystemWrapper::newCapturedFrameHandler, Qt::DirectConnection);
	connect(&_grabber, &Grabber::SignalCapturingException, this, &SystemWrapper::capturingExceptionHandler, Qt::DirectConnection);
}

DxWrapper::~DxWrapper() = default;

// Goes by the display alone; a forced query gets the same answer.
bool DxWrapper::isActivated(bool /*forced*/)
{
	return _grabber.hasDisplay();
}
