#include <systray/TrayIcon.h>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

namespace {

// The icon in the desktop's notification area. The right button opens the
// menu through Qt's context menu; the left one opens it here.
class SystemTrayIcon final : public TrayIcon
{
public:
	bool isAvailable() const override
	{
		// QSystemTrayIcon is a widget class: it needs a QApplication.
		return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr
			&& QSystemTrayIcon::isSystemTrayAvailable();
	}

	void show(const QIcon& icon, const QString& toolTip, QMenu* menu) override
	{
		if (_icon == nullptr)
		{
			_icon = std::make_unique<QSystemTrayIcon>();
			connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
				if (reason == QSystemTrayIcon::Trigger && _menu != nullptr)
					_menu->popup(QCursor::pos());
			});
		}
		_menu = menu;
		_icon->setContextMenu(menu);
		_icon->setToolTip(toolTip);
		if (!icon.isNull())
		{
			_icon->setIcon(icon);
			_icon->show();
		}
	}

	void hide() override
	{
		if (_icon != nullptr)
			_icon->hide();
	}

private:
	std::unique_ptr<QSystemTrayIcon> _icon;
	QPointer<QMenu> _menu;
};

TrayIcon::Factory& factory()
{
	static TrayIcon::Factory current;
	return current;
}

} // namespace

std::unique_ptr<TrayIcon> TrayIcon::create()
{
	if (factory())
		return factory()();
	return std::make_unique<SystemTrayIcon>();
}

void TrayIcon::setFactory(Factory newFactory)
{
	factory() = std::move(newFactory);
}
