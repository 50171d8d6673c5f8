#pragma once

// The guard of the JSON API: the built-in user's password and user token, the
// API tokens made by administrators, token requests waiting for an
// administrator's answer, the blocking of repeated failed logins and the
// network flags that decide how a new client starts.
//
// The user token is made at every start and with every new password; the
// database keeps only its hash, this object the token itself (to hand it to
// a password login). A new token ends every sign-in made with the password
// or the old token: API objects compare the generation they signed in with
// to userTokenGeneration().
//
// Lives in the main thread; API objects in other threads call its slots by
// name (blocking queued for queries, queued for orders).

#include <utils/settings.h>

#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class AuthTable;
class MetaTable;
class QTimer;

class AccessManager : public QObject
{
	Q_OBJECT

public:
	// An API token or a pending token request.
	struct AuthDefinition
	{
		QString id;
		QString comment;
		QObject* caller = nullptr;
		int tan = 0;
		// requests: expiry time (UptimeClock ms) while stored, remaining ms when listed
		int64_t timeout = 0;
		// the token text, only in a freshly made token
		QString token;
		// the token's last successful use as stored (token lists only)
		QString lastUse;
	};

	// Password checks are refused while this many failures are remembered.
	static constexpr int USER_FAILURE_LIMIT = 10;
	static constexpr int TOKEN_FAILURE_LIMIT = 25;
	// A failure is remembered this long.
	static constexpr int64_t FAILURE_LIFETIME_MS = 600000;
	// A token request waits this long for an administrator's answer.
	static constexpr int64_t REQUEST_LIFETIME_MS = 180000;

	explicit AccessManager(QObject* parent = nullptr);
	~AccessManager() override;

	bool isAuthRequired() const { return _apiAuth.load(); }
	bool isLocalAuthRequired() const { return _localApiAuth.load(); }
	bool isLocalAdminAuthRequired() const { return _localAdminAuth.load(); }
	QString getID() const { return _id; }

	// Counts the user tokens made in this run; read from any thread.
	quint64 userTokenGeneration() const { return _userTokenGeneration.load(); }

signals:
	// A token request was made (with its comment) or withdrawn (empty comment).
	void newPendingTokenRequest(const QString& id, const QString& comment);
	void SignalTokenUpdated(const QList<AccessManager::AuthDefinition>& tokens);
	void SignalTokenNotifyClient(bool success, QObject* caller, const QString& token, const QString& comment,
		const QString& id, int tan);
	// The built-in user has a new token: sign-ins with the old one are over.
	void SignalUserTokenRenewed();

public slots:
	bool isUserAuthorized(const QString& user, const QString& pw);
	bool isUserAuthBlocked();
	bool isTokenAuthorized(const QString& token);
	bool isUserTokenAuthorized(const QString& usr, const QString& token);
	// A token that could not be stored is not made: its token text is empty,
	// and `error` (when given) receives the database's reason.
	AccessManager::AuthDefinition createToken(const QString& comment, QString* error = nullptr);
	// False when nothing was stored: with the database's reason in `error`
	// (when given), or none for an id that no token has.
	bool renameToken(const QString& id, const QString& comment, QString* error = nullptr);
	bool deleteToken(const QString& id, QString* error = nullptr);
	// False for a wrong password (counted as a failed login) and for a new
	// password that could not be stored; `error` (when given) then receives
	// the database's reason (empty for a wrong password).
	bool updateUserPassword(const QString& user, const QString& pw, const QString& newPw, QString* error = nullptr);
	void setNewTokenRequest(QObject* caller, const QString& comment, const QString& id, int tan = 0);
	void cancelNewTokenRequest(QObject* caller, const QString& comment, const QString& id);
	// False, with the database's reason in `error` (when given), when the
	// token of an accepted request could not be stored: the request stays
	// pending. An id that is not pending is nothing to do (true).
	bool handlePendingTokenRequest(const QString& id, bool accept, QString* error = nullptr);
	QList<AccessManager::AuthDefinition> getPendingRequests();
	QString getUserToken(const QString& usr = QString::fromLatin1("Orvexium"));
	QList<AccessManager::AuthDefinition> getTokenList();
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void savePipewire(const QString& wToken);
	QString loadPipewire();

	// Whether the built-in user still has the installation's initial password.
	// Not a login attempt: it counts no failure and is answered while blocked.
	bool isDefaultPasswordSet();

private slots:
	void checkTimeout();
	void checkAuthBlockTimeout();

private:
	void addFailure(QList<int64_t>& failures);
	void renewUserToken();
	// Makes `token` (stored already, empty when it could not be) the user's token.
	void useUserToken(const QByteArray& token);

	std::unique_ptr<AuthTable> _authTable;
	std::unique_ptr<MetaTable> _metaTable;
	QString _id;
	// The built-in user's token; the database has only its hash.
	QString _userToken;
	std::atomic<quint64> _userTokenGeneration{ 0 };
	QMap<QString, AuthDefinition> _pendingRequests;
	std::atomic<bool> _apiAuth{ true };
	std::atomic<bool> _localApiAuth{ false };
	std::atomic<bool> _localAdminAuth{ true };
	QTimer* _timer;
	QTimer* _authBlockTimer;
	QList<int64_t> _userFailures;
	QList<int64_t> _tokenFailures;
};

Q_DECLARE_METATYPE(AccessManager::AuthDefinition)
