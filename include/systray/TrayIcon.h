#pragma once

// The platform's notification icon behind the tray functions: the system tray
// through QSystemTrayIcon, or what a test installs instead. Both mouse
// buttons open the menu.

#include <QObject>

#include <functional>
#include <memory>

class QIcon;
class QMenu;
class QString;

class TrayIcon : public QObject
{
	Q_OBJECT

public:
	using Factory = std::function<std::unique_ptr<TrayIcon>()>;

	~TrayIcon() override = default;

	// A new icon of the system tray, or of the factory a test set.
	static std::unique_ptr<TrayIcon> create();
	// Replaces what create() makes; an empty factory restores the system tray.
	static void setFactory(Factory factory);

	// Whether a notification area exists to show the icon in.
	virtual bool isAvailable() const = 0;
	// Shows the icon (not before it has a picture) with its tip and menu;
	// the menu is not owned and may be null.
	virtual void show(const QIcon& icon, const QString& toolTip, QMenu* menu) = 0;
	virtual void hide() = 0;
};
