#pragma once

// Redirects file descriptor 1 into a temporary file for its lifetime, so a
// test can read what the code printed to standard output.

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cstdio>

#include <unistd.h>

class StdoutCapture
{
public:
	StdoutCapture()
	{
		std::fflush(stdout);
		_file = std::tmpfile();
		_saved = ::dup(STDOUT_FILENO);
		::dup2(::fileno(_file), STDOUT_FILENO);
	}
	~StdoutCapture() { finish(); }

	StdoutCapture(const StdoutCapture&) = delete;
	StdoutCapture& operator=(const StdoutCapture&) = delete;

	// Restores stdout and returns what was written, without terminal colour escapes.
	QString finish()
	{
		if (_file == nullptr)
			return _text;
		std::fflush(stdout);
		::dup2(_saved, STDOUT_FILENO);
		::close(_saved);
		std::rewind(_file);
		QByteArray bytes;
		char buffer[4096];
		size_t n;
		while ((n = std::fread(buffer, 1, sizeof(buffer), _file)) > 0)
			bytes.append(buffer, static_cast<qsizetype>(n));
		std::fclose(_file);
		_file = nullptr;
		_text = QString::fromUtf8(bytes).remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;]*m")));
		return _text;
	}

private:
	FILE* _file = nullptr;
	int _saved = -1;
	QString _text;
};
