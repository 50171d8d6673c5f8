// What the mDNS engine does with one received datagram: the codec walks it and
// the engine's record handling reads the names and addresses it would report
// (without making and emitting the reports). The baseline is receiving that
// datagram from a loopback UDP socket, sent beforehand, as the engine receives
// it (wait for a readable socket, then receive); the receive call alone is
// measured beside it. The worst case is a full 2048-byte
// datagram of SRV records whose names and targets are each the longest name
// the codec reads: 16 pointer jumps and 65 labels.

#include <bonjour/BonjourServiceHelper.h>
#include <bonjour/MdnsCodec.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 2048;

MdnsString text(const char* value)
{
	return MdnsString{ value, std::strlen(value) };
}

// A WLED controller's announcement: PTR, then SRV, TXT and A, names compressed.
std::vector<uint8_t> typicalResponse()
{
	MdnsRecord ptr;
	ptr.name = text("_wled._tcp.local.");
	ptr.type = MdnsRecordType::PTR;
	ptr.ptrName = text("wled-livingroom._wled._tcp.local.");
	MdnsRecord srv;
	srv.name = ptr.ptrName;
	srv.type = MdnsRecordType::SRV;
	srv.srvPort = 80;
	srv.srvTarget = text("wled-livingroom.local.");
	MdnsRecord txt;
	txt.name = ptr.ptrName;
	txt.type = MdnsRecordType::TXT;
	txt.txtKey = text("mac");
	txt.txtValue = text("a4cf12fdea6c");
	MdnsRecord a;
	a.name = srv.srvTarget;
	a.type = MdnsRecordType::A;
	a.address = MdnsAddress::ipv4(192, 168, 1, 77);
	const MdnsRecord extras[] = { srv, txt, a };

	std::vector<uint8_t> message(BUFFER_SIZE);
	const size_t size = mdnsBuildResponse(message.data(), message.size(), ptr, nullptr, 0, extras, 3, 0x8001, 120);
	message.resize(size);
	return message;
}

// 2048 bytes of SRV records, each name and target a pointer to a chain of 15
// more pointers through 15 one-letter labels down to a name of 50 labels:
// 16 jumps and 65 labels each, the most the codec reads. The chain and the
// name it ends in are the data of a first record, a TXT record of the root.
constexpr size_t WORST_CASE_FIRST_RECORD_END = 12 + 1 + 10 + 101 + 60;

std::vector<uint8_t> worstCaseResponse()
{
	std::vector<uint8_t> message(12, 0);
	const auto put16 = [&message](size_t at, size_t value) {
		message[at] = static_cast<uint8_t>(value >> 8);
		message[at + 1] = static_cast<uint8_t>(value);
	};
	put16(2, 0x8400);

	const uint8_t carrier[11] = { 0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 0 };
	message.insert(message.end(), carrier, carrier + 11);
	const size_t dataStart = message.size();
	size_t previous = dataStart;
	for (int i = 0; i < 50; ++i)
	{
		message.push_back(1);
		message.push_back(static_cast<uint8_t>('a' + i % 26));
	}
	message.push_back(0);
	for (int i = 0; i < 15; ++i)
	{
		const size_t here = message.size();
		message.push_back(1);
		message.push_back('x');
		message.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
		message.push_back(static_cast<uint8_t>(previous));
		previous = here;
	}
	const size_t head = previous;
	put16(dataStart - 2, message.size() - dataStart);

	size_t records = 1;
	while (message.size() + 20 <= BUFFER_SIZE)
	{
		const uint8_t pointer[2] = { static_cast<uint8_t>(0xC0 | (head >> 8)), static_cast<uint8_t>(head) };
		message.insert(message.end(), pointer, pointer + 2);
		const uint8_t fixed[10] = { 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 8 };
		message.insert(message.end(), fixed, fixed + 10);
		const uint8_t srv[6] = { 0, 0, 0, 0, 0, 80 };
		message.insert(message.end(), srv, srv + 6);
		message.insert(message.end(), pointer, pointer + 2);
		++records;
	}
	put16(6, records);
	return message;
}

// The engine's handling of one entry, without the signals.
int readEntry(int /*socket*/, const MdnsAddress& /*from*/, MdnsEntryType entry, uint16_t /*queryId*/, uint16_t rtype,
	uint16_t /*rclass*/, uint32_t ttl, const void* message, size_t size, size_t nameOffset, size_t /*nameLength*/,
	size_t recordOffset, size_t recordLength, void* context)
{
	BonjourServiceHelper::Heard heard;
	BonjourServiceHelper::readHeard(entry, rtype, ttl, message, size, nameOffset, recordOffset, recordLength, heard);
	benchmark::DoNotOptimize(heard.nameLength + heard.targetLength + heard.address.bytes[0]);
	*static_cast<int*>(context) += heard.kind != BonjourServiceHelper::Heard::Nothing ? 1 : 0;
	return 0;
}

