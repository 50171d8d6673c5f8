/*
 * Builds the LUT file from a calibration result, either for a caller that waits or as a default in
 * the background. Both ways go through writeLutFile, which checks the result, spreads three tables
 * over a thread pool, waits for the workers and only then commits the temporary file. Background
 * jobs are counted under a mutex, so that the end of the program can wait for them. For a quick
 * end, stopDefaultLutCreation has to come before waitForDefaultLutCreation.
 */
#include <lut-calibrator/LutCalibrator.h>

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/CreateLutWorker.h>
#include <lut-calibrator/LutFileWriter.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/Logger.h>
#include <utils/MemoryBuffer.h>

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

constexpr int V_VALUES = 256;

// Once set it stays set: running default jobs end early and CreateDefaultLut starts no new ones.
std::atomic<bool> s_stopDefault{ false };
std::mutex s_defaultMutex;
std::condition_variable s_defaultDone;
// Counts queued and running default jobs; guarded by s_defaultMutex.
int s_defaultRunning = 0;

enum class Outcome
{
	Written,
	Failed,
	Stopped,
	// Another writer put a LUT in place during the creation; it was kept.
	Superseded
};

// The default value means success, so returning {} reports a written file with an empty error
// text.
struct WriteResult
{
	Outcome outcome = Outcome::Written;
	QString error;
};

WriteResult failed(const QString& error)
{
	return { Outcome::Failed, error };
}

bool isStopped(const std::atomic<bool>* stop)
{
	return stop != nullptr && stop->load();
}

// The table-1 colours of each sample's top captured colours, best score first.
void addCorrectedColors(BoardUtils::CapturedColors& captured, const uint8_t* table)
{
	for (auto& plane : captured.grid)
	{
		for (auto& row : plane)
		{
			for (BoardColorSample& sample : row)
			{
				std::vector<std::pair<byte3, int>> scored;
				for (const auto& [yuv, count] : sample.getTopColors())
				{
					// The index follows the order in which the workers fill the table, V first and
					// Y last: Y 16, U 128, V 128 is entry 8421392, at byte 25264176.
					const uint8_t* entry = table + ((size_t(yuv.z) * 256 + yuv.y) * 256 + yuv.x) * 3;
					const byte3 rgb{ entry[0], entry[1], entry[2] };
					scored.emplace_back(rgb, sample.errorScore(ColorSpaceMath::toInt3(rgb)));
				}
				// A lower score is better, and the stable sort leaves equal scores in the order of
				// getTopColors.
				std::stable_sort(scored.begin(), scored.end(),
					[](const auto& a, const auto& b) { return a.second < b.second; });
				for (const auto& [rgb, score] : scored)
					sample.addCorrectedColor(rgb);
			}
		}
	}
}

