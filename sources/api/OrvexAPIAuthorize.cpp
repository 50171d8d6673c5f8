// The "authorize" command of the JSON API and its two notifications.

#include <api/OrvexAPI.h>

#include <QJsonArray>

namespace {

// Shared by the handlers below, so a client meets the same text whether a right is missing, a
// token is refused or a login fails.
const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

// API tokens are exactly this long; longer ones are the built-in user's token.
constexpr qsizetype API_TOKEN_LENGTH = 36;
// Applied by the login handler to the trimmed password: 7 characters are refused without a check,
// 8 go on to it.
constexpr qsizetype MIN_PASSWORD_LENGTH = 8;
// Three minutes, in milliseconds. This is the figure announced to clients by
// newPendingTokenRequest; no timer in this file runs on it.
constexpr int TOKEN_REQUEST_TIMEOUT_MS = 180000;

// A missing key and a value that is not a string both come back as an empty string, since
// toString() converts nothing: a number 5 sent as "id" reads as "". Callers therefore can't tell
// absent from blank, and surrounding spaces never count towards the lengths tested at login.
QString trimmedText(const QJsonObject& message, const char* key)
{
	return message.value(QLatin1String(key)).toString().trimmed();
}

// What a client sees of a pending token request and of an API token.
QJsonObject pendingRequestEntry(const AccessManager::AuthDefinition& request)
{
	// The cast settles which QJsonValue constructor takes the number, whatever integer type the
	// field has.
	return QJsonObject{ { QStringLiteral("comment"), request.comment }, { QStringLiteral("id"), request.id },
		{ QStringLiteral("timeout"), static_cast<qint64>(request.timeout) } };
}

// The token value itself is left out: a list shows the id to rename or delete by, not the secret
// to sign in with.
QJsonObject tokenEntry(const AccessManager::AuthDefinition& token)
{
	return QJsonObject{ { QStringLiteral("comment"), token.comment }, { QStringLiteral("id"), token.id },
		{ QStringLiteral("last_use"), token.lastUse } };
}

// The entry function chooses which fields are shown, so both lists share one loop. An empty list
// gives an empty array, which is sent as a success with no items.
QJsonArray definitionList(const QList<AccessManager::AuthDefinition>& definitions,
	QJsonObject (*entry)(const AccessManager::AuthDefinition&))
{
	QJsonArray array;
	for (const AccessManager::AuthDefinition& definition : definitions)
		array.append(entry(definition));
	return array;
}

} // namespace

// Looks the subcommand up in a table and hands the message on with a ready-made reply name:
// "authorize" with "login" is answered as "authorize-login". Each handler checks for itself what
// rights it needs and sends its own reply; nothing is checked here on its behalf.
void OrvexAPI::handleAuthorizeCommand(const QJsonObject& message, const QString& command, int tan)
{
	// The subcommands and their handlers; each replies as "authorize-<subcommand>".
	struct SubcommandEntry
	{
		const char* name;
		CommandHandler handler;
	};
	// Static, so the table is built once and shared by all calls. A new subcommand needs a row
	// here as well as its handler, or it falls through to the error reply at the end.
	static const SubcommandEntry table[] = {
		{ "tokenRequired", &OrvexAPI::handleTokenRequiredCommand },
		{ "adminRequired", &OrvexAPI::handleAdminRequiredCommand },
		{ "newPasswordRequired", &OrvexAPI::handleNewPasswordRequiredCommand },
		{ "logout", &OrvexAPI::handleLogoutCommand },
		{ "newPassword", &OrvexAPI::handleNewPasswordCommand },
		{ "createToken", &OrvexAPI::handleCreateTokenCommand },
		{ "renameToken", &OrvexAPI::handleRenameTokenCommand },
		{ "deleteToken", &OrvexAPI::handleDeleteTokenCommand },
		{ "requestToken", &OrvexAPI::handleRequestTokenCommand },
		{ "getPendingTokenRequests", &OrvexAPI::handleGetPendingTokenRequestsCommand },
		{ "answerRequest", &OrvexAPI::handleAnswerRequestCommand },
		{ "getTokenList", &OrvexAPI::handleGetTokenListCommand },
		{ "login", &OrvexAPI::handleLoginCommand },
	};

	const QString subcommand = trimmedText(message, "subcommand");
	const QString replyCommand = command + QLatin1Char('-') + subcommand;
	for (const SubcommandEntry& entry : table)
	{
		// The comparison is exact and case-sensitive: "Login" does not find "login".
		if (subcommand == QLatin1String(entry.name))
		{
			(this->*entry.handler)(message, replyCommand, tan);
			return;
		}
	}
	// the schema admits no other subcommand; every request still gets an answer
	sendErrorReply(QStringLiteral("Command not implemented"), replyCommand, tan);
}

