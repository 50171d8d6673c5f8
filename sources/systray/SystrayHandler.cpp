/*
 * Builds the tray menu as a tree of SystrayMenu nodes and turns clicks in it into calls on the
 * instance manager, the browser, the autostart entry or the application. An instance state change,
 * a picked instance or an autostart toggle rebuilds the entire tree in createSystray, which hands
 * it to the tray and then keeps it in _menu. Callbacks of the nodes queue their work, so the tree
 * is not replaced while one of them runs. _selectedInstance, -1 for "All", is the target of
 * colors, effects and clearing. The manager is held weakly; once it is gone those three do
 * nothing.
 */
#include <systray/SystrayHandler.h>

#include <orvexium/OrvexiumDaemon.h>
#include <pixmill/pixmill.h>
#include <systray/Systray.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonObject>
#include <QMetaObject>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const QString TRAY_ICON = QStringLiteral(":/orvexium-tray-icon.svg");
constexpr int kTrayIconSize = 32;
constexpr int kEntryIconSize = 22;
// What the menu shows and clears; the LEDs keep it without end.
constexpr int kMenuPriority = 1;
constexpr int kEndless = 0;
// The web interface's port when its settings name none.
constexpr quint16 kDefaultWebPort = 8090;

const char* const COLOR_NAMES[] = { "white", "red", "green", "blue", "yellow", "magenta", "cyan" };

// Null for a null daemon; the constructor takes a null manager and then connects nothing.
std::shared_ptr<OrvexiumManager> managerOf(OrvexiumDaemon* daemon)
{
	std::shared_ptr<OrvexiumManager> manager;
	if (daemon != nullptr)
		daemon->getInstanceManager(manager);
	return manager;
}

std::unique_ptr<SystrayMenu> separator()
{
	auto item = std::make_unique<SystrayMenu>();
	item->text = "-";
	return item;
}

// The items as one level, in order; null without items.
std::unique_ptr<SystrayMenu> level(std::vector<std::unique_ptr<SystrayMenu>> items)
{
	std::unique_ptr<SystrayMenu> first;
	// Points at the pointer to fill next: `first` itself, then the `next` of the item just placed.
	// For A and B this gives first = A and A->next = B, and an empty list needs no case of its
	// own.
	std::unique_ptr<SystrayMenu>* slot = &first;
	for (std::unique_ptr<SystrayMenu>& item : items)
	{
		*slot = std::move(item);
		slot = &(*slot)->next;
	}
	return first;
}

// The name becomes the SVG fill as it stands, so it must be a color name that SVG knows. The
// square leaves an even margin: 3 + 26 + 3 = 32.
QString colorSquare(const char* name)
{
	return QStringLiteral(
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
		"<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
		"width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
		"<rect width=\"26\" height=\"26\" x=\"3\" y=\"3\" fill=\"%1\" stroke=\"gray\" stroke-width=\"2\"/>"
		"</svg>")
		.arg(QLatin1String(name));
}

} // namespace

SystrayHandler::SystrayHandler(OrvexiumDaemon* daemon, quint16 webPort, const QString& rootPath, Platform platform)
	: SystrayHandler(managerOf(daemon), webPort, rootPath, std::move(platform))
{
}

// Members of `platform` left empty fall back to the desktop's URL opener and the default autostart
// path.
SystrayHandler::SystrayHandler(const std::shared_ptr<OrvexiumManager>& manager, quint16 webPort,
	const QString& rootPath, Platform platform)
	: QObject(nullptr)
	, _instanceManager(manager)
	, _webPort(webPort)
	, _rootPath(rootPath)
	, _openUrl(platform.openUrl ? std::move(platform.openUrl) : [](const QUrl& url) { return QDesktopServices::openUrl(url); })
	, _autostart(platform.autostartFile.isEmpty() ? AutostartEntry::defaultPath() : platform.autostartFile)
{
	// Registers the compiled-in files by hand, which Qt needs when they are linked from a static
	// library; loadIcon reads the ":/" pictures from them.
	Q_INIT_RESOURCE(systray);

	if (manager != nullptr)
	{
		// With `this` as the receiver, a signal sent from another thread is queued, so the menu is
		// rebuilt in the handler's own thread.
		connect(manager.get(), &OrvexiumManager::SignalInstanceStateChanged, this,
			&SystrayHandler::signalInstanceStateChangedHandler);
		connect(manager.get(), &OrvexiumManager::SignalSettingsChanged, this,
			&SystrayHandler::signalSettingsChangedHandler);
	}

	// No picture and no menu yet: both come with the first instance state change.
	_initialized = trayStart();
}

