#include <api/BaseAPI.h>

#include <api/AccessManager.h>
#include <api/CpuInfo.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <lut-calibrator/LutFileWriter.h>
#include <packmill/packmill.h>
#include <pixmill/pixmill.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>
#include <utils/Logger.h>
#include <utils/LutLoader.h>
#include <utils/settings.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QMetaObject>
#include <QSslSocket>
#include <QSysInfo>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

const QString BUILT_IN_USER = QStringLiteral("Orvexium");
const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

constexpr int IMAGE_NAME_LENGTH = 16;

// The reason a write that failed gave, or a plain word should it give none.
QString failure(const QString& error)
{
	return error.isEmpty() ? QStringLiteral("it could not be stored") : error;
}

std::atomic<BaseAPI::PerformanceCountersResolver> s_performanceCountersResolver{ nullptr };

} // namespace

BaseAPI::BaseAPI(Logger* log, bool localConnection, QObject* parent)
	: QObject(parent)
	, _log(log)
	, _localConnection(localConnection)
{
	qRegisterMetaType<int64_t>("int64_t");
	qRegisterMetaType<std::shared_ptr<OrvexiumInstance>>("std::shared_ptr<OrvexiumInstance>");
	qRegisterMetaType<std::vector<ColorRgb>>("std::vector<ColorRgb>");
	qRegisterMetaType<Image<ColorRgb>>("Image<ColorRgb>");
	qRegisterMetaType<orvexium::Components>("orvexium::Components");
	qRegisterMetaType<AccessManager::AuthDefinition>("AccessManager::AuthDefinition");
	qRegisterMetaType<QList<AccessManager::AuthDefinition>>("QList<AccessManager::AuthDefinition>");

	GlobalSignals* hub = GlobalSignals::getInstance();

	emit hub->SignalGetInstanceManager(_instanceManager);
	if (_instanceManager == nullptr)
	{
		Error(_log, "Instance manager is already removed");
		return;
	}

	emit hub->SignalGetAccessManager(_accessManager);
	if (_accessManager == nullptr)
	{
		Error(_log, "Access manager is already removed");
		return;
	}

	emit hub->SignalGetPerformanceCounters(_performanceCounters);
	if (_performanceCounters == nullptr)
	{
		Error(_log, "PerformanceCounters is already removed");
		return;
	}

	emit hub->SignalGetSoundCapture(_soundCapture);
	emit hub->SignalGetVideoGrabber(_videoGrabber);
	emit hub->SignalGetSystemGrabber(_systemGrabber);
	emit hub->SignalGetDiscoveryWrapper(_discoveryWrapper);

	_orvexium = fetchInstance(0);
	if (_orvexium == nullptr)
	{
		Error(_log, "Could not get Orvexium first instance");
		return;
	}

	// Answers of the main-thread objects are addressed to one API object; the others ignore them.
	connect(_accessManager.get(), &AccessManager::SignalTokenNotifyClient, this,
		[this](bool success, QObject* caller, const QString& token, const QString& comment, const QString& id, int tan) {
			if (caller == this)
				emit SignalTokenClientNotification(success, token, comment, id, tan);
		});
	connect(_instanceManager.get(), &OrvexiumManager::SignalStartInstanceResponse, this,
		[this](QObject* caller, int tan) {
			if (caller == this)
				emit SignalInstanceStartedClientNotification(tan);
		});
}

BaseAPI::~BaseAPI()
{
	// the calibrator's thread goes first, through its own release function
	_lutCalibratorThread.reset();

	_discoveryWrapper.reset();
	_performanceCounters.reset();
	_systemGrabber.reset();
	_videoGrabber.reset();
	_soundCapture.reset();
	_orvexium.reset();
	_accessManager.reset();
	_instanceManager.reset();
}

Qt::ConnectionType BaseAPI::queryConnection(const QObject* target)
{
	return (target->thread() == QThread::currentThread()) ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
}

void BaseAPI::setPerformanceCountersResolver(PerformanceCountersResolver resolver)
{
	s_performanceCountersResolver.store(resolver);
}

QObject* BaseAPI::performanceCountersObject() const
{
	const PerformanceCountersResolver resolver = s_performanceCountersResolver.load();
	if (_performanceCounters == nullptr || resolver == nullptr)
		return nullptr;
	return resolver(_performanceCounters.get());
}

