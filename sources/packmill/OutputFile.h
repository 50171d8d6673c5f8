#pragma once

// A file written in place of another: the bytes go to a temporary file beside
// the target, which replaces the target only when every write, the flush to
// disk and the close succeeded. Until then the target keeps its old content;
// a file that is not committed is removed again.

#include <cstddef>
#include <string>

class OutputFile
{
public:
	explicit OutputFile(std::string target);
	~OutputFile();

	OutputFile(const OutputFile&) = delete;
	OutputFile& operator=(const OutputFile&) = delete;

	// Creates the temporary file; false when it cannot be created.
	bool open();

	// Writes all `size` bytes; false on any failure.
	bool write(const void* data, size_t size);

	// Flushes, closes and renames the temporary file over the target; false
	// (and the temporary file removed) when any step fails.
	bool commit();

	// Closes and removes the temporary file; the target stays as it was.
	void discard();

private:
	std::string _target;
	std::string _temporary;
	int _fd = -1;
};
