#pragma once

// Puts a LUT file in place as a whole: the bytes go to "lut_lin_tables.3d.tmp"
// beside "lut_lin_tables.3d", which the temporary file replaces by one
// rename(2) once every write, the flush to disk and the close succeeded. On
// any failure the temporary file is removed and the old LUT stays.
//
// Every LUT writer of the process holds one lock from creating the temporary
// file to its rename (or removal), so two writers never mix their bytes
// under the shared temporary name; the second waits for the first.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <mutex>

class LutFileWriter
{
public:
	// What a path names: tells whether another writer replaced the file.
	struct Identity
	{
		bool exists = false;
		uint64_t device = 0;
		uint64_t inode = 0;
		int64_t modifiedNs = 0;

		friend bool operator==(const Identity&, const Identity&) = default;
	};

	// rootPath + "/lut_lin_tables.3d", and its temporary name with ".tmp".
	static QString targetPath(const QString& rootPath);
	static QString temporaryPath(const QString& rootPath);

	// The path itself (a link is not followed); exists is false when nothing is there.
	static Identity identityOf(const QString& path);

	// The lock every LUT writer holds from creating the temporary file to its rename.
	static std::mutex& fileLock();

	explicit LutFileWriter(const QString& rootPath);
	// Discards what was not committed.
	~LutFileWriter();

	LutFileWriter(const LutFileWriter&) = delete;
	LutFileWriter& operator=(const LutFileWriter&) = delete;

	// Takes the lock (waiting for another writer) and creates the temporary
	// file afresh; a stale temporary file or link is removed first.
	bool open();
	// Appends all bytes.
	bool write(const uint8_t* data, size_t size);
	// Flushes the temporary file to disk and closes it.
	bool finish();
	// Renames the finished temporary file over the target and lets the lock go.
	bool commit();
	// Closes and removes the temporary file this writer created; lets the lock go.
	void discard();

	// The text of the last failure.
	QString error() const { return _error; }

private:
	bool fail(const QString& text);

	QString _target;
	QString _temporary;
	std::unique_lock<std::mutex> _lock;
	int _fd = -1;
	bool _created = false;
	QString _error;
};
