#include <api/AccessManager.h>

#include <db/AuthTable.h>
#include <db/MetaTable.h>
#include <utils/UptimeClock.h>

#include <QJsonObject>
#include <QTimer>
#include <QUuid>

namespace {

constexpr int REQUEST_TIMER_INTERVAL_MS = 1000;
constexpr int BLOCK_TIMER_INTERVAL_MS = 60000;

QString defaultUser()
{
	return QString::fromLatin1(AuthTable::DEFAULT_USER);
}

// An API token: a new random UUID in its 36-character text form.
QString makeToken()
{
	return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A token id: the first 5 hexadecimal digits of another random UUID.
QString makeTokenId()
{
	return QUuid::createUuid().toString(QUuid::WithoutBraces).left(5);
}

} // namespace

AccessManager::AccessManager(QObject* parent)
	: QObject(parent)
	, _authTable(std::make_unique<AuthTable>())
	, _metaTable(std::make_unique<MetaTable>())
	, _timer(new QTimer(this))
	, _authBlockTimer(new QTimer(this))
{
	_id = _metaTable->getUUID();

	qRegisterMetaType<AccessManager::AuthDefinition>("AccessManager::AuthDefinition");
	qRegisterMetaType<QList<AccessManager::AuthDefinition>>("QVector<AccessManager::AuthDefinition>");

	_timer->setInterval(REQUEST_TIMER_INTERVAL_MS);
	connect(_timer, &QTimer::timeout, this, &AccessManager::checkTimeout);
	_authBlockTimer->setInterval(BLOCK_TIMER_INTERVAL_MS);
	connect(_authBlockTimer, &QTimer::timeout, this, &AccessManager::checkAuthBlockTimeout);

	if (!_authTable->userExists(defaultUser()))
		_authTable->createDefaultUser();

	// A user token of an earlier run no longer logs in. This also replaces a
	// token that an earlier version stored in the clear.
	renewUserToken();
}

AccessManager::~AccessManager() = default;

void AccessManager::renewUserToken()
{
	// Empty when it could not be stored (the table logs why): then no user
	// token logs in until the next renewal.
	useUserToken(_authTable->setUserToken(defaultUser()));
}

void AccessManager::useUserToken(const QByteArray& token)
{
	_userToken = QString::fromLatin1(token);
	++_userTokenGeneration;
	emit SignalUserTokenRenewed();
}

void AccessManager::addFailure(QList<int64_t>& failures)
{
	failures.append(UptimeClock::now() + FAILURE_LIFETIME_MS);
	_authBlockTimer->start();
}

bool AccessManager::isUserAuthorized(const QString& user, const QString& pw)
{
	if (isUserAuthBlocked())
		return false;

	if (!_authTable->isUserAuthorized(user, pw))
	{
		addFailure(_userFailures);
		return false;
	}
	return true;
}

bool AccessManager::isUserAuthBlocked()
{
	return _userFailures.size() >= USER_FAILURE_LIMIT;
}

bool AccessManager::isTokenAuthorized(const QString& token)
{
	if (_tokenFailures.size() >= TOKEN_FAILURE_LIMIT)
		return false;

	if (!_authTable->isTokenAuthorized(token))
	{
		addFailure(_tokenFailures);
		return false;
	}
	// The token's last use changed.
	emit SignalTokenUpdated(getTokenList());
	return true;
}

bool AccessManager::isUserTokenAuthorized(const QString& usr, const QString& token)
{
	if (isUserAuthBlocked())
		return false;

	if (_userToken.isEmpty() || !_authTable->isUserTokenAuthorized(usr, token))
	{
		addFailure(_userFailures);
		return false;
	}
	return true;
}

AccessManager::AuthDefinition AccessManager::createToken(const QString& comment, QString* error)
{
	AuthDefinition def;
	def.comment = comment;
	def.id = makeTokenId();
	const QString token = makeToken();

	// a token that was not stored would not sign in: it is not handed out
	if (!_authTable->createToken(token, def.comment, def.id, error))
		return def;
	def.token = token;
	emit SignalTokenUpdated(getTokenList());
	return def;
}

bool AccessManager::renameToken(const QString& id, const QString& comment, QString* error)
{
	if (!_authTable->renameToken(id, comment, error))
		return false;
	emit SignalTokenUpdated(getTokenList());
	return true;
}

bool AccessManager::deleteToken(const QString& id, QString* error)
{
	if (!_authTable->deleteToken(id, error))
		return false;
	emit SignalTokenUpdated(getTokenList());
	return true;
}

bool AccessManager::updateUserPassword(const QString& user, const QString& pw, const QString& newPw, QString* error)
{
	if (isUserAuthBlocked())
		return false;

	if (!_authTable->isUserAuthorized(user, pw))
	{
		addFailure(_userFailures);
		return false;
	}

	// The new password and the user token that ends the old one's sign-ins
	// are stored together or not at all; a write that fails (a full or
	// read-only disk) is answered with the database's reason.
	QByteArray token;
	const QString reason = _authTable->store([this, &user, &newPw, &token](QString& failure) {
		if (_authTable->updateUserPassword(user, newPw)
			&& (user != defaultUser() || !(token = _authTable->setUserToken(user)).isEmpty()))
			return true;
		failure = _authTable->lastError();
		return false;
	});
	if (!reason.isEmpty())
	{
		if (error != nullptr)
			*error = reason;
		return false;
	}

	// The old password's token ends with it, on every connection.
	if (user == defaultUser())
		useUserToken(token);
	return true;
}

void AccessManager::setNewTokenRequest(QObject* caller, const QString& comment, const QString& id, int tan)
{
	if (_pendingRequests.contains(id))
		return;

	AuthDefinition request;
	request.id = id;
	request.comment = comment;
	request.caller = caller;
	request.tan = tan;
	request.timeout = UptimeClock::now() + REQUEST_LIFETIME_MS;
	_pendingRequests.insert(id, request);
	_timer->start();
	emit newPendingTokenRequest(id, comment);
}

void AccessManager::cancelNewTokenRequest(QObject* caller, const QString& /*comment*/, const QString& id)
{
	auto it = _pendingRequests.find(id);
	if (it == _pendingRequests.end())
		return;

	// Only the asking client may withdraw its request; administrators hear of
	// every attempt.
	if (it->caller == caller)
		_pendingRequests.erase(it);
	emit newPendingTokenRequest(id, QString());
}

bool AccessManager::handlePendingTokenRequest(const QString& id, bool accept, QString* error)
{
	auto it = _pendingRequests.find(id);
	if (it == _pendingRequests.end())
		return true;

	const AuthDefinition request = *it;
	if (accept)
	{
		// A token that could not be stored would not sign in: the requester
		// gets none, and the request waits for another answer.
		const QString token = makeToken();
		if (!_authTable->createToken(token, request.comment, request.id, error))
			return false;
		_pendingRequests.erase(it);
		emit SignalTokenNotifyClient(true, request.caller, token, request.comment, request.id, request.tan);
		emit SignalTokenUpdated(getTokenList());
	}
	else
	{
		_pendingRequests.erase(it);
		emit SignalTokenNotifyClient(false, request.caller, QString(), request.comment, request.id, request.tan);
	}
	return true;
}

QList<AccessManager::AuthDefinition> AccessManager::getPendingRequests()
{
	const int64_t current = UptimeClock::now();
	QList<AuthDefinition> list;
	list.reserve(_pendingRequests.size());
	for (const AuthDefinition& request : std::as_const(_pendingRequests))
	{
		AuthDefinition def;
		def.id = request.id;
		def.comment = request.comment;
		def.timeout = request.timeout - current;
		list.append(def);
	}
	return list;
}

QString AccessManager::getUserToken(const QString& usr)
{
	return usr == defaultUser() ? _userToken : QString();
}

QList<AccessManager::AuthDefinition> AccessManager::getTokenList()
{
	QList<AuthDefinition> list;
	const QList<QVariantMap> rows = _authTable->getTokenList();
	for (const QVariantMap& row : rows)
	{
		AuthDefinition def;
		def.id = row.value(QStringLiteral("id")).toString();
		if (def.id.isEmpty())
			continue; // a user row
		def.comment = row.value(QStringLiteral("comment")).toString();
		def.lastUse = row.value(QStringLiteral("last_use")).toString();
		list.append(def);
	}
	return list;
}

void AccessManager::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::network)
		return;

	const QJsonObject network = config.object();
	_apiAuth = network.value(QStringLiteral("apiAuth")).toBool(true);
	_localApiAuth = network.value(QStringLiteral("localApiAuth")).toBool(false);
	_localAdminAuth = network.value(QStringLiteral("localAdminAuth")).toBool(true);
}