// `keepIfChanged`: what the target was when the work was asked for; when it
// is something else by the time of the rename, another writer's file stays.
WriteResult writeLutFile(Logger* log, const QString& rootPath, const BestResult* result,
	BoardUtils::CapturedColors* captured, int threads, const std::atomic<bool>* stop,
	const LutFileWriter::Identity* keepIfChanged)
{
	// The converter accepts only these; a worker must never meet another.
	if (result == nullptr || result->coef < YuvConverter::FCC || result->coef > YuvConverter::BT2020
		|| (result->signal.range != YuvConverter::FULL && result->signal.range != YuvConverter::LIMITED))
		return failed(QStringLiteral("Invalid calibration result for the LUT"));
	if (isStopped(stop))
		return { Outcome::Stopped, QStringLiteral("The LUT creation was stopped") };

	LutFileWriter writer(rootPath);
	if (!writer.open())
		return failed(writer.error());

	const YuvConverter converter;
	QThreadPool pool;
	// Zero or a negative count keeps the default of QThreadPool.
	if (threads > 0)
		pool.setMaxThreadCount(threads);
	const int threadCount = pool.maxThreadCount();
	Info(log, "Writing LUT to temp file: %s", QSTRING_CSTR(LutFileWriter::temporaryPath(rootPath)));
	Info(log, "Number of threads for LUT creator: %i", threadCount);

	// All three tables are queued at once, each worker writing every V value
	// into the file as soon as it is done: the file is written while the
	// rest is computed, and no table waits for the slowest worker of the one
	// before. The pool starts the workers in this order (table 0 first).
	// Each worker makes its V values in a slice of its own; table 1 is kept
	// whole when the captured colours are to be looked up in it.
	const int chunk = (V_VALUES + threadCount - 1) / threadCount;
	// Both divisions round up. Six threads give chunks of 43 and 6 workers, the last one taking V
	// 215 to 255. A hundred threads give chunks of 3 and only 86 workers, so the count has to be
	// worked out again from the chunk.
	const int workersPerTable = (V_VALUES + chunk - 1) / chunk;
	MemoryBuffer<uint8_t> scratch(size_t(3 * workersPerTable) * CreateLutWorker::SLICE_SIZE);
	// Stays empty without captured colours, which is why a null pointer counts as a failure only
	// when they are given.
	MemoryBuffer<uint8_t> table1(captured != nullptr ? CreateLutWorker::TABLE_SIZE : 0);
	if (scratch.data() == nullptr || (captured != nullptr && table1.data() == nullptr))
		return failed(QStringLiteral("Could not allocate memory for the LUT"));

	int worker = 0;
	for (int table = 0; table < 3; ++table)
	{
		uint8_t* keep = (table == 1 && captured != nullptr) ? table1.data() : nullptr;
		// worker runs on across the tables, so that no two workers get the same scratch slice even
		// when different tables are in progress.
		for (int start = 0; start < V_VALUES; start += chunk, ++worker)
		{
			pool.start(new CreateLutWorker(start, std::min(start + chunk, V_VALUES), table, converter, *result, writer,
						   scratch.data() + size_t(worker) * CreateLutWorker::SLICE_SIZE, keep, stop),
				0);
		}
	}
	// The workers hold references to the writer, the converter and the buffers, so nothing may
	// return between the first start and this wait.
	pool.waitForDone();

	// Tested before allWritten, because a stopped run leaves slices out and would otherwise be
	// reported as a write error.
	if (isStopped(stop))
		return { Outcome::Stopped, QStringLiteral("The LUT creation was stopped") };
	if (!writer.allWritten())
		return failed(writer.error());
	// Table 1 is complete only after the checks above.
	if (captured != nullptr)
		addCorrectedColors(*captured, table1.data());

	// The identity is compared after the temporary file is finished and right before the commit,
	// which keeps the time in which another file could appear unnoticed short.
	if (!writer.finish())
		return failed(writer.error());
	if (keepIfChanged != nullptr
		&& LutFileWriter::identityOf(LutFileWriter::targetPath(rootPath)) != *keepIfChanged)
		return { Outcome::Superseded, QString() };
	if (!writer.commit())
		return failed(writer.error());
	return {};
}

// Runs one default LUT creation on the global pool. The creator of the object must raise
// s_defaultRunning first, as the destructor lowers it.
class DefaultLutCreatorWorker : public QRunnable
{
public:
	DefaultLutCreatorWorker(Logger* log, const BestResult& result, const QString& rootPath,
		const LutFileWriter::Identity& targetAtRequest)
		: _log(log)
		, _result(result)
		, _rootPath(rootPath)
		, _targetAtRequest(targetAtRequest)
	{
	}

	// Counting down here and not in run also covers a job that the pool deletes without running
	// it.
	~DefaultLutCreatorWorker() override
	{
		std::lock_guard<std::mutex> lock(s_defaultMutex);
		--s_defaultRunning;
		s_defaultDone.notify_all();
	}

	void run() override
	{
		// This job holds one global pool thread while writeLutFile computes in a pool of its own.
		const WriteResult written = writeLutFile(_log, _rootPath, &_result, nullptr, 0, &s_stopDefault, &_targetAtRequest);
		switch (written.outcome)
		{
			case Outcome::Written:
				Info(_log, "The default LUT has been created: %s/lut_lin_tables.3d", QSTRING_CSTR(_rootPath));
				break;
			case Outcome::Failed:
				Error(_log, "Error while creating LUT: %s", QSTRING_CSTR(written.error));
				break;
			case Outcome::Stopped:
				Info(_log, "The default LUT creation was stopped");
				break;
			case Outcome::Superseded:
				Info(_log, "A LUT file was put in place during the default LUT creation; it is kept: %s",
					QSTRING_CSTR(LutFileWriter::targetPath(_rootPath)));
				break;
		}
	}

private:
	Logger* _log;
	// A copy, since the result passed in by CreateDefaultLut is a temporary that is gone when the
	// job runs.
	BestResult _result;
	QString _rootPath;
	LutFileWriter::Identity _targetAtRequest;
};

} // namespace