std::shared_ptr<OrvexiumInstance> BaseAPI::fetchInstance(quint8 index)
{
	std::shared_ptr<OrvexiumInstance> instance;
	if (_instanceManager == nullptr)
		return instance;

	QMetaObject::invokeMethod(_instanceManager.get(), "getOrvexiumInstance", queryConnection(_instanceManager.get()),
		Q_RETURN_ARG(std::shared_ptr<OrvexiumInstance>, instance), Q_ARG(quint8, index));
	return instance;
}

void BaseAPI::init()
{
	if (_accessManager == nullptr)
		return;

	// A new user token ends this client's sign-in at once (and the streams
	// and subscriptions only it allowed), not only at its next request.
	connect(_accessManager.get(), &AccessManager::SignalUserTokenRenewed, this, &BaseAPI::endRevokedSignIn);

	if (!_localConnection && isDefaultPasswordSet())
		emit SignalPerformClientDisconnection();

	if (_accessManager->isAuthRequired() && _localConnection)
		_authorized = !_accessManager->isLocalAuthRequired();

	if (_localConnection)
	{
		_adminAuthorized = !_accessManager->isLocalAdminAuthRequired();
		if (_adminAuthorized)
			_authorized = true;
	}
	_baseAuthorized = _authorized;
	_baseAdminAuthorized = _adminAuthorized;
}

// ---------------------------------------------------------------- authorization

void BaseAPI::startTokenRequestRelay()
{
	if (_tokenRequestRelay)
		return;
	_tokenRequestRelay = connect(_accessManager.get(), &AccessManager::newPendingTokenRequest, this,
		&BaseAPI::SignalPendingTokenClientNotification, Qt::AutoConnection);
}

void BaseAPI::stopTokenRequestRelay()
{
	if (_tokenRequestRelay)
	{
		disconnect(_tokenRequestRelay);
		_tokenRequestRelay = {};
	}
}

bool BaseAPI::isUserAuthorized(const QString& password)
{
	if (_accessManager == nullptr)
		return false;

	// Read before the check: a renewal in between ends this sign-in again.
	const quint64 generation = _accessManager->userTokenGeneration();
	bool result = false;
	QMetaObject::invokeMethod(_accessManager.get(), "isUserAuthorized", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(bool, result), Q_ARG(QString, BUILT_IN_USER), Q_ARG(QString, password));
	if (result)
	{
		_authorized = true;
		_adminAuthorized = true;
		_signInGeneration = generation;
		startTokenRequestRelay();
	}
	return result;
}

bool BaseAPI::isUserTokenAuthorized(const QString& userToken)
{
	if (_accessManager == nullptr)
		return false;

	const quint64 generation = _accessManager->userTokenGeneration();
	bool result = false;
	QMetaObject::invokeMethod(_accessManager.get(), "isUserTokenAuthorized", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(bool, result), Q_ARG(QString, BUILT_IN_USER), Q_ARG(QString, userToken));
	if (result)
	{
		_authorized = true;
		_adminAuthorized = true;
		_signInGeneration = generation;
		startTokenRequestRelay();
	}
	return result;
}

bool BaseAPI::isTokenAuthorized(const QString& token)
{
	bool result = false;
	if (_accessManager != nullptr)
	{
		QMetaObject::invokeMethod(_accessManager.get(), "isTokenAuthorized", queryConnection(_accessManager.get()),
			Q_RETURN_ARG(bool, result), Q_ARG(QString, token));
	}
	_authorized = result;
	_baseAuthorized = result;
	return result;
}

bool BaseAPI::isUserBlocked()
{
	if (_accessManager == nullptr)
		return false;

	bool result = false;
	QMetaObject::invokeMethod(_accessManager.get(), "isUserAuthBlocked", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(bool, result));
	return result;
}

bool BaseAPI::isDefaultPasswordSet()
{
	if (_accessManager == nullptr)
		return false;

	bool result = false;
	QMetaObject::invokeMethod(_accessManager.get(), "isDefaultPasswordSet", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(bool, result));
	return result;
}

void BaseAPI::logout()
{
	_authorized = false;
	_adminAuthorized = false;
	// A client that logged out is out, whatever it had before signing in.
	_baseAuthorized = false;
	_baseAdminAuthorized = false;
	_signInGeneration = 0;
	stopTokenRequestRelay();
	stopDataStreams();
}

