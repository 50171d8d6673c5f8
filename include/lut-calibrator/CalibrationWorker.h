#pragma once

// One slice of a calibration search batch. A batch fixes the transfer
// function, the HLG gamma, the peak luminance, the luma coefficient set and
// the measured conversion of primaries; each worker varies the deltas of the
// coefficients (its share of the first delta), the colour-aspect mode, the
// two conversion options and the luma and chroma scales, scores every
// candidate on the test vertices and keeps the best one it finds below the
// result it started from.
//
// Scores are sums of per-colour errors (lower is better). A sum is abandoned
// once it reaches 500000, the worker's own best or exceeds the best of the
// whole batch, so the brightest vertices come first. Workers of a batch
// share only read-only data, the batch's best score, the progress counter
// and the cancel flag.

#include <lut-calibrator/BestResult.h>
#include <lut-calibrator/ColorSpaceMath.h>
#include <lut-calibrator/YuvConverter.h>

#include <QObject>
#include <QRunnable>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

class BoardColorSample;

namespace BoardUtils {
class CapturedColors;
}

// A grid colour scored by the search, and what the last evaluation made of it.
struct TestVertex
{
	const BoardColorSample* sample = nullptr;
	// The captured U and V bytes of the final reading.
	std::pair<uint8_t, uint8_t> chroma;
	// Both bytes 128: scored once from the average reading.
	bool neutral = false;
	double3 averageYuv;
	// The most frequent captured colours, normalised, most frequent first.
	std::vector<double3> topColors;
	int colorClass = 0;
	double3 referenceLch;
	// The conversion that scored best in the last evaluation.
	double3 rgb;
};

// Full red, green and blue, then half red, green and blue: each the most
// frequent captured colour and the U and V bytes of the final reading.
struct ReferencePrimaries
{
	std::array<double3, 6> yuv;
	std::array<std::pair<uint8_t, uint8_t>, 6> chroma;
};

// How an evaluation may stop early.
struct EvaluationLimits
{
	// The worker's best score: a sum reaching it cannot win.
	int64_t ownBest = 500000;
	// The batch's best score: a sum above it cannot win. May be null.
	const std::atomic<int>* sharedBest = nullptr;
	bool secondPhase = false;
	// Score the LCH-corrected colours too (second phase only).
	bool lchCorrection = false;
	// Set to the index of the vertex at which a sum was abandoned.
	size_t* prunedAt = nullptr;
};

struct CandidateScore
{
	// 500000 when abandoned.
	int64_t classic = 500000;
	// 500000 when not scored or abandoned.
	int64_t lch = 500000;
	bool lchOn = false;
	// The correction fitted on this candidate (empty when none was built).
	LchLists lists;
};

class CalibrationWorker : public QObject, public QRunnable
{
	Q_OBJECT

public:
	// What one batch fixes, shared by its workers (read only).
	struct Batch
	{
		ColorSpaceMath::HDR_GAMMA gamma = ColorSpaceMath::PQ;
		double gammaHLG = 0;
		double nits = 0;
		YuvConverter::YUV_COEFS coef = YuvConverter::BT601;
		double3x3 altPrimariesToSrgb;
		const ReferencePrimaries* primaries = nullptr;
		bool secondPhase = false;
		bool lchCorrection = false;
		std::atomic<int>* sharedBest = nullptr;
		std::atomic<int>* progress = nullptr;
		const std::atomic<bool>* cancelled = nullptr;
	};

	// Covers the first delta indices [start, end) of the 2·halfRange + 1;
	// starts from a copy of `best` and its own copy of the vertices.
	CalibrationWorker(int index, int start, int end, int halfRange, const Batch& batch, const YuvConverter& converter,
		const BestResult& best, std::vector<TestVertex> vertices);

	// Evaluates the slice; prints its progress to standard output.
	void run() override;

	// The best result found, or the starting one when nothing beat it.
	const BestResult& result() const { return _best; }
	// Candidates scored, and how many of them were abandoned part-way.
	int64_t evaluated() const { return _evaluated; }
	int64_t pruned() const { return _pruned; }

	// The grid colours the search scores, brightest first (stable): the
	// grid's lattice, the greys and mixes along the diagonals, the darks, the
	// coloured rings, and for P010 sources the pure and near-pure reds,
	// greens and blues.
	static std::vector<TestVertex> selectTestVertices(const BoardUtils::CapturedColors& captured, bool sourceP010);

	// The six reference primaries of the grid.
	static ReferencePrimaries referencePrimaries(const BoardUtils::CapturedColors& captured);

	// The first delta indices of each worker of a batch of 2·halfRange + 1
	// values on `threads` pool threads: [start, end) pairs.
	static std::vector<std::pair<int, int>> slices(int total, int threads);

	// Scores a candidate (its fields as in a result) on the vertices and
	// remembers each vertex's best conversion in it.
	static CandidateScore evaluate(const YuvConverter& converter, const BestResult& candidate,
		std::vector<TestVertex>& vertices, const EvaluationLimits& limits);

	// The per-channel gains measured on the reference primaries under a
	// candidate's conversion (first from the full, second from the half ones).
	static std::pair<double3, double3> colorAspectOf(const YuvConverter& converter, const BestResult& candidate,
		const ReferencePrimaries& primaries);

	// The LCH correction of three lists of (reference LCH, converted RGB), for
	// the rings at level 8, 12 and 16.
	static LchLists buildLchLists(const std::array<std::vector<std::pair<double3, double3>>, 3>& classes);

signals:
	void notifyCalibrationMessage(QString message, bool started);

private:
	// Scores one candidate and keeps it when better.
	void tryCandidate(BestResult& candidate, double dKr, double dKb);
	QString progressText(int count) const;

	int _index;
	int _start;
	int _end;
	int _halfRange;
	Batch _batch;
	const YuvConverter& _converter;
	BestResult _best;
	std::vector<TestVertex> _vertices;
	int64_t _evaluated = 0;
	int64_t _pruned = 0;
};
