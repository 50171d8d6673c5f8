#include <utils/GlobalSignals.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QMap>
#include <QThread>

#include <utils/settings.h>

GlobalSignals::GlobalSignals()
	: QObject(nullptr)
{
	// Whoever asks first, the hub belongs to the main thread, so that it does
	// not depend on a worker thread that may end before the process does.
	QCoreApplication* app = QCoreApplication::instance();
	if (app != nullptr && thread() != app->thread())
		moveToThread(app->thread());
}

GlobalSignals* GlobalSignals::getInstance()
{
	static GlobalSignals instance;
	return &instance;
}

void GlobalSignals::registerMetaTypes()
{
	qRegisterMetaType<ColorRgb>("ColorRgb");
	qRegisterMetaType<Image<ColorRgb>>("Image<ColorRgb>");
	qRegisterMetaType<orvexium::Components>("orvexium::Components");
	qRegisterMetaType<settings::type>("settings::type");
	qRegisterMetaType<QMap<quint8, QJsonObject>>("QMap<quint8,QJsonObject>");
	qRegisterMetaType<std::vector<ColorRgb>>("std::vector<ColorRgb>");
	qRegisterMetaType<PerformanceReport>("PerformanceReport");
	qRegisterMetaType<orvexium::PerformanceReportType>("orvexium::PerformanceReportType");
	qRegisterMetaType<DiscoveryRecord>("DiscoveryRecord");
	qRegisterMetaType<DiscoveryRecord::Service>("DiscoveryRecord::Service");
	qRegisterMetaType<QList<DiscoveryRecord>>("QList<DiscoveryRecord>");
	qRegisterMetaType<MemoryBuffer<uint8_t>*>("MemoryBuffer<uint8_t>*");
}