bool BaseAPI::updateUserPassword(const QString& password, const QString& newPassword, QString* error)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return false;

	bool result = false;
	// The news of the new token may come during the call (same thread): it
	// does not end the sign-in of the client that set the password.
	_changingPassword = true;
	AccessManager* access = _accessManager.get();
	QMetaObject::invokeMethod(
		access,
		[access, &result, &password, &newPassword, error]() {
			result = access->updateUserPassword(BUILT_IN_USER, password, newPassword, error);
		},
		queryConnection(access));
	_changingPassword = false;
	// The client that set the new password (and so knows it) stays signed in;
	// every other sign-in ends with the old token.
	if (result && _signInGeneration != 0)
		_signInGeneration = _accessManager->userTokenGeneration();
	return result;
}

void BaseAPI::endRevokedSignIn()
{
	if (_signInGeneration == 0 || _accessManager == nullptr || _changingPassword
		|| _signInGeneration == _accessManager->userTokenGeneration())
		return;

	_signInGeneration = 0;
	stopTokenRequestRelay();
	_authorized = _baseAuthorized;
	_adminAuthorized = _baseAdminAuthorized;
	if (!_authorized)
		stopDataStreams();
	else if (!_adminAuthorized)
		stopAdminDataStreams();
}

bool BaseAPI::getUserToken(QString& userToken)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return false;

	QMetaObject::invokeMethod(_accessManager.get(), "getUserToken", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(QString, userToken), Q_ARG(QString, BUILT_IN_USER));
	return true;
}

QString BaseAPI::createToken(const QString& comment, AccessManager::AuthDefinition& def)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return NO_AUTHORIZATION;
	if (comment.isEmpty())
		return QStringLiteral("comment is empty");

	// answered once the token is stored, or with the reason it was not
	QString error;
	AccessManager* access = _accessManager.get();
	QMetaObject::invokeMethod(
		access, [access, &comment, &def, &error]() { def = access->createToken(comment, &error); },
		queryConnection(access));
	return def.token.isEmpty() ? QStringLiteral("Failed to create the token: ") + failure(error) : QString();
}

QString BaseAPI::renameToken(const QString& id, const QString& comment)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return NO_AUTHORIZATION;
	if (comment.isEmpty() || id.isEmpty())
		return QStringLiteral("Empty comment or id");

	// answered once the new comment is stored, or with the reason it was not
	QString error;
	AccessManager* access = _accessManager.get();
	QMetaObject::invokeMethod(
		access, [access, &id, &comment, &error]() { access->renameToken(id, comment, &error); }, queryConnection(access));
	return error.isEmpty() ? QString() : QStringLiteral("Failed to rename the token: ") + error;
}

QString BaseAPI::deleteToken(const QString& id)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return NO_AUTHORIZATION;
	if (id.isEmpty())
		return QStringLiteral("Empty id");

	// answered once the deletion is stored (the token no longer signs in), or
	// with the reason it was not; an id no token has is not reported
	QString error;
	AccessManager* access = _accessManager.get();
	QMetaObject::invokeMethod(
		access, [access, &id, &error]() { access->deleteToken(id, &error); }, queryConnection(access));
	return error.isEmpty() ? QString() : QStringLiteral("Failed to delete the token: ") + error;
}

void BaseAPI::setNewTokenRequest(const QString& comment, const QString& id, int tan)
{
	if (_accessManager == nullptr)
		return;
	QMetaObject::invokeMethod(_accessManager.get(), "setNewTokenRequest", Qt::QueuedConnection,
		Q_ARG(QObject*, this), Q_ARG(QString, comment), Q_ARG(QString, id), Q_ARG(int, tan));
}

void BaseAPI::cancelNewTokenRequest(const QString& comment, const QString& id)
{
	if (_accessManager == nullptr)
		return;
	QMetaObject::invokeMethod(_accessManager.get(), "cancelNewTokenRequest", Qt::QueuedConnection,
		Q_ARG(QObject*, this), Q_ARG(QString, comment), Q_ARG(QString, id));
}