// Turns the convention of the token methods, where an empty text means success, into a reply. A
// method that fails without giving a text would be reported as a success.
void OrvexAPI::sendErrorTextReply(const QString& error, const QString& replyCommand, int tan)
{
	if (error.isEmpty())
		sendSuccessReply(replyCommand, tan);
	else
		sendErrorReply(error, replyCommand, tan);
}

// The answer is the inverse of the client's present state: once it is authorized, "required" turns
// false.
void OrvexAPI::handleTokenRequiredCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("required"), !isAuthorized() } }), replyCommand, tan);
}

void OrvexAPI::handleAdminRequiredCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("adminRequired"), !isAdminAuthorized() } }),
		replyCommand, tan);
}

void OrvexAPI::handleNewPasswordRequiredCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("newPasswordRequired"), isDefaultPasswordSet() } }),
		replyCommand, tan);
}

void OrvexAPI::handleLogoutCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	logout();
	sendSuccessReply(replyCommand, tan);
}

void OrvexAPI::handleNewPasswordCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	// Tested before either password is read, so a client without admin rights learns nothing about
	// whether the old password was right.
	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}
	QString error;
	if (!updateUserPassword(trimmedText(message, "password"), trimmedText(message, "newPassword"), &error))
	{
		// a wrong password says no more; a write that failed says why
		sendErrorReply(QStringLiteral("Failed to update user password") + (error.isEmpty() ? QString() : QStringLiteral(": ") + error),
			replyCommand, tan);
		return;
	}

	// The new password came with a new user token and the old one is void:
	// this client gets the new one to sign in with later.
	QString userToken;
	// The password is already changed at this point. If the token can't be read, the reply is
	// still a success, only without a token, because an error would suggest that the old password
	// still holds.
	if (getUserToken(userToken) && !userToken.isEmpty())
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("token"), userToken } }), replyCommand, tan);
	else
		sendSuccessReply(replyCommand, tan);
}

void OrvexAPI::handleCreateTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	AccessManager::AuthDefinition def;
	// createToken fills def and returns an error text; def is only read once that text is empty.
	// The reply carries the new token, which getTokenList does not show later.
	const QString error = createToken(trimmedText(message, "comment"), def);
	if (!error.isEmpty())
	{
		sendErrorReply(error, replyCommand, tan);
		return;
	}
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("comment"), def.comment },
							 { QStringLiteral("id"), def.id }, { QStringLiteral("token"), def.token } }),
		replyCommand, tan);
}

void OrvexAPI::handleRenameTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	sendErrorTextReply(renameToken(trimmedText(message, "id"), trimmedText(message, "comment")), replyCommand, tan);
}

void OrvexAPI::handleDeleteTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	sendErrorTextReply(deleteToken(trimmedText(message, "id")), replyCommand, tan);
}

void OrvexAPI::handleRequestTokenCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	const QString comment = trimmedText(message, "comment");
	const QString id = trimmedText(message, "id");
	// Without "accept" the message counts as a request, so only an explicit false withdraws one. A
	// value that is not a boolean, such as the string "false", also takes the default and makes a
	// request.
	if (message.value(QLatin1String("accept")).toBool(true))
	{
		// answered later, as "authorize-requestToken"
		setNewTokenRequest(comment, id, tan);
	}
	else
	{
		// a withdrawal has no later answer: confirm it now
		cancelNewTokenRequest(comment, id);
		sendSuccessReply(replyCommand, tan);
	}
}