SystrayHandler::~SystrayHandler()
{
	std::printf("Releasing SysTray\n");
	std::fflush(stdout);
	// The tray goes before the tree, because the shown menu still points into it.
	if (_initialized)
		trayShutdown();
	_menu.reset();
}

bool SystrayHandler::isInitialized() const
{
	return _initialized;
}

bool SystrayHandler::isAutorunEnabled() const
{
	return _autostart.isEnabled(QCoreApplication::applicationFilePath());
}

void SystrayHandler::setColor(ColorRgb color)
{
	if (std::shared_ptr<OrvexiumManager> manager = _instanceManager.lock())
	{
		// The queued call carries a plain pointer and does not keep the manager alive. The manager
		// is also the receiver, and Qt drops the queued calls of a destroyed object, so the
		// pointer is valid whenever the call runs.
		OrvexiumManager* target = manager.get();
		// Copied now: a selection changed before the queued call runs does not redirect the color.
		const int instance = _selectedInstance;
		QMetaObject::invokeMethod(
			target, [target, instance, color]() { target->setInstanceColor(instance, kMenuPriority, color, kEndless); },
			Qt::QueuedConnection);
	}
}

void SystrayHandler::settings()
{
	// The port is read at each click, so a changed setting counts without a new menu.
	const QUrl address(QStringLiteral("http://localhost:%1/").arg(_webPort));
	if (!_openUrl(address))
		Warning(Logger::getInstance(QStringLiteral("SYSTRAY")), "Could not open '%s' in a browser",
			QSTRING_CSTR(address.toString()));
}

// Uses the same priority as setColor, so one clearEfxColor call covers both.
void SystrayHandler::setEffect(const QString& effect)
{
	if (std::shared_ptr<OrvexiumManager> manager = _instanceManager.lock())
	{
		OrvexiumManager* target = manager.get();
		const int instance = _selectedInstance;
		QMetaObject::invokeMethod(
			target, [target, instance, effect]() { target->setInstanceEffect(instance, effect, kMenuPriority); },
			Qt::QueuedConnection);
	}
}

void SystrayHandler::clearEfxColor()
{
	if (std::shared_ptr<OrvexiumManager> manager = _instanceManager.lock())
	{
		OrvexiumManager* target = manager.get();
		const int instance = _selectedInstance;
		QMetaObject::invokeMethod(
			target, [target, instance]() { target->clearInstancePriority(instance, kMenuPriority); },
			Qt::QueuedConnection);
	}
}

void SystrayHandler::loop()
{
	if (_initialized)
		trayPumpMessages();
}

void SystrayHandler::close()
{
	if (_initialized)
		trayShutdown();
}

void SystrayHandler::setAutorunState()
{
	const QString program = QCoreApplication::applicationFilePath();
	// Decided by the state found now, not by the label shown, which may be older.
	const bool done = isAutorunEnabled() ? _autostart.disable() : _autostart.enable(program);
	if (!done)
		Error(Logger::getInstance(QStringLiteral("SYSTRAY")), "Could not change the autostart entry '%s': %s",
			QSTRING_CSTR(_autostart.path()), QSTRING_CSTR(_autostart.error()));
	// Rebuilt after a failure too, so the label shows the state that really holds.
	QMetaObject::invokeMethod(this, &SystrayHandler::createSystray, Qt::QueuedConnection);
}

void SystrayHandler::selectInstance()
{
	createSystray();
}

void SystrayHandler::signalInstanceStateChangedHandler(orvexium::InstanceState state, quint8 instance,
	const QString& /*name*/)
{
	// A stopped instance can't stay selected: when 2 is selected and stops, the mark moves to
	// "All" and later colors go to -1.
	if (state == orvexium::InstanceState::STOPPED && instance == _selectedInstance)
		_selectedInstance = -1;
	createSystray();
}

