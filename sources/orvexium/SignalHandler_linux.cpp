// Self-pipe: the signal handler only writes the signal's number into a pipe;
// a socket notifier reads it in the event loop, where anything may be done.

#include <orvexium/SignalHandler.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int HANDLED_SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };

// Written by the handler, which may run in any thread at any moment.
volatile sig_atomic_t s_writeEnd = -1;

extern "C" void onTerminationSignal(int signalNumber)
{
	const int savedErrno = errno;
	const int fd = s_writeEnd;
	if (fd >= 0)
	{
		const unsigned char byte = static_cast<unsigned char>(signalNumber);
		// A full pipe already holds a request; nothing is lost by dropping this one.
		[[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
	}
	errno = savedErrno;
}

} // namespace

struct SignalHandler::Private
{
	int pipe[2] = { -1, -1 };
	QSocketNotifier* notifier = nullptr;
	bool installed = false;
};

SignalHandler::SignalHandler(QObject* parent)
	: QObject(parent)
	, _d(std::make_unique<Private>())
{
	if (s_writeEnd >= 0 || ::pipe2(_d->pipe, O_CLOEXEC | O_NONBLOCK) != 0)
		return;

	s_writeEnd = _d->pipe[1];
	_d->notifier = new QSocketNotifier(_d->pipe[0], QSocketNotifier::Read, this);
	connect(_d->notifier, &QSocketNotifier::activated, this, &SignalHandler::handleReadable);

	struct sigaction action = {};
	action.sa_handler = onTerminationSignal;
	sigemptyset(&action.sa_mask);
	// Restart interrupted system calls; the first signal puts the default action back.
	action.sa_flags = SA_RESTART | SA_RESETHAND;
	for (const int signalNumber : HANDLED_SIGNALS)
		::sigaction(signalNumber, &action, nullptr);
	_d->installed = true;
}

SignalHandler::~SignalHandler()
{
	if (_d->installed)
	{
		struct sigaction action = {};
		action.sa_handler = SIG_DFL;
		sigemptyset(&action.sa_mask);
		for (const int signalNumber : HANDLED_SIGNALS)
			::sigaction(signalNumber, &action, nullptr);
		s_writeEnd = -1;
	}
	delete _d->notifier;
	for (int& fd : _d->pipe)
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
}

bool SignalHandler::isInstalled() const
{
	return _d->installed;
}

void SignalHandler::handleReadable()
{
	unsigned char bytes[16];
	const ssize_t count = ::read(_d->pipe[0], bytes, sizeof(bytes));
	for (ssize_t i = 0; i < count; ++i)
		emit SignalTerminationRequested(static_cast<int>(bytes[i]));
}
