#pragma once

// Turns the termination signals of the operating system (SIGTERM, SIGINT,
// SIGHUP) into a Qt signal delivered by the event loop, so that a service
// manager or Ctrl-C ends the program through the same orderly path as a quit
// from the user interface. After the first such signal the default action is
// back in place: a second one ends a hanging shutdown at once.

#include <QObject>

#include <memory>

class SignalHandler : public QObject
{
	Q_OBJECT

public:
	// Installs the handlers; only one object may exist at a time.
	explicit SignalHandler(QObject* parent = nullptr);
	// Restores the default actions.
	~SignalHandler() override;

	bool isInstalled() const;

signals:
	// Emitted in the thread of the object, from its event loop.
	void SignalTerminationRequested(int signalNumber);

private:
	void handleReadable();

	struct Private;
	std::unique_ptr<Private> _d;
};
