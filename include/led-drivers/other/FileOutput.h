#pragma once

// Where the "file" LED device writes its lines: a file, a device node or a
// named pipe, opened and written without ever blocking the device's thread.
//
// A pipe that no program has open for reading is not waited for: opening it
// reports NoReader at once, and so does a write after its reader closed it.
// A line the output cannot take now (a reader that does not read) is dropped
// whole. A line it takes only in part has its rest written as the output
// takes it, before any later line, so a reader never sees two lines mixed
// while the output stays open; a later line that finds such a rest still
// waiting is dropped.

#include <QByteArray>
#include <QString>

#include <memory>

class FileOutput
{
public:
	enum class Status
	{
		// Opened; the line written, or started with its rest on its way.
		Done,
		// A pipe that no program has open for reading.
		NoReader,
		// The reader takes nothing now: the line was dropped.
		Full,
		// Anything else: errorString() says what.
		Failed,
	};

	FileOutput();
	~FileOutput();
	FileOutput(const FileOutput&) = delete;
	FileOutput& operator=(const FileOutput&) = delete;

	// Opens `path` for writing: a regular file is created or emptied.
	Status open(const QString& path);
	bool isOpen() const;
	// Closes the output; a rest not written yet is dropped.
	void close();

	// Writes one line whole, or nothing of it.
	Status write(const QByteArray& line);

	// The system's reason for the last Failed.
	QString errorString() const;

private:
	struct Private;
	std::unique_ptr<Private> d;
};