void walk(benchmark::State& state, const std::vector<uint8_t>& message, int expectedReports)
{
	int reports = 0;
	for (auto _ : state)
	{
		reports = 0;
		const size_t entries = mdnsWalk(message.data(), message.size(), -1, MdnsAddress(), &readEntry, &reports);
		benchmark::DoNotOptimize(entries);
	}
	if (reports != expectedReports)
		state.SkipWithError("the datagram did not read as built");
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
	state.counters["bytes"] = static_cast<double>(message.size());
}

// A loopback UDP socket pair; the datagrams are sent in batches before they
// are timed, one received per iteration.
class LoopbackDatagrams
{
public:
	static constexpr int BATCH = 32;

	explicit LoopbackDatagrams(std::vector<uint8_t> message)
		: _message(std::move(message))
		, _receiver(socket(AF_INET, SOCK_DGRAM, 0))
		, _sender(socket(AF_INET, SOCK_DGRAM, 0))
	{
		_address.sin_family = AF_INET;
		_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(_address);
		_ok = _receiver >= 0 && _sender >= 0
			  && bind(_receiver, reinterpret_cast<sockaddr*>(&_address), sizeof(_address)) == 0
			  && getsockname(_receiver, reinterpret_cast<sockaddr*>(&_address), &length) == 0;
	}
	~LoopbackDatagrams()
	{
		close(_receiver);
		close(_sender);
	}

	bool ok() const { return _ok; }
	int receiver() const { return _receiver; }

	// Before a receive: refills the queue, untimed, when it ran empty.
	void refill(benchmark::State& state)
	{
		if (_waiting > 0)
		{
			--_waiting;
			return;
		}
		state.PauseTiming();
		for (int i = 0; i < BATCH; ++i)
			sendto(_sender, _message.data(), _message.size(), 0, reinterpret_cast<sockaddr*>(&_address), sizeof(_address));
		_waiting = BATCH - 1;
		state.ResumeTiming();
	}

private:
	std::vector<uint8_t> _message;
	int _receiver;
	int _sender;
	sockaddr_in _address{};
	bool _ok = false;
	int _waiting = 0;
};

// The baseline: receiving the datagram as the engine does, through its
// platform layer: the wait for a readable socket, then the receive.
void BM_ReceiveBaseline(benchmark::State& state)
{
	const std::vector<uint8_t> message = typicalResponse();
	LoopbackDatagrams datagrams(message);
	if (!datagrams.ok())
	{
		state.SkipWithError("no loopback socket");
		return;
	}
	MdnsPlatform& platform = MdnsPlatform::system();
	const int socket = datagrams.receiver();
	std::vector<uint8_t> buffer(BUFFER_SIZE);
	for (auto _ : state)
	{
		datagrams.refill(state);
		bool readable = false;
		platform.waitReadable(&socket, &readable, 1, 100);
		MdnsAddress from;
		benchmark::DoNotOptimize(platform.receiveFrom(socket, buffer.data(), buffer.size(), from));
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ReceiveBaseline);

// For comparison: the receive call alone, without the wait.
void BM_ReceiveCallAlone(benchmark::State& state)
{
	const std::vector<uint8_t> message = typicalResponse();
	LoopbackDatagrams datagrams(message);
	if (!datagrams.ok())
	{
		state.SkipWithError("no loopback socket");
		return;
	}
	std::vector<uint8_t> buffer(BUFFER_SIZE);
	for (auto _ : state)
	{
		datagrams.refill(state);
		sockaddr_storage from{};
		socklen_t fromLength = sizeof(from);
		benchmark::DoNotOptimize(recvfrom(datagrams.receiver(), buffer.data(), buffer.size(), MSG_DONTWAIT,
			reinterpret_cast<sockaddr*>(&from), &fromLength));
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ReceiveCallAlone);


void BM_WalkTypicalResponse(benchmark::State& state)
{
	// the SRV and the A record are reported
	walk(state, typicalResponse(), 2);
}
BENCHMARK(BM_WalkTypicalResponse);


void BM_WalkWorstCase2048(benchmark::State& state)
{
	const std::vector<uint8_t> message = worstCaseResponse();
	walk(state, message, (static_cast<int>(message.size()) - static_cast<int>(WORST_CASE_FIRST_RECORD_END)) / 20);
}
BENCHMARK(BM_WalkWorstCase2048);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
