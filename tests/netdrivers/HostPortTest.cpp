// The "host" settings of the network drivers read by one parser: which texts
// name a target, with which host and port, and the error of those that do not.

#include <led-drivers/net/HostPort.h>

#include <gtest/gtest.h>

#include <ostream>

using hostport::PortPart;

namespace {

// One text and what the parser must make of it. In a row that is not valid, host stays empty and
// port 0, so a refused text never leaves half a target behind.
struct Case
{
	// Also becomes the last part of the test's name, so it must be unique and made of letters and
	// digits only.
	const char* name;
	QString text;
	PortPart portPart;
	// valid: the host and port read; otherwise the error
	bool valid;
	QString host;
	// 0 means that the text gave no port. It cannot be mistaken for a real one, because "h:0" is
	// refused.
	int port;
	QString error;
};

// googletest finds this by the namespace of Case, so the two must stay together. Without it a
// failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out)
{
	*out << c.name;
}

const QString MISSING = QStringLiteral("No target hostname nor IP defined");

// Takes the text as the error shows it, which is not always the input: a line feed appears as
// \x0a, and 300 characters are cut to the first 64 and three dots.
QString invalidAddress(const QString& shown)
{
	return QStringLiteral("Invalid target address [%1]!").arg(shown);
}

// Shows the port part alone: "[::1]:70000" is reported as 70000.
QString invalidPort(const QString& shown)
{
	return QStringLiteral("Invalid target port [%1]!").arg(shown);
}

class HostPortParse : public ::testing::TestWithParam<Case>
{
};

} // namespace

// Runs once for each row below. Every field of the target is compared, also on failure, so an
// error must come with an empty host and port 0.
TEST_P(HostPortParse, TargetOrError)
{
	const Case& c = GetParam();
	const hostport::Target target = hostport::parse(c.text, c.portPart);
	EXPECT_EQ(target.valid, c.valid);
	EXPECT_EQ(target.host, c.host);
	EXPECT_EQ(target.port, c.port);
	EXPECT_EQ(target.error, c.error);
	// Follows from the error text, so the rows need no field for it: true exactly where no host
	// was given, false for valid targets and for all other errors.
	EXPECT_EQ(target.missing, c.error == MISSING);
}

