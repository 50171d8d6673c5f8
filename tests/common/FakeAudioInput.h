#pragma once

// An audio input for the sound capture's tests: it offers a fixed device
// list, opens the names it offers (or answers what the test sets), hands out
// the buffers the test queues, one per read, and otherwise waits on its own
// lock until the read's time is up, as a quiet device does. Everything it
// was asked is recorded and can be read from any thread.

#include <sound-capture/linux/AudioInput.h>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace testsupport {

class FakeAudioInput : public AudioInput
{
public:
	// Observations, shared with the test after the input went to the capture.
	struct Record
	{
		mutable std::mutex mutex;
		std::condition_variable changed;
		QStringList opened;
		int closes = 0;
		bool isOpen = false;
		int reads = 0;
		std::deque<std::vector<int16_t>> queued;
		std::optional<OpenResult> openAnswer;
		std::optional<int> readFailure;

		void queue(std::vector<int16_t> buffer)
		{
			std::lock_guard<std::mutex> lock(mutex);
			queued.push_back(std::move(buffer));
			changed.notify_all();
		}
		QStringList openedNames() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return opened;
		}
		int closeCount() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return closes;
		}
		bool deviceOpen() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return isOpen;
		}
		int readCount() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return reads;
		}
		// Every queued buffer has been taken.
		bool drained() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return queued.empty();
		}
		void answerOpen(OpenResult answer)
		{
			std::lock_guard<std::mutex> lock(mutex);
			openAnswer = answer;
		}
		void failReads(int errorCode)
		{
			std::lock_guard<std::mutex> lock(mutex);
			readFailure = errorCode;
			changed.notify_all();
		}
	};

	explicit FakeAudioInput(std::shared_ptr<Record> record, QList<QString> devices = { QStringLiteral("Fake In") })
		: _record(std::move(record))
		, _devices(std::move(devices))
	{
	}

	QList<QString> listDevices() override { return _devices; }

	OpenResult open(const QString& name) override
	{
		std::lock_guard<std::mutex> lock(_record->mutex);
		_record->opened.append(name);
		OpenResult answer{ _devices.contains(name) ? OpenStatus::Opened : OpenStatus::NotFound, 0 };
		if (_record->openAnswer)
			answer = *_record->openAnswer;
		_record->isOpen = answer.status == OpenStatus::Opened;
		return answer;
	}

	ReadResult read(int16_t* buffer, int frames, int& filled, int timeout_ms) override
	{
		std::unique_lock<std::mutex> lock(_record->mutex);
		++_record->reads;
		_record->changed.notify_all();
		_record->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
			[this] { return !_record->queued.empty() || _record->readFailure; });
		if (_record->readFailure)
			return { ReadStatus::Failed, *_record->readFailure };
		if (_record->queued.empty())
			return { ReadStatus::TimedOut, 0 };

		std::vector<int16_t> next = std::move(_record->queued.front());
		_record->queued.pop_front();
		next.resize(static_cast<size_t>(frames), 0);
		std::copy(next.begin(), next.end(), buffer);
		filled = frames;
		return { ReadStatus::Full, 0 };
	}

	void close() override
	{
		std::lock_guard<std::mutex> lock(_record->mutex);
		if (_record->isOpen)
			++_record->closes;
		_record->isOpen = false;
	}

private:
	std::shared_ptr<Record> _record;
	QList<QString> _devices;
};

} // namespace testsupport