void AccessManager::savePipewire(const QString& wToken)
{
	_authTable->setPortalToken(wToken);
}

QString AccessManager::loadPipewire()
{
	return _authTable->getPortalToken();
}

bool AccessManager::isDefaultPasswordSet()
{
	const QString user = defaultUser();
	const QString initialPassword = _authTable->getInitialPassword();
	if (initialPassword.isEmpty() || !_authTable->userExists(user))
		return false;
	// Compared without AuthTable::isUserAuthorized, which would stamp a login.
	return _authTable->hashPasswordOfUser(user, initialPassword) == _authTable->getPasswordHashOfUser(user);
}

void AccessManager::checkTimeout()
{
	// Taken out first: a receiver connected directly may make a new request.
	const int64_t current = UptimeClock::now();
	QList<AuthDefinition> expired;
	for (auto it = _pendingRequests.begin(); it != _pendingRequests.end();)
	{
		if (it->timeout <= current)
		{
			expired.append(*it);
			it = _pendingRequests.erase(it);
		}
		else
		{
			++it;
		}
	}

	if (_pendingRequests.isEmpty())
		_timer->stop();

	for (const AuthDefinition& request : std::as_const(expired))
		emit SignalTokenNotifyClient(false, request.caller, QString(), request.comment, request.id, request.tan);
}

void AccessManager::checkAuthBlockTimeout()
{
	const int64_t current = UptimeClock::now();
	const auto expired = [current](int64_t expiry) { return expiry < current; };
	_userFailures.removeIf(expired);
	_tokenFailures.removeIf(expired);

	if (_userFailures.isEmpty() && _tokenFailures.isEmpty())
		_authBlockTimer->stop();
}