// Without brackets, a text with several colons is read whole as an IPv6 address:
// "2001:db8::5:1234" has no port, while "[fd00::5]:1234" has 1234. Brackets hold addresses only,
// so "[wled]" is refused. A colon with nothing after it counts as no port. A name label may have
// 63 characters, hence the row with 64. Where no port is taken, a port makes the whole address
// invalid and is not reported as a bad port.
INSTANTIATE_TEST_SUITE_P(Texts, HostPortParse,
	::testing::Values(
		// names and addresses
		Case{ "ipv4", "192.0.2.5", PortPart::Allowed, true, "192.0.2.5", 0, {} },
		Case{ "ipv4Port", "192.0.2.5:8080", PortPart::Allowed, true, "192.0.2.5", 8080, {} },
		Case{ "name", "wled-kitchen.local", PortPart::Allowed, true, "wled-kitchen.local", 0, {} },
		Case{ "nameWithUnderscore", "wled_kitchen", PortPart::NotAllowed, true, "wled_kitchen", 0, {} },
		Case{ "nameTrailingDot", "wled.local.", PortPart::NotAllowed, true, "wled.local.", 0, {} },
		Case{ "namePort", "panels.local:16021", PortPart::Allowed, true, "panels.local", 16021, {} },
		Case{ "blanksAround", "  192.0.2.5:80 ", PortPart::Allowed, true, "192.0.2.5", 80, {} },
		Case{ "internationalName", QStringLiteral("küche.local"), PortPart::Allowed, true, QStringLiteral("küche.local"), 0, {} },
		Case{ "emptyPortPart", "192.0.2.5:", PortPart::Allowed, true, "192.0.2.5", 0, {} },
		Case{ "bareIpv6", "fe80::1", PortPart::Allowed, true, "fe80::1", 0, {} },
		Case{ "bareIpv6LastGroupNoPort", "2001:db8::5:1234", PortPart::Allowed, true, "2001:db8::5:1234", 0, {} },
		Case{ "bracketedIpv6", "[fd00::5]", PortPart::NotAllowed, true, "fd00::5", 0, {} },
		Case{ "bracketedIpv6Port", "[fd00::5]:1234", PortPart::Allowed, true, "fd00::5", 1234, {} },
		Case{ "lowestAndHighestPort", "h:1", PortPart::Allowed, true, "h", 1, {} },
		Case{ "highestPort", "h:65535", PortPart::Allowed, true, "h", 65535, {} },
		// no host at all
		Case{ "empty", "", PortPart::Allowed, false, {}, 0, MISSING },
		Case{ "blank", " ", PortPart::Allowed, false, {}, 0, MISSING },
		Case{ "colon", ":", PortPart::Allowed, false, {}, 0, MISSING },
		Case{ "portOnly", ":8080", PortPart::Allowed, false, {}, 0, MISSING },
		Case{ "emptyBrackets", "[]:80", PortPart::Allowed, false, {}, 0, MISSING },
		// texts that name no host
		Case{ "openBracket", "[", PortPart::Allowed, false, {}, 0, invalidAddress("[") },
		Case{ "unclosedIpv6", "[::1", PortPart::Allowed, false, {}, 0, invalidAddress("[::1") },
		Case{ "onlyColons", "::::", PortPart::Allowed, false, {}, 0, invalidAddress("::::") },
		Case{ "nameInBrackets", "[wled]", PortPart::Allowed, false, {}, 0, invalidAddress("[wled]") },
		Case{ "textAfterBrackets", "[::1]x", PortPart::Allowed, false, {}, 0, invalidAddress("[::1]x") },
		Case{ "blankInside", "bad host name", PortPart::Allowed, false, {}, 0, invalidAddress("bad host name") },
		Case{ "slash", "host/path", PortPart::Allowed, false, {}, 0, invalidAddress("host/path") },
		Case{ "emptyLabel", "a..b", PortPart::Allowed, false, {}, 0, invalidAddress("a..b") },
		Case{ "labelOf64", QString(64, 'a'), PortPart::Allowed, false, {}, 0,
			invalidAddress(QString(64, 'a')) },
		// 300 characters: the error shows the start of them only
		Case{ "threeHundred", QString(300, 'a'), PortPart::Allowed, false, {}, 0,
			invalidAddress(QString(64, 'a') + "...") },
		Case{ "controlCharacter", QStringLiteral("a\nb"), PortPart::Allowed, false, {}, 0, invalidAddress("a\\x0ab") },
		// ports
		Case{ "portZero", "h:0", PortPart::Allowed, false, {}, 0, invalidPort("0") },
		Case{ "portTooLarge", "h:65536", PortPart::Allowed, false, {}, 0, invalidPort("65536") },
		Case{ "portHuge", "h:99999999999", PortPart::Allowed, false, {}, 0, invalidPort("99999999999") },
		Case{ "portNotANumber", "h:http", PortPart::Allowed, false, {}, 0, invalidPort("http") },
		Case{ "portSigned", "h:+80", PortPart::Allowed, false, {}, 0, invalidPort("+80") },
		Case{ "ipv6PortTooLarge", "[::1]:70000", PortPart::Allowed, false, {}, 0, invalidPort("70000") },
		Case{ "portWhereNoneIsTaken", "192.0.2.5:80", PortPart::NotAllowed, false, {}, 0, invalidAddress("192.0.2.5:80") },
		Case{ "ipv6PortWhereNoneIsTaken", "[::1]:80", PortPart::NotAllowed, false, {}, 0, invalidAddress("[::1]:80") }),
	[](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
