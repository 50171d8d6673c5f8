#pragma once

// The test PCMs of ALSA. No sound hardware exists here: a temporary HOME
// holds an .asoundrc whose PCMs are ALSA "file" PCMs reading raw files
// (over the "null" PCM, which is not paced: such a PCM delivers as fast as
// it is read) and one two-channel PCM. ALSA reads the file once, at the
// first call into it, so every test calls alsaHome() before anything
// touches ALSA.
//
//   TestInSine    a 700 Hz sine at a third of full scale, 22,050 Hz mono
//   TestInZero    /dev/zero: silence
//   TestInStereo  TestInSine and TestInZero as two channels
//   TestInPaced   a FIFO that the test feeds at the capture's rate
//   TestInIdle    a FIFO nobody feeds
//
// A file PCM opens its FIFO when the PCM is opened, and that open waits for
// a writer. Both FIFOs keep a writer of this process open, so nothing
// waits, unless a test lets the idle one go (IdleFifoWithoutWriter).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace alsa_test {

constexpr double SINE_HZ = 700.0;
// Bins are 22,050 / 1,024 Hz wide: 700 Hz is bin 32, in band 3 (bins 24..47).
constexpr int SINE_BAND = 3;

inline std::vector<int16_t> sineSamples(size_t count, size_t offset = 0)
{
	std::vector<int16_t> samples(count);
	for (size_t i = 0; i < count; ++i)
		samples[i] = static_cast<int16_t>(
			std::lround(11000.0 * std::sin(2.0 * std::numbers::pi * SINE_HZ * double(offset + i) / 22050.0)));
	return samples;
}

class AlsaHome
{
public:
	static AlsaHome& get()
	{
		static AlsaHome home;
		return home;
	}

	QString path() const { return _dir.path(); }
	QString sineFile() const { return _dir.filePath(QStringLiteral("sine.raw")); }
	// The writing end of TestInPaced's FIFO (non-blocking).
	int pacedWriter() const { return _pacedWriter; }
	QString idleFifo() const { return _dir.filePath(QStringLiteral("idle.fifo")); }

	void closeIdleWriter()
	{
		if (_idleWriter >= 0)
			::close(_idleWriter);
		_idleWriter = -1;
	}
	// A writer comes: an open waiting for one goes on.
	void openIdleWriter()
	{
		if (_idleWriter < 0)
			_idleWriter = ::open(QFile::encodeName(idleFifo()).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	}

private:
	AlsaHome()
	{
		// Five seconds of sine. Read unpaced they are gone within milliseconds:
		// a test that needs sound for a while feeds TestInPaced instead.
		const std::vector<int16_t> sine = sineSamples(5 * 22050);
		QFile raw(sineFile());
		raw.open(QIODevice::WriteOnly);
		raw.write(reinterpret_cast<const char*>(sine.data()), qint64(sine.size() * sizeof(int16_t)));
		raw.close();

		const QByteArray paced = QFile::encodeName(_dir.filePath("paced.fifo"));
		const QByteArray idle = QFile::encodeName(_dir.filePath("idle.fifo"));
		::mkfifo(paced.constData(), 0600);
		::mkfifo(idle.constData(), 0600);
		// Read and write: the open does not wait for a reader, and a write
		// never fails for want of one.
		_pacedWriter = ::open(paced.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		openIdleWriter();

		const auto filePcm = [](const char* name, const QString& input) {
			return QStringLiteral("pcm.%1 {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"%2\"\n"
								  " format \"raw\"\n}\n")
				.arg(QLatin1String(name), input);
		};
		QFile rc(_dir.filePath(QStringLiteral(".asoundrc")));
		rc.open(QIODevice::WriteOnly);
		rc.write(filePcm("TestInSine", sineFile()).toUtf8());
		rc.write(filePcm("TestInZero", QStringLiteral("/dev/zero")).toUtf8());
		rc.write(filePcm("TestInPaced", QString::fromLocal8Bit(paced)).toUtf8());
		rc.write(filePcm("TestInIdle", QString::fromLocal8Bit(idle)).toUtf8());
		rc.write("pcm.TestInStereo {\n type multi\n slaves.a.pcm \"TestInSine\"\n slaves.a.channels 1\n"
				 " slaves.b.pcm \"TestInZero\"\n slaves.b.channels 1\n bindings.0.slave a\n bindings.0.channel 0\n"
				 " bindings.1.slave b\n bindings.1.channel 0\n}\n");
		rc.close();

		qputenv("HOME", QFile::encodeName(_dir.path()));
		qunsetenv("XDG_CONFIG_HOME");
		qunsetenv("ALSA_CONFIG_PATH");
	}

	QTemporaryDir _dir{ QDir::tempPath() + QStringLiteral("/orvexium-alsa-XXXXXX") };
	int _pacedWriter = -1;
	int _idleWriter = -1;
};

inline AlsaHome& alsaHome()
{
	return AlsaHome::get();
}

// Lets TestInIdle's FIFO be without a writer for a while; one comes back at the end.
class IdleFifoWithoutWriter
{
public:
	IdleFifoWithoutWriter() { alsaHome().closeIdleWriter(); }
	~IdleFifoWithoutWriter() { alsaHome().openIdleWriter(); }
};

// Opens the FIFO for writing without waiting and closes it again: 0 when
// some process has it open for reading, else the open's errno (ENXIO: nobody
// reads it, so nobody has opened it).
inline int writerOpenError(const QString& path)
{
	const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno;
	::close(fd);
	return 0;
}

} // namespace alsa_test