QString BaseAPI::handlePendingTokenRequest(const QString& id, bool accept)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return NO_AUTHORIZATION;
	// answered once the requester's token is stored, or with the reason it
	// was not (the request then waits for another answer)
	QString error;
	bool stored = true;
	AccessManager* access = _accessManager.get();
	QMetaObject::invokeMethod(
		access, [access, &id, accept, &stored, &error]() { stored = access->handlePendingTokenRequest(id, accept, &error); },
		queryConnection(access));
	return stored ? QString() : QStringLiteral("Failed to create the token: ") + failure(error);
}

bool BaseAPI::getPendingTokenRequests(QList<AccessManager::AuthDefinition>& requests)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return false;
	QMetaObject::invokeMethod(_accessManager.get(), "getPendingRequests", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(QList<AccessManager::AuthDefinition>, requests));
	return true;
}

bool BaseAPI::getTokenList(QList<AccessManager::AuthDefinition>& tokens)
{
	if (!_adminAuthorized || _accessManager == nullptr)
		return false;
	QMetaObject::invokeMethod(_accessManager.get(), "getTokenList", queryConnection(_accessManager.get()),
		Q_RETURN_ARG(QList<AccessManager::AuthDefinition>, tokens));
	return true;
}

// ---------------------------------------------------------------- instances

bool BaseAPI::setOrvexiumInstance(quint8 index)
{
	if (_orvexium != nullptr && _currentInstanceIndex == index)
		return true;

	if (_orvexium != nullptr)
		disconnect(_orvexium.get(), nullptr, this, nullptr);

	_orvexium = fetchInstance(index);
	_currentInstanceIndex = index;

	refreshSubscriptions();
	return true;
}

QList<QVariantMap> BaseAPI::getInstanceData()
{
	QList<QVariantMap> result;
	if (_instanceManager == nullptr)
		return result;
	QMetaObject::invokeMethod(_instanceManager.get(), "getInstanceData", queryConnection(_instanceManager.get()),
		Q_RETURN_ARG(QList<QVariantMap>, result));
	return result;
}

QJsonObject BaseAPI::getAverageColor(quint8 index)
{
	QJsonObject result;
	if (_instanceManager == nullptr)
		return result;
	QMetaObject::invokeMethod(_instanceManager.get(), "getAverageColor", queryConnection(_instanceManager.get()),
		Q_RETURN_ARG(QJsonObject, result), Q_ARG(quint8, index));
	return result;
}

QString BaseAPI::createInstance(const QString& name)
{
	if (!_adminAuthorized || _instanceManager == nullptr)
		return NO_AUTHORIZATION;

	// the manager's own reason: a name in use, or the write that failed
	QString error;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager,
		[manager, &name, &error]() {
			if (!manager->createInstance(name, false, &error) && error.isEmpty())
				error = QStringLiteral("Could not create the instance");
		},
		queryConnection(manager));
	return error;
}

bool BaseAPI::deleteInstance(quint8 index, QString& replyMsg)
{
	if (!_adminAuthorized || _instanceManager == nullptr)
	{
		replyMsg = NO_AUTHORIZATION;
		return false;
	}
	// answered once the deletion is stored, or with the reason it was not
	bool deleted = false;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager, [manager, index, &deleted, &replyMsg]() { deleted = manager->deleteInstance(index, &replyMsg); },
		queryConnection(manager));
	if (!deleted && replyMsg.isEmpty())
		replyMsg = QStringLiteral("Could not delete the instance");
	return deleted;
}

QString BaseAPI::saveName(quint8 index, const QString& name)
{
	if (!_adminAuthorized || _instanceManager == nullptr)
		return NO_AUTHORIZATION;
	// answered once the name is stored, or with the reason it was not
	QString error;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager,
		[manager, index, &name, &error]() {
			if (!manager->saveName(index, name, &error) && error.isEmpty())
				error = QStringLiteral("Could not rename the instance");
		},
		queryConnection(manager));
	return error;
}

bool BaseAPI::startInstance(quint8 index, int tan, QString* error)
{
	bool result = false;
	if (_instanceManager == nullptr)
		return result;
	// the start is stored before it is made, or refused with the reason
	QString reason;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager,
		[manager, index, caller = static_cast<QObject*>(this), tan, &result, &reason]() {
			result = manager->startInstance(index, caller, tan, false, &reason);
		},
		queryConnection(manager));
	if (error != nullptr)
		*error = reason;
	return result;
}

