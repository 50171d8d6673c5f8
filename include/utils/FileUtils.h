#pragma once

// Reading text files, writing a file that appears only whole, and turning a
// file device's error into a log line.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

class Logger;
class QFileDevice;

namespace FileUtils {

// Last component of the path (name with extension); empty when the path ends in a separator.
QString getFileName(const QString& path);

// True when the file exists; otherwise, unless ignoreError, logs "File does not exist: <path>".
bool fileExists(const QString& path, Logger* log, bool ignoreError = false);

// Reads the whole file as UTF-8 text into `data`.
bool readFile(const QString& path, QString& data, Logger* log, bool ignoreError = false);

// Writes `data` as the file `path`, which appears only whole: the bytes go to
// a temporary file beside it, are flushed to the disk and the file is then
// renamed over `path`. On any failure (a full disk, a folder that cannot be
// written) the temporary file is removed, `path` stays as it was and `error`
// says why. The file gets `permissions`.
bool writeWholeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions, QString& error);

// Logs the message for the device's current error code.
void resolveFileError(const QFileDevice& file, Logger* log);

} // namespace FileUtils
