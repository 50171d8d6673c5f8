#pragma once

// A notification icon for the tests: installed as the tray's icon factory for
// the lifetime of a FakeTray, it records what the tray functions show (the
// picture, the tip, the current menu) instead of putting it on a desktop.

#include <systray/Systray.h>
#include <systray/TrayIcon.h>

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <memory>

namespace testsupport {

class FakeTray
{
public:
	struct Shown
	{
		bool exists = false;
		bool visible = false;
		QIcon icon;
		QString toolTip;
		QPointer<QMenu> menu;
		int shows = 0;
	};

	explicit FakeTray(bool available = true)
		: _state(std::make_shared<State>())
	{
		_state->available = available;
		std::shared_ptr<State> state = _state;
		TrayIcon::setFactory([state]() { return std::make_unique<Icon>(state); });
	}

	~FakeTray()
	{
		trayShutdown();
		TrayIcon::setFactory({});
	}

	FakeTray(const FakeTray&) = delete;
	FakeTray& operator=(const FakeTray&) = delete;

	const Shown& shown() const { return _state->shown; }
	QMenu* menu() const { return _state->shown.menu; }

private:
	struct State
	{
		bool available = true;
		Shown shown;
	};

	class Icon : public TrayIcon
	{
	public:
		explicit Icon(std::shared_ptr<State> state)
			: _state(std::move(state))
		{
			_state->shown = Shown{};
			_state->shown.exists = true;
		}
		~Icon() override { _state->shown.exists = false; }

		bool isAvailable() const override { return _state->available; }
		void show(const QIcon& icon, const QString& toolTip, QMenu* menu) override
		{
			Shown& shown = _state->shown;
			shown.icon = icon;
			shown.toolTip = toolTip;
			shown.menu = menu;
			shown.visible = !icon.isNull();
			++shown.shows;
		}
		void hide() override { _state->shown.visible = false; }

	private:
		std::shared_ptr<State> _state;
	};

	std::shared_ptr<State> _state;
};

} // namespace testsupport