void OrvexAPI::handleGetPendingTokenRequestsCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	// A false return is answered as missing authorization, while having no pending requests is a
	// success with an empty array.
	QList<AccessManager::AuthDefinition> requests;
	if (getPendingTokenRequests(requests))
		sendSuccessDataReply(QJsonDocument(definitionList(requests, pendingRequestEntry)), replyCommand, tan);
	else
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
}

void OrvexAPI::handleAnswerRequestCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	// The default is the opposite of the one in requestToken: an answer with "accept" missing or
	// not a boolean denies the request, so a token is granted only on an explicit true.
	const bool accept = message.value(QLatin1String("accept")).toBool(false);
	// the requesting client receives the answer; the administrator gets a
	// confirmation once the token is stored, or the reason it was not
	sendErrorTextReply(handlePendingTokenRequest(trimmedText(message, "id"), accept), replyCommand, tan);
}

void OrvexAPI::handleGetTokenListCommand(const QJsonObject&, const QString& replyCommand, int tan)
{
	QList<AccessManager::AuthDefinition> tokens;
	if (getTokenList(tokens))
		sendSuccessDataReply(QJsonDocument(definitionList(tokens, tokenEntry)), replyCommand, tan);
	else
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
}

// The length of the token decides the path: 37 characters or more are tested as the user token,
// exactly 36 as an API token, 1 to 35 are refused, and 0 leads to the password. A token that was
// sent is final: when it fails, a password in the same message is not tried.
void OrvexAPI::handleLoginCommand(const QJsonObject& message, const QString& replyCommand, int tan)
{
	const QString token = trimmedText(message, "token");

	if (token.length() > API_TOKEN_LENGTH)
	{
		if (isUserTokenAuthorized(token))
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	if (token.length() == API_TOKEN_LENGTH)
	{
		if (isTokenAuthorized(token))
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	if (!token.isEmpty())
	{
		// too short to be any token: refused without being tested
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	const QString password = trimmedText(message, "password");
	// Comes before isUserAuthorized, so a password that is too short is never handed to it.
	if (password.length() < MIN_PASSWORD_LENGTH)
	{
		sendErrorReply(QStringLiteral("Password too short"), replyCommand, tan);
		return;
	}

	QString userToken;
	// The order matters: the user token is fetched only after the password was accepted. A failed
	// fetch ends in the error branches too, so a success here always carries the result of
	// getUserToken.
	if (isUserAuthorized(password) && getUserToken(userToken))
	{
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("token"), userToken } }), replyCommand, tan);
	}
	else if (isUserBlocked())
	{
		sendErrorReply(QStringLiteral("Too many login attempts detected. Please restart Orvexium."), replyCommand, tan);
	}
	else
	{
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
	}
}

// Delivers the outcome of a request made through requestToken. The reply name is spelled out
// because the one built by the dispatcher is not passed along; it has to stay equal to
// "authorize-" plus the subcommand, and tan ties the answer to its request. A timeout and a denial
// share one error text, so the client can't tell them apart.
void OrvexAPI::handleTokenResponse(bool success, const QString& token, const QString& comment, const QString& id,
	int tan)
{
	const QString command = QStringLiteral("authorize-requestToken");
	if (success)
	{
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("token"), token },
								 { QStringLiteral("comment"), comment }, { QStringLiteral("id"), id } }),
			command, tan);
	}
	else
	{
		sendErrorReply(QStringLiteral("Token request timeout or denied"), command, tan);
	}
}

// Tells this client of a request that awaits an answer; the id is what answerRequest expects back.
// No command of this client led to it, so tan is the fixed value 1 and the name
// "authorize-tokenRequest" differs from the "authorize-requestToken" reply.
void OrvexAPI::newPendingTokenRequest(const QString& id, const QString& comment)
{
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("comment"), comment }, { QStringLiteral("id"), id },
							 { QStringLiteral("timeout"), TOKEN_REQUEST_TIMEOUT_MS } }),
		QStringLiteral("authorize-tokenRequest"), 1);
}