// Blocks until the file is done and returns an empty string on success. No identity is passed, so
// an existing target does not hold back the commit.
QString LutCalibrator::CreateLutFile(Logger* log, const QString& rootPath, const BestResult* result,
	BoardUtils::CapturedColors* captured, int threads, const std::atomic<bool>* stop)
{
	return writeLutFile(log, rootPath, result, captured, threads, stop, nullptr).error;
}

void LutCalibrator::CreateDefaultLut(const QString& rootPath)
{
	Logger* log = Logger::getInstance(QStringLiteral("LUT_CREATOR"), Logger::INFO);
	if (s_stopDefault.load())
	{
		Info(log, "The default LUT is not created while the program ends");
		return;
	}

	// Taken at the request and not in the job, so that a file placed while the job is still queued
	// counts as newer too.
	const LutFileWriter::Identity targetAtRequest = LutFileWriter::identityOf(LutFileWriter::targetPath(rootPath));
	{
		std::lock_guard<std::mutex> lock(s_defaultMutex);
		// Raised before the start; otherwise a waiter could see zero while a job is about to run.
		++s_defaultRunning;
	}
	QThreadPool::globalInstance()->start(new DefaultLutCreatorWorker(log, defaultLutResult(), rootPath, targetAtRequest), 0);
}

BestResult LutCalibrator::defaultLutResult()
{
	BestResult result;
	result.coef = YuvConverter::BT601;
	// Given by column; the fourth one holds the offsets. For limited range black, Y 16/255 and U
	// and V 128/255, red is 0.0731 + 0.7966 - 0.8696, which is 0.
	result.coefMatrix = double4x4{ { 1.16438356164, 1.16438356164, 1.16438356164, 0 },
		{ -4.43119136738e-17, -0.387076923077, 2.02178571429, 0 },
		{ 1.58691964286, -0.821942994505, -1.77247654695e-16, 0 },
		{ -0.869630789302, 0.53382122535, -1.08791650359, 1 } };
	result.coefDelta = double2{ 0.004, -0.002 };
	result.coloredAspectMode = 3;
	result.colorAspect = { double3{ 1.08301468119, 1.00959155269, 1.10863646026 },
		double3{ 1.06441799482, 1.00700595321, 1.06831049137 } };
	result.aspect = double3{ 0.9925, 1.0, 1.035 };
	result.bt2020Range = 0;
	result.altConvert = 1;
	result.altPrimariesToSrgb = double3x3{ { 1.62995144161, -0.159968936426, -0.0191389994477 },
		{ -0.556261837808, 1.17281602107, -0.104271698501 }, { -0.0736896038051, -0.0128470846442, 1.12341069795 } };
	result.gamma = ColorSpaceMath::PQ;
	result.gammaHLG = 0;
	result.nits = 229.625687;
	result.lchEnabled = false;
	result.signal.range = YuvConverter::LIMITED;
	result.signal.yRange = 0.858824;
	result.signal.upYLimit = 0.572549;
	result.signal.downYLimit = 0.062745;
	result.signal.yShift = 0.062745;
	result.signal.yuvRange = byte3{ 0, 0, 0 };
	result.signal.isSourceP010 = false;
	result.minError = 212;
	return result;
}

// Only raises the flag and returns; the workers notice it before their next V slice.
void LutCalibrator::stopDefaultLutCreation()
{
	s_stopDefault.store(true);
}

void LutCalibrator::waitForDefaultLutCreation()
{
	std::unique_lock<std::mutex> lock(s_defaultMutex);
	// Returns at once when no job is counted; the predicate also covers spurious wakeups.
	s_defaultDone.wait(lock, []() { return s_defaultRunning == 0; });
}
