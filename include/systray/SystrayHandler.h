#pragma once

// The notification-area icon with its popup menu: open the web interface,
// switch the autostart entry, choose the instance the menu acts on (or all),
// show a solid colour, start an effect, clear both, quit. Created by main on
// the main thread (not in service mode). The menu is rebuilt after every
// instance state change, every selection and every autostart toggle; every
// entry only queues the work, which then runs in the event loop.

#include <base/OrvexiumManager.h>
#include <systray/AutostartEntry.h>
#include <utils/ColorRgb.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class OrvexiumDaemon;
struct SystrayMenu;

class SystrayHandler : public QObject
{
	Q_OBJECT

public:
	// What the menu reaches outside the program.
	struct Platform
	{
		// Opens an address in the user's browser; QDesktopServices when empty.
		std::function<bool(const QUrl&)> openUrl;
		// The autostart file; AutostartEntry::defaultPath() when empty.
		QString autostartFile;
	};

	SystrayHandler(OrvexiumDaemon* daemon, quint16 webPort, const QString& rootPath, Platform platform = {});
	SystrayHandler(const std::shared_ptr<OrvexiumManager>& manager, quint16 webPort, const QString& rootPath,
		Platform platform = {});
	~SystrayHandler() override;

	// Whether the icon could be set up; without it the menu is never built.
	bool isInitialized() const;
	bool isAutorunEnabled() const;

public slots:
	// On the selected instance (or all) at priority 1, without end.
	void setColor(ColorRgb color);
	void settings();
	void setEffect(const QString& effect);
	void clearEfxColor();
	void loop();
	void close();
	void setAutorunState();
	void selectInstance();

private slots:
	void signalInstanceStateChangedHandler(orvexium::InstanceState state, quint8 instance, const QString& name);
	void signalSettingsChangedHandler(settings::type type, const QJsonDocument& data);
	void createSystray();

private:
	void loadIcon(SystrayMenu* item, const QString& source) const;
	std::unique_ptr<SystrayMenu> instancesMenu(OrvexiumManager* manager);
	std::unique_ptr<SystrayMenu> colorsMenu();
	std::unique_ptr<SystrayMenu> effectsMenu(OrvexiumManager* manager);
	// An entry whose callback queues `slot` on this handler.
	std::unique_ptr<SystrayMenu> entry(const char* text, const QString& icon, void (SystrayHandler::*slot)());

	std::unique_ptr<SystrayMenu> _menu;
	bool _initialized = false;
	std::weak_ptr<OrvexiumManager> _instanceManager;
	quint16 _webPort;
	QString _rootPath;
	int _selectedInstance = -1;
	std::function<bool(const QUrl&)> _openUrl;
	AutostartEntry _autostart;
};