QString BaseAPI::stopInstance(quint8 index)
{
	if (_instanceManager == nullptr)
		return QString();
	// answered once the stop is stored, or with the reason it was not (the
	// instance then runs on); instance 0 and one that does not run stay as
	// they are, as the manager keeps them
	QString error;
	OrvexiumManager* manager = _instanceManager.get();
	QMetaObject::invokeMethod(
		manager, [manager, index, &error]() { manager->stopInstance(index, &error); }, queryConnection(manager));
	return error;
}

// ---------------------------------------------------------------- inputs and components

bool BaseAPI::clearPriority(int priority, QString& replyMsg)
{
	if (priority < 0 || (priority > 0 && priority < 254))
	{
		if (_orvexium != nullptr)
		{
			QMetaObject::invokeMethod(_orvexium.get(), "clear", Qt::QueuedConnection, Q_ARG(int, priority),
				Q_ARG(bool, false));
		}
		return true;
	}

	replyMsg = QStringLiteral("Priority %1 is not allowed to be cleared").arg(priority);
	return false;
}

void BaseAPI::setColor(int priority, const std::vector<uint8_t>& ledColors, int timeout_ms, const QString& origin)
{
	if (ledColors.size() % 3 != 0 || _orvexium == nullptr)
		return;

	std::vector<ColorRgb> colors;
	colors.reserve(ledColors.size() / 3);
	for (size_t i = 0; i + 2 < ledColors.size(); i += 3)
		colors.emplace_back(ColorRgb{ ledColors[i], ledColors[i + 1], ledColors[i + 2] });

	QMetaObject::invokeMethod(_orvexium.get(), "setColor", Qt::QueuedConnection, Q_ARG(int, priority),
		Q_ARG(std::vector<ColorRgb>, colors), Q_ARG(int, timeout_ms), Q_ARG(QString, origin));
}

bool BaseAPI::setImage(ImageCmdData& data, orvexium::Components component, QString& replyMsg)
{
	data.imgName = data.imgName.left(IMAGE_NAME_LENGTH);

	// characters outside the Base64 alphabet are skipped; Latin-1 keeps the
	// alphabet as UTF-8 would and turns every other character into one that
	// is skipped as well, in a cheaper pass over a picture's megabytes
	const QByteArray bytes = QByteArray::fromBase64(data.data.toLatin1());

	Image<ColorRgb> image;
	if (data.format == QLatin1String("rgb"))
	{
		// sides checked first and the pixel count in 64 bits: a negative or
		// overflowing size never matches the data and never sizes an image
		const bool positive = data.width > 0 && data.height > 0;
		const qint64 pixels = positive ? static_cast<qint64>(data.width) * static_cast<qint64>(data.height) : 0;
		if (!positive || bytes.size() % 3 != 0 || pixels != bytes.size() / 3)
		{
			replyMsg = QStringLiteral("Size of image data does not match with the width and height");
			return false;
		}
		if (bytes.size() >= MAX_RGB_IMAGE_BYTES)
		{
			replyMsg = QStringLiteral("Image too large (max. 6MB)");
			return false;
		}
		image = Image<ColorRgb>(data.width, data.height);
		std::memcpy(image.rawData(), bytes.constData(), static_cast<size_t>(bytes.size()));
	}
	else if (data.format == QLatin1String("auto"))
	{
		image = pixmill::load2image(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
		if (image.width() <= 1)
		{
			replyMsg = QStringLiteral("Unsupported image");
			return false;
		}
	}
	else
	{
		replyMsg = QStringLiteral("Unsupported image type");
		return false;
	}

	if (_orvexium == nullptr)
		return true;

	// queued calls to one object run in the order sent: registration before the picture
	QMetaObject::invokeMethod(_orvexium.get(), "registerInput", Qt::QueuedConnection, Q_ARG(int, data.priority),
		Q_ARG(orvexium::Components, component), Q_ARG(QString, data.origin), Q_ARG(QString, data.imgName));
	QMetaObject::invokeMethod(_orvexium.get(), "setInputImage", Qt::QueuedConnection, Q_ARG(int, data.priority),
		Q_ARG(Image<ColorRgb>, image), Q_ARG(qint64, static_cast<qint64>(data.duration)));
	return true;
}

bool BaseAPI::setEffect(const EffectCmdData& data)
{
	if (!data.args.isEmpty() || _orvexium == nullptr)
		return false;

	int result = -1;
	QMetaObject::invokeMethod(_orvexium.get(), "setEffect", queryConnection(_orvexium.get()), Q_RETURN_ARG(int, result),
		Q_ARG(QString, data.effectName), Q_ARG(int, data.priority), Q_ARG(int, data.duration),
		Q_ARG(QString, data.origin));
	return result >= 0;
}

bool BaseAPI::setComponentState(const QString& component, bool activated, QString& replyMsg)
{
	QString name = component;
	if (name == QLatin1String("GRABBER"))
		name = QStringLiteral("SYSTEMGRABBER");
	else if (name == QLatin1String("V4L"))
		name = QStringLiteral("VIDEOGRABBER");

	const orvexium::Components comp = orvexium::stringToComponent(name);

	if (comp == orvexium::COMP_INVALID)
	{
		replyMsg = QStringLiteral("Unknown component name: %1").arg(component);
		return false;
	}

	if (comp == orvexium::ALL)
	{
		if (_instanceManager != nullptr)
		{
			QMetaObject::invokeMethod(_instanceManager.get(), "toggleStateAllInstances", Qt::QueuedConnection,
				Q_ARG(bool, activated));
		}
		return true;
	}

	if (comp == orvexium::HDR)
	{
		emit GlobalSignals::getInstance()->SignalRequestComponent(comp, -1, activated);
		return true;
	}

	if (_orvexium != nullptr)
	{
		// emitted in the instance's thread, where its component controller listens
		QMetaObject::invokeMethod(_orvexium.get(), "SignalRequestComponent", Qt::QueuedConnection,
			Q_ARG(orvexium::Components, comp), Q_ARG(bool, activated));
	}
	return true;
}

void BaseAPI::setVideoModeHdr(int hdr)
{
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::HDR, -1, hdr != 0);
}

