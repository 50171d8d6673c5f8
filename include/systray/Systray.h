#pragma once

// The notification-area icon and its popup menu: free functions over one
// process-wide icon. The menu is described by a tree of SystrayMenu items that
// the caller owns and keeps alive while it is shown, because the menu's
// entries point into it. Every function runs on the main thread, whose event
// loop also delivers the clicks; picking an entry runs its item's callback.

#include <utils/MemoryBuffer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QMenu;
class QWidget;

// One menu entry. The root of a tree is never shown as an entry: its icon and
// tooltip describe the notification icon, and its submenu is the menu.
struct SystrayMenu
{
	SystrayMenu() = default;
	// Releases the next chain and the submenu tree first, then the item.
	~SystrayMenu();

	SystrayMenu(const SystrayMenu&) = delete;
	SystrayMenu& operator=(const SystrayMenu&) = delete;

	// PNG bytes of the entry's picture; empty or undecodable: no picture.
	MemoryBuffer<uint8_t> icon;
	// UTF-8 label; exactly "-" is a separator, and an empty text ends the
	// level: this item and every later sibling are not shown.
	std::string text;
	// The notification icon's tip (root only), cut to 127 bytes.
	std::string tooltip;
	bool disabled = false;
	bool marked = false;
	int tag = 0;
	// Run with the item when the user picks the entry; may be empty.
	std::function<void(SystrayMenu*)> callback;
	void* context = nullptr;
	std::unique_ptr<SystrayMenu> submenu;
	std::unique_ptr<SystrayMenu> next;
};

// Opaque handle of the notification icon: not null while it exists.
using TrayWindow = const void*;

// Creates the notification icon and, with a root, shows its icon and menu.
// False when there is no notification area to show it in (no GUI application,
// no tray host) or an icon already exists.
bool trayStart(SystrayMenu* root = nullptr);
// Replaces the icon, tip and menu with those of this tree; the previous menu
// is gone when this returns, so the previous tree may be released then.
void trayRefresh(SystrayMenu* root);
// The main thread's event loop delivers the icon's events: nothing to do, 0.
int trayPumpMessages();
// Removes the icon and its menu. A second call does nothing.
void trayShutdown();
TrayWindow trayGetWindow();

// The popup menu of one level, from `first` along `next`: separators,
// submenus, pictures, check marks, greyed entries, and each entry's callback
// on trigger. Owned by the caller (or by `parent`).
QMenu* trayBuildMenu(SystrayMenu* first, QWidget* parent = nullptr);
