/*
 * Exposes build facts fixed at compile time as QStrings; the macros are string literals that the
 * preprocessor and compiler paste together, and only time() computes anything.
 */
#include <api/BuildStamp.h>

#include <orvexium/BuildInfo.h>

#include <QDate>

namespace BuildStamp {

QString version()
{
	return QStringLiteral(ORVEXIUM_VERSION);
}

QString description()
{
	return QStringLiteral(ORVEXIUM_BUILD_DESCRIPTION " (" ORVEXIUM_BUILD_DATE " " ORVEXIUM_BUILD_TIME " UTC)");
}

QString gitRemote()
{
	return QStringLiteral(ORVEXIUM_GIT_REMOTE);
}

QString time()
{
	// English month names whatever the locale, the day padded with a blank
	static const char* const MONTHS[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
		"Nov", "Dec" };
	const QDate date = QDate::fromString(QStringLiteral(ORVEXIUM_BUILD_DATE), Qt::ISODate);
	// An invalid date has month() 0, which would index MONTHS at -1, so unparsable text is
	// returned unformatted.
	if (!date.isValid())
		return QStringLiteral(ORVEXIUM_BUILD_DATE " " ORVEXIUM_BUILD_TIME);
	// Day 5 of month 3 starts the text as "Mar  5", with two blanks.
	return QStringLiteral("%1 %2 %3 %4")
		.arg(QLatin1String(MONTHS[date.month() - 1]))
		.arg(date.day(), 2, 10, QLatin1Char(' '))
		.arg(date.year())
		.arg(QStringLiteral(ORVEXIUM_BUILD_TIME));
}

} // namespace BuildStamp