void SystrayHandler::signalSettingsChangedHandler(settings::type type, const QJsonDocument& data)
{
	// A port that is missing or not a whole number becomes 8090.
	if (type == settings::type::webConfig)
		_webPort = static_cast<quint16>(data.object().value(QStringLiteral("port")).toInt(kDefaultWebPort));
}

// `source` is either a ":/" resource path or the SVG text itself, as colorSquare makes it; the
// text starts with "<?xml" and is passed on unchanged.
void SystrayHandler::loadIcon(SystrayMenu* item, const QString& source) const
{
	const int size = (source == TRAY_ICON) ? kTrayIconSize : kEntryIconSize;

	QString svg = source;
	if (source.startsWith(QStringLiteral(":/")))
	{
		QFile resource(source);
		if (resource.open(QIODevice::ReadOnly))
			svg = QString::fromUtf8(resource.readAll());
	}

	std::vector<uint8_t> png;
	pixmill::svg2png(svg.toStdString(), size, size, png);
	item->icon.resize(png.size());
	// Without a picture the icon stays empty, and memcpy gets no null pointer.
	if (!png.empty() && item->icon.size() == png.size())
		std::memcpy(item->icon.data(), png.data(), png.size());
}

// A null slot leaves the entry without a callback, for the parents of submenus and for "Quit",
// which sets its own.
std::unique_ptr<SystrayMenu> SystrayHandler::entry(const char* text, const QString& icon,
	void (SystrayHandler::*slot)())
{
	auto item = std::make_unique<SystrayMenu>();
	item->text = text;
	item->context = this;
	loadIcon(item.get(), icon);
	// Queued because a slot may lead to createSystray, which frees the tree holding this entry and
	// the very callback that is running.
	if (slot != nullptr)
		item->callback = [this, slot](SystrayMenu*) { QMetaObject::invokeMethod(this, slot, Qt::QueuedConnection); };
	return item;
}

void SystrayHandler::createSystray()
{
	if (!_initialized)
		return;

	auto root = std::make_unique<SystrayMenu>();
	root->context = this;
	loadIcon(root.get(), TRAY_ICON);

	// Locked once for the whole build, so that the manager stays alive until both submenus that
	// need it are done.
	std::shared_ptr<OrvexiumManager> manager = _instanceManager.lock();

	std::vector<std::unique_ptr<SystrayMenu>> top;
	top.push_back(entry("&Settings", QStringLiteral(":/settings.svg"), &SystrayHandler::settings));
	top.push_back(separator());
	// The label names what a click will do, not the present state.
	top.push_back(entry(isAutorunEnabled() ? "Disable autostart" : "Enable autostart", QStringLiteral(":/autorun.svg"),
		&SystrayHandler::setAutorunState));
	top.push_back(separator());

	// Without a manager this entry and "Effects" are still shown, but have no submenu.
	std::unique_ptr<SystrayMenu> instances = entry("Instances", QStringLiteral(":/instance.svg"), nullptr);
	if (manager != nullptr)
		instances->submenu = instancesMenu(manager.get());
	top.push_back(std::move(instances));

	std::unique_ptr<SystrayMenu> colors = entry("&Color", QStringLiteral(":/color.svg"), nullptr);
	colors->submenu = colorsMenu();
	top.push_back(std::move(colors));

	std::unique_ptr<SystrayMenu> effects = entry("&Effects", QStringLiteral(":/effects.svg"), nullptr);
	if (manager != nullptr)
		effects->submenu = effectsMenu(manager.get());
	top.push_back(std::move(effects));

	top.push_back(entry("&Clear", QStringLiteral(":/clear.svg"), &SystrayHandler::clearEfxColor));
	top.push_back(separator());

	std::unique_ptr<SystrayMenu> quit = entry("&Quit", QStringLiteral(":/quit.svg"), nullptr);
	quit->callback = [this](SystrayMenu* item) {
		if (item->context == this)
			QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
	};
	top.push_back(std::move(quit));

	root->submenu = level(std::move(top));

	// The shown menu points into the old tree until the new one replaces it.
	trayRefresh(root.get());
	_menu = std::move(root);
}

