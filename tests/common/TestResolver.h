#pragma once

// The name server of a test namespace made by tests/scripts/run_in_netns.sh
// --resolver: the system's resolver there asks 10.0.0.5:53 (5 s per try, two
// tries, as glibc does by default). This server holds that address in its
// own thread: silent, it reads every question and drops it, so a lookup
// hangs the resolver's full 10 s; or it answers every question after a
// delay, with one IPv4 address for every name (A) and no IPv6 address
// (AAAA). Names in the namespace's /etc/hosts ("localhost") never reach it.
//
// Suites that need it are named Netns... and check `available()` first.

#include <common/WaitFor.h>
#include <utils/HostLookup.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TestResolver
{
public:
	static constexpr const char* ADDRESS = "10.0.0.5";

	// Whether this test runs in a namespace with the resolver address.
	static bool available() { return qgetenv("ORVEXIUM_TEST_RESOLVER") == ADDRESS; }

	// Silent unless answerAfter() is called.
	TestResolver()
	{
		_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(53);
		inet_pton(AF_INET, ADDRESS, &address.sin_addr);
		_bound = _socket >= 0 && ::bind(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
		EXPECT_TRUE(_bound) << "the name server address 10.0.0.5:53 is not to be had: " << std::strerror(errno);
		_thread = std::thread([this]() { serve(); });
	}

	~TestResolver()
	{
		_stop.store(true);
		_thread.join();
		if (_socket >= 0)
			::close(_socket);
	}

	TestResolver(const TestResolver&) = delete;
	TestResolver& operator=(const TestResolver&) = delete;

	// From now on every question is answered `delayMs` after it came, with
	// `ipv4` for every name asked.
	void answerAfter(int delayMs, const char* ipv4)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_delayMs = delayMs;
		inet_pton(AF_INET, ipv4, _answer);
		_answering = true;
	}

	// Questions received, and answers sent.
	int questions() const { return _questions.load(); }
	int answers() const { return _answers.load(); }

private:
	struct Waiting
	{
		std::chrono::steady_clock::time_point due;
		sockaddr_in from;
		std::vector<uint8_t> reply;
	};

	void serve()
	{
		while (!_stop.load())
		{
			sendDue();
			pollfd readable{ _socket, POLLIN, 0 };
			if (::poll(&readable, 1, 5) <= 0)
				continue;
			uint8_t question[512];
			sockaddr_in from{};
			socklen_t fromLength = sizeof(from);
			const ssize_t size =
				::recvfrom(_socket, question, sizeof(question), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
			if (size < 12)
				continue;
			++_questions;

			std::lock_guard<std::mutex> lock(_mutex);
			if (!_answering)
				continue;
			_waiting.push_back({ std::chrono::steady_clock::now() + std::chrono::milliseconds(_delayMs), from,
				reply(question, static_cast<size_t>(size)) });
		}
	}

	void sendDue()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		const auto now = std::chrono::steady_clock::now();
		while (!_waiting.empty() && _waiting.front().due <= now)
		{
			const Waiting& due = _waiting.front();
			::sendto(_socket, due.reply.data(), due.reply.size(), 0, reinterpret_cast<const sockaddr*>(&due.from),
				sizeof(due.from));
			++_answers;
			_waiting.pop_front();
		}
	}

	// The answer to one question: the question itself, and for type A one
	// address record pointing back at its name.
	std::vector<uint8_t> reply(const uint8_t* question, size_t size) const
	{
		// the question's name ends with a zero label, then type and class
		size_t end = 12;
		while (end < size && question[end] != 0)
			end += question[end] + 1;
		end += 5;
		if (end > size)
			end = size;
		const bool typeA = end >= 4 && question[end - 4] == 0 && question[end - 3] == 1;

		std::vector<uint8_t> out(question, question + end);
		out[2] = 0x81; // a response, recursion desired
		out[3] = 0x80; // recursion available, no error
		out[4] = 0;
		out[5] = 1; // one question
		out[6] = 0;
		out[7] = typeA ? 1 : 0;
		for (size_t i = 8; i < 12; ++i)
			out[i] = 0;
		if (typeA)
		{
			const uint8_t record[] = { 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4 };
			out.insert(out.end(), record, record + sizeof(record));
			out.insert(out.end(), _answer, _answer + 4);
		}
		return out;
	}

	int _socket = -1;
	bool _bound = false;
	std::atomic<bool> _stop{ false };
	std::atomic<int> _questions{ 0 };
	std::atomic<int> _answers{ 0 };
	mutable std::mutex _mutex;
	bool _answering = false;
	int _delayMs = 0;
	uint8_t _answer[4] = { 0, 0, 0, 0 };
	std::deque<Waiting> _waiting;
	std::thread _thread;
};

// For the SetUp of a suite that uses the namespace's name server: skips the
// test where there is none, and waits until no lookup of an earlier test (the
// program keeps its runs across tests) is still with the resolver.
inline void setUpOwnResolver()
{
	if (!TestResolver::available())
		GTEST_SKIP() << "needs the namespace's own name server: runs in a ctest entry <area>_netns that starts one";
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, 30000));
}

// A suite that uses the namespace's name server.
class OwnResolverTest : public ::testing::Test
{
protected:
	void SetUp() override { setUpOwnResolver(); }
};

} // namespace testsupport
