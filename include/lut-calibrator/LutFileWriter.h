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

#include <atomic>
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
	// Writes all bytes at `offset` of the temporary file. Several threads may
	// write disjoint ranges at once; nothing here is changed but a failure
	// mark, which stops later writes and which allWritten() reports.
	bool writeAt(const uint8_t* data, size_t size, uint64_t offset);
	// Whether a writeAt failed.
	bool hasWriteFailed() const { return _writeFailed.load(std::memory_order_relaxed); }
	// True when every writeAt succeeded; else the temporary file is discarded
	// and error() tells. Called once the writing threads are done.
	bool allWritten();
	// Flushes the temporary file to disk and closes it; fails after a failed writeAt.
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
	std::atomic<bool> _writeFailed{ false };
	QString _error;
};
