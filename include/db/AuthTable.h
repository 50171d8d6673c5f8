#pragma once

// The table "auth": user accounts (name, salted password hash, a hash of the
// user's current token) and API tokens (only a hash of each token is kept,
// with an id, a comment and usage times), plus the single portal value.
// Neither kind of token is stored in the clear: whoever needs to hand one
// out keeps it from the moment it is made.
//
// The built-in user "Orvexium" has no compiled-in password. Its initial
// password is set per installation: the environment variable
// ORVEXIUM_INITIAL_PASSWORD when set and not empty, otherwise a random password written to
// the owner-only file "initial_password" in the user data directory (the
// parent of the database file's directory). It is never logged.

#include <db/DBManager.h>

#include <QByteArray>

class AuthTable : public DBManager
{
public:
	static constexpr const char* DEFAULT_USER = "Orvexium";
	static constexpr const char* INITIAL_PASSWORD_VARIABLE = "ORVEXIUM_INITIAL_PASSWORD";
	static constexpr const char* INITIAL_PASSWORD_FILE = "initial_password";

	AuthTable();

	bool userExists(const QString& user);
	bool createUser(const QString& user, const QString& password);
	// Creates the built-in user with a new initial password; false when that
	// password could not be stored for the administrator to read.
	bool createDefaultUser();
	bool isUserAuthorized(const QString& user, const QString& password);
	// Both keep the user's salt; false when no row was changed. The reset
	// also replaces the built-in user's token, so the old one ends with it.
	bool updateUserPassword(const QString& user, const QString& newPassword);
	bool resetDefaultUserPassword();

	// Gives the user a new token, of which only the hash is stored, and
	// returns it (empty when the user has no row or it was not stored).
	QByteArray setUserToken(const QString& user);
	bool isUserTokenAuthorized(const QString& user, const QString& token);
	void setUserLastUse(const QString& user);

	// Each stored in one transaction (DBManager::store); false, with the
	// database's reason in `error` (when given), when it could not be. No
	// token of the id to delete is false with no reason: nothing failed.
	bool createToken(const QString& token, const QString& comment, const QString& id, QString* error = nullptr);
	// True only for a stored API token; a user's token never passes here.
	bool isTokenAuthorized(const QString& token);
	bool renameToken(const QString& id, const QString& comment, QString* error = nullptr);
	bool deleteToken(const QString& id, QString* error = nullptr);
	QList<QVariantMap> getTokenList();

	QString getPortalToken();
	void setPortalToken(const QString& value);

	QByteArray hashPassword(const QString& password, const QByteArray& salt);
	QByteArray hashPasswordOfUser(const QString& user, const QString& password);
	QByteArray getPasswordHashOfUser(const QString& user);
	QByteArray hashToken(const QString& token);

	// The installation's initial password as it stands (the variable, else the
	// file's content); empty when there is none. Used to tell whether the
	// built-in user still has it.
	QString getInitialPassword();
	QString getInitialPasswordPath();

private:
	// `failure` := the last error of this table; false.
	bool failed(QString& failure);
	// Whether `failure` (the result of store) is empty, handing it to `error`.
	static bool answered(const QString& failure, QString* error);
	// The variable's value, else a new random password stored in the file;
	// empty when the file could not be written.
	QString makeInitialPassword();
	QByteArray getUserColumn(const QString& user, const QString& column);
};
