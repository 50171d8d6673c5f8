#pragma once

// The priority inputs of one instance. Every source that wants the LEDs holds
// an input at a priority number (the lower number wins); the muxer lets timed
// inputs expire, selects the visible priority (automatically, or the one the
// user chose) and reports changes. It holds no pictures or colours itself.

#include <utils/ColorRgb.h>
#include <utils/Components.h>

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>

class Logger;
class QTimer;

struct MuxerInput
{
	int priority = 0;
	// -100 inactive, -1 active without expiry, > 0 absolute expiry time in
	// milliseconds of UptimeClock::now.
	int64_t timeout = 0;
	ColorRgb staticColor;
	orvexium::Components componentId = orvexium::COMP_INVALID;
	QString origin;
	unsigned smooth_cfg = 0;
	QString owner;
};

class Muxer : public QObject
{
	Q_OBJECT

public:
	static constexpr int LOWEST_PRIORITY = 255;
	static constexpr int BG_PRIORITY = 254;
	static constexpr int MANUAL_SELECTED_PRIORITY = 256;
	static constexpr int64_t PRIORITY_INACTIVE = -100;
	static constexpr int64_t ENDLESS = -1;

	Muxer(quint8 instanceIndex, int ledCount, QObject* parent = nullptr);
	~Muxer() override;

	void registerInput(int priority, orvexium::Components component, const QString& origin = QStringLiteral("System"),
		const ColorRgb& staticColor = ColorRgb::BLACK, unsigned smooth_cfg = 0, const QString& owner = QString());
	bool setInput(int priority, int64_t timeout_ms);
	bool setInputInactive(int priority);
	bool clearInput(int priority);
	void clearAll(bool forceClearAll = false);

	bool setPriority(int priority);
	bool setSourceAutoSelectEnabled(bool enable, bool update = true);

	MuxerInput getInputInfo(int priority) const;
	bool hasPriority(int priority) const;

	const QMap<int, MuxerInput>& getInputs() const { return _activeInputs; }
	int getCurrentPriority() const { return _currentPriority; }
	int getPreviousPriority() const { return _previousPriority; }
	bool isSourceAutoSelectEnabled() const { return _sourceAutoSelectEnabled; }

signals:
	void SignalVisiblePriorityChanged(quint8 priority);
	void SignalVisibleComponentChanged(orvexium::Components comp);
	void SignalPrioritiesChanged();
	void SignalTimeRunner_Internal();
	void SignalTimeTrigger_Internal();

public slots:
	void timeTrigger();
	void setCurrentTime();

private:
	static bool isUserComponent(orvexium::Components component);

	Logger* _log;
	int _currentPriority;
	int _previousPriority;
	int _manualSelectedPriority;
	orvexium::Components _prevVisComp;
	QMap<int, MuxerInput> _activeInputs;
	MuxerInput _lowestPriorityInfo;
	bool _sourceAutoSelectEnabled;
	QTimer* _updateTimer;
	QTimer* _timer;
	QTimer* _blockTimer;
};