void BaseAPI::setLedMappingType(int type)
{
	if (_orvexium != nullptr)
		QMetaObject::invokeMethod(_orvexium.get(), "setLedMappingType", Qt::QueuedConnection, Q_ARG(int, type));
}

void BaseAPI::setSourceAutoSelect(bool state)
{
	if (_orvexium != nullptr)
		QMetaObject::invokeMethod(_orvexium.get(), "setSourceAutoSelect", Qt::QueuedConnection, Q_ARG(bool, state));
}

void BaseAPI::setVisiblePriority(int priority)
{
	if (_orvexium != nullptr)
		QMetaObject::invokeMethod(_orvexium.get(), "setVisiblePriority", Qt::QueuedConnection, Q_ARG(int, priority));
}

bool BaseAPI::isOrvexiumEnabled()
{
	if (_orvexium == nullptr)
		return false;

	int enabled = -1;
	QMetaObject::invokeMethod(_orvexium.get(), "isComponentEnabled", queryConnection(_orvexium.get()),
		Q_RETURN_ARG(int, enabled), Q_ARG(orvexium::Components, orvexium::ALL));
	return enabled > 0;
}

bool BaseAPI::saveSettings(const QJsonObject& data, QString* error)
{
	if (!_adminAuthorized || _orvexium == nullptr)
		return false;

	// The sections sent replace the stored ones; those not sent stay as they
	// are, and only the sections sent are completed from the defaults.
	bool saved = false;
	OrvexiumInstance* instance = _orvexium.get();
	QMetaObject::invokeMethod(instance, [instance, &data, &saved, error]() { saved = instance->saveSections(data, error); },
		queryConnection(instance));
	return saved;
}

void BaseAPI::setFlatbufferUserLutFile(const QString& userLut)
{
	if (_instanceManager == nullptr)
		return;

	QJsonObject document;
	document[QStringLiteral("BASEAPI_user_lut_file")] = userLut;
	emit _instanceManager->SignalSettingsChanged(settings::type::flatbufServer, QJsonDocument(document));
}

// ---------------------------------------------------------------- server information

