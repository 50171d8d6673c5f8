#pragma once

// Stands in for the LED instance that owns smoothing: the signals and slots
// smoothing connects to, and the LED device's clock relay.

#include <utils/ColorRgb.h>
#include <utils/Components.h>

#include <QObject>

#include <atomic>
#include <vector>

class FakeInstance : public QObject
{
	Q_OBJECT

public:
	std::vector<std::pair<orvexium::Components, bool>> componentStates;
	std::atomic<int> updateRequests{ 0 };

signals:
	void SignalUpdateLeds(const std::vector<ColorRgb>& ledValues);
	void SignalSmoothingRestarted(int suggestedInterval);
	void SignalRequestComponent(orvexium::Components component, bool enabled);
	void SignalSmoothingClockTick();

public slots:
	void setNewComponentState(orvexium::Components component, bool state);
	void update();
};
