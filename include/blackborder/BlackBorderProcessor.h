#pragma once

// Runs black-border detection on every visible picture of an instance and
// filters the result over many frames, so that dark scenes and overlays do
// not make the border jump. Reports when the border in effect changes.

#include <blackborder/BlackBorderDetector.h>
#include <utils/Components.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QString>

#include <memory>

class Logger;
class OrvexiumInstance;

namespace orvexium {

class BlackBorderProcessor : public QObject
{
	Q_OBJECT

public:
	enum class Mode
	{
		Default,
		Classic,
		Osd,
		Letterbox
	};

	BlackBorderProcessor(OrvexiumInstance* instance, QObject* parent);
	~BlackBorderProcessor() override;

	// True when the border in effect changed.
	bool process(const Image<ColorRgb>& image);

	BlackBorder getCurrentBorder() const { return _currentBorder; }
	bool enabled() const { return _enabled; }
	void setHardDisable(bool disable);

	Mode mode() const { return _mode; }
	static Mode modeFromString(const QString& mode);

signals:
	void setNewComponentState(orvexium::Components component, bool state);

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void handleCompStateChangeRequest(orvexium::Components component, bool enable);

private:
	void applyUserEnabled(bool enable);
	BlackBorder scan(const Image<ColorRgb>& image) const;

	Logger* _log;
	bool _enabled = false;
	bool _userEnabled = false;
	bool _hardDisabled = false;
	int _unknownSwitchCnt = 600;
	int _borderSwitchCnt = 50;
	int _maxInconsistentCnt = 10;
	int _blurRemoveCnt = 1;
	Mode _mode = Mode::Default;
	std::unique_ptr<BlackBorderDetector> _detector;
	double _oldThreshold = -0.1;
	BlackBorder _currentBorder{ true, -1, -1 };
	BlackBorder _previousDetectedBorder{ true, -1, -1 };
	int _consistentCnt = 0;
	int _inconsistentCnt = 10;
};

} // namespace orvexium
