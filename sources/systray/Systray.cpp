#include <systray/Systray.h>

#include <systray/TrayIcon.h>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QString>

namespace {

// The tip of the notification icon holds at most this many bytes.
constexpr size_t kMaxTipBytes = 127;

// The one icon of the process and its current menu. Plain pointers: they are
// released by trayShutdown on the main thread, never by static destruction
// after the application is gone.
struct TrayState
{
	TrayIcon* icon = nullptr;
	QMenu* menu = nullptr;
};

TrayState& state()
{
	static TrayState tray;
	return tray;
}

QPixmap pictureOf(const MemoryBuffer<uint8_t>& png)
{
	QPixmap picture;
	if (png.size() > 0)
		picture.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
	return picture;
}

// The first bytes of a UTF-8 text, cut before a character that would cross the limit.
QString cutUtf8(const std::string& text, size_t maxBytes)
{
	size_t length = std::min(text.size(), maxBytes);
	if (length < text.size())
	{
		// Step back over continuation bytes to the start of the cut character.
		while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
			--length;
	}
	return QString::fromUtf8(text.data(), static_cast<qsizetype>(length));
}

void releaseMenu()
{
	delete state().menu;
	state().menu = nullptr;
}

} // namespace

SystrayMenu::~SystrayMenu()
{
	// One sibling after the other, so that a long level does not nest the
	// destructors as deep as it is long.
	std::unique_ptr<SystrayMenu> chain = std::move(next);
	while (chain != nullptr)
		chain = std::move(chain->next);
	submenu.reset();
}

QMenu* trayBuildMenu(SystrayMenu* first, QWidget* parent)
{
	auto* menu = new QMenu(parent);
	for (SystrayMenu* item = first; item != nullptr && !item->text.empty(); item = item->next.get())
	{
		if (item->text == "-")
		{
			menu->addSeparator();
			continue;
		}

		const QString text = QString::fromStdString(item->text);
		QAction* action = nullptr;
		if (item->submenu != nullptr)
		{
			QMenu* submenu = trayBuildMenu(item->submenu.get(), menu);
			submenu->setTitle(text);
			action = menu->addMenu(submenu);
		}
		else
		{
			action = menu->addAction(text);
			QObject::connect(action, &QAction::triggered, action, [item]() {
				if (item->callback)
					item->callback(item);
			});
		}

		const QPixmap picture = pictureOf(item->icon);
		if (!picture.isNull())
			action->setIcon(QIcon(picture));
		action->setEnabled(!item->disabled);
		if (item->marked)
		{
			action->setCheckable(true);
			action->setChecked(true);
		}
	}
	return menu;
}

bool trayStart(SystrayMenu* root)
{
	if (state().icon != nullptr)
		return false;

	std::unique_ptr<TrayIcon> icon = TrayIcon::create();
	if (icon == nullptr || !icon->isAvailable())
		return false;

	state().icon = icon.release();
	if (root != nullptr)
		trayRefresh(root);
	return true;
}

void trayRefresh(SystrayMenu* root)
{
	TrayState& tray = state();
	if (tray.icon == nullptr || root == nullptr)
		return;

	const QIcon icon(pictureOf(root->icon));
	const QString tip = cutUtf8(root->tooltip, kMaxTipBytes);
	QMenu* menu = trayBuildMenu(root->submenu.get());

	// The icon takes the new menu before the old one goes: the old menu's
	// entries point into the tree the caller releases after this call.
	tray.icon->show(icon, tip, menu);
	releaseMenu();
	tray.menu = menu;
}

int trayPumpMessages()
{
	return 0;
}

void trayShutdown()
{
	TrayState& tray = state();
	if (tray.icon != nullptr)
	{
		tray.icon->hide();
		delete tray.icon;
		tray.icon = nullptr;
	}
	releaseMenu();
}

TrayWindow trayGetWindow()
{
	return state().icon;
}