std::unique_ptr<SystrayMenu> SystrayHandler::instancesMenu(OrvexiumManager* manager)
{
	QStringList pairs;
	// The list is read in the manager's own thread. A blocking call into the current thread would
	// wait for itself forever, hence the direct call; in the other case the wait keeps `pairs`
	// valid for the lambda.
	if (manager->thread() == QThread::currentThread())
		pairs = manager->getInstances();
	else
		QMetaObject::invokeMethod(manager, [manager, &pairs]() { pairs = manager->getInstances(); },
			Qt::BlockingQueuedConnection);

	// The selection changes at once, while the new mark waits for the queued rebuild, since that
	// frees `item`.
	const auto select = [this](SystrayMenu* item) {
		_selectedInstance = item->tag;
		QMetaObject::invokeMethod(this, &SystrayHandler::selectInstance, Qt::QueuedConnection);
	};

	std::vector<std::unique_ptr<SystrayMenu>> items;
	auto all = std::make_unique<SystrayMenu>();
	all->text = "All";
	all->tag = -1;
	all->marked = (_selectedInstance == -1);
	all->context = this;
	all->callback = select;
	items.push_back(std::move(all));
	items.push_back(separator());

	// The list alternates number and name: "0", "Desk", "1", "Wall" gives the tags 0 and 1. A last
	// element without a partner is left out, and so is a pair whose first part is no number.
	for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
	{
		bool isNumber = false;
		const int index = pairs[i].toInt(&isNumber, 10);
		if (!isNumber)
			continue;
		auto item = std::make_unique<SystrayMenu>();
		item->text = pairs[i + 1].toStdString();
		item->tag = index;
		item->marked = (index == _selectedInstance);
		item->context = this;
		item->callback = select;
		items.push_back(std::move(item));
	}

	return level(std::move(items));
}

std::unique_ptr<SystrayMenu> SystrayHandler::colorsMenu()
{
	std::vector<std::unique_ptr<SystrayMenu>> items;
	for (const char* name : COLOR_NAMES)
	{
		auto item = std::make_unique<SystrayMenu>();
		item->text = name;
		item->context = this;
		loadIcon(item.get(), colorSquare(name));
		item->callback = [this](SystrayMenu* picked) {
			// Read from the entry before queueing: the tree may have been replaced when the queued
			// call runs.
			const ColorRgb color = pixmill::colorRgbfromString(picked->text);
			QMetaObject::invokeMethod(this, [this, color]() { setColor(color); }, Qt::QueuedConnection);
		};
		items.push_back(std::move(item));
	}

	return level(std::move(items));
}

// "Music:" counts anywhere in a name. From "apple", "Music: A" and "Zebra" the menu gets "Zebra",
// "apple", "Music: A", as capitals sort before small letters.
std::unique_ptr<SystrayMenu> SystrayHandler::effectsMenu(OrvexiumManager* manager)
{
	std::vector<std::string> plain;
	std::vector<std::string> music;
	for (const EffectDefinition& effect : manager->getEffects())
	{
		std::string name = effect.name;
		(name.find("Music:") != std::string::npos ? music : plain).push_back(std::move(name));
	}
	// Byte order, the music effects after all others.
	std::sort(plain.begin(), plain.end());
	std::sort(music.begin(), music.end());
	plain.insert(plain.end(), music.begin(), music.end());

	std::vector<std::unique_ptr<SystrayMenu>> items;
	for (std::string& name : plain)
	{
		auto item = std::make_unique<SystrayMenu>();
		item->text = std::move(name);
		item->context = this;
		item->callback = [this](SystrayMenu* picked) {
			// The name is copied out of the entry, which may be gone when setEffect runs.
			const QString effect = QString::fromStdString(picked->text);
			QMetaObject::invokeMethod(this, [this, effect]() { setEffect(effect); }, Qt::QueuedConnection);
		};
		items.push_back(std::move(item));
	}

	return level(std::move(items));
}
