#pragma once

// The processor as the system's processor table describes it (the "proc"
// tree's cpuinfo): read by the "sysinfo" command, once per process.

#include <QByteArray>
#include <QString>

struct CpuInfo
{
	// "model name"; without it "Model", then "Hardware" (ARM boards)
	QString modelName;
	// "model"
	QString modelType;
	// "Hardware"
	QString hardware;
	// "Revision"
	QString revision;

	// The fields of a cpuinfo text ("key<tabs>: value" lines); the first
	// value of each key counts, absent keys stay empty.
	static CpuInfo parse(const QByteArray& text);

	// Reads <rootPath>/proc/cpuinfo (bounded); empty fields when it cannot be read.
	static CpuInfo read(const QString& rootPath);

	// This machine's, read on the first call.
	static const CpuInfo& system();
};
