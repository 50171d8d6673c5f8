#pragma once

// Reading text files and turning a file device's error into a log line.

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

// Logs the message for the device's current error code.
void resolveFileError(const QFileDevice& file, Logger* log);

} // namespace FileUtils