void BaseAPI::getSystemInfo(QJsonObject& system)
{
	if (!_sysInfo.filled)
	{
		const CpuInfo& cpu = CpuInfo::system();
		_sysInfo.kernelType = QSysInfo::kernelType();
		_sysInfo.kernelVersion = QSysInfo::kernelVersion();
		_sysInfo.architecture = QSysInfo::currentCpuArchitecture();
		_sysInfo.cpuModelName = cpu.modelName;
		_sysInfo.cpuModelType = cpu.modelType;
		_sysInfo.cpuHardware = cpu.hardware;
		_sysInfo.cpuRevision = cpu.revision;
		_sysInfo.wordSize = QString::number(QSysInfo::WordSize);
		_sysInfo.productType = QSysInfo::productType();
		_sysInfo.productVersion = QSysInfo::productVersion();
		_sysInfo.prettyName = QSysInfo::prettyProductName();
		_sysInfo.hostName = QHostInfo::localHostName();
		_sysInfo.domainName = QHostInfo::localDomainName();
		_sysInfo.filled = true;
	}

	system[QStringLiteral("kernelType")] = _sysInfo.kernelType;
	system[QStringLiteral("kernelVersion")] = _sysInfo.kernelVersion;
	system[QStringLiteral("architecture")] = _sysInfo.architecture;
	system[QStringLiteral("cpuModelName")] = _sysInfo.cpuModelName;
	system[QStringLiteral("cpuModelType")] = _sysInfo.cpuModelType;
	system[QStringLiteral("cpuHardware")] = _sysInfo.cpuHardware;
	system[QStringLiteral("cpuRevision")] = _sysInfo.cpuRevision;
	system[QStringLiteral("wordSize")] = _sysInfo.wordSize;
	system[QStringLiteral("productType")] = _sysInfo.productType;
	system[QStringLiteral("productVersion")] = _sysInfo.productVersion;
	system[QStringLiteral("prettyName")] = _sysInfo.prettyName;
	system[QStringLiteral("hostName")] = _sysInfo.hostName;
	system[QStringLiteral("domainName")] = _sysInfo.domainName;
	// the Qt library that runs the program
	system[QStringLiteral("qtVersion")] = QString::fromLatin1(qVersion());
	system[QStringLiteral("openssl")] =
		QSslSocket::supportsSsl() ? QSslSocket::sslLibraryVersionString() : QStringLiteral("unsupported");
}

// ---------------------------------------------------------------- LUT

QString BaseAPI::installLut(
	const QString& compressedPath, const QString& targetPath, const std::function<QString()>& beforeReplace)
{
	QFile compressed(compressedPath);
	if (!compressed.open(QIODevice::ReadOnly))
		return QStringLiteral("Could not read the downloaded file");
	// The pages of the mapping belong to the file: the system reads them as
	// the decompression goes and may drop them again, so a large body takes
	// no memory of the program's own.
	const qint64 size = compressed.size();
	const uchar* data = nullptr;
	if (size > 0)
	{
		data = compressed.map(0, size);
		if (data == nullptr)
			return QStringLiteral("Could not read the downloaded file");
	}

	// One LUT writer at a time: the staging file beside the LUT is shared by
	// every installation, and the LUT is never replaced in the middle of
	// another writer's work.
	std::lock_guard<std::mutex> lock(LutFileWriter::fileLock());

	// packmill writes the staging file as a whole or not at all.
	const QString staging = targetPath + QStringLiteral(".download");
	const char* failure =
		DecompressZSTD(static_cast<size_t>(size), reinterpret_cast<const uint8_t*>(data), QFile::encodeName(staging).constData());
	if (data != nullptr)
		compressed.unmap(const_cast<uchar*>(data));
	if (failure != nullptr)
		return QString::fromLatin1(failure);

	const qint64 length = QFileInfo(staging).size();
	if (length != LutLoader::LUT_FILE_SIZE)
	{
		QFile::remove(staging);
		return QStringLiteral("LUT file has invalid length: %1 vs %2").arg(length).arg(LutLoader::LUT_FILE_SIZE);
	}

	// what must be stored with the new LUT is, before the LUT is replaced
	const QString refused = beforeReplace ? beforeReplace() : QString();
	if (!refused.isEmpty())
	{
		QFile::remove(staging);
		return refused;
	}

	if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(targetPath).constData()) != 0)
	{
		QFile::remove(staging);
		return QStringLiteral("Could not write file");
	}
	return QString();
}
