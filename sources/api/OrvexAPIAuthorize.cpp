// The "authorize" command of the JSON API and its two notifications.

#include <api/OrvexAPI.h>

#include <QJsonArray>

namespace {

const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

// API tokens are exactly this long; longer ones are the built-in user's token.
constexpr qsizetype API_TOKEN_LENGTH = 36;
constexpr qsizetype MIN_PASSWORD_LENGTH = 8;
constexpr int TOKEN_REQUEST_TIMEOUT_MS = 180000;

QString trimmedText(const QJsonObject& message, const char* key)
{
	return message.value(QLatin1String(key)).toString().trimmed();
}

} // namespace

void OrvexAPI::handleAuthorizeCommand(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = trimmedText(message, "subcommand");
	const QString id = trimmedText(message, "id");
	const QString password = trimmedText(message, "password");
	const QString newPassword = trimmedText(message, "newPassword");
	const QString comment = trimmedText(message, "comment");
	const QString replyCommand = command + QLatin1Char('-') + subcommand;

	if (subcommand == QLatin1String("tokenRequired"))
	{
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("required"), !isAuthorized() } }), replyCommand,
			tan);
	}
	else if (subcommand == QLatin1String("adminRequired"))
	{
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("adminRequired"), !isAdminAuthorized() } }),
			replyCommand, tan);
	}
	else if (subcommand == QLatin1String("newPasswordRequired"))
	{
		sendSuccessDataReply(
			QJsonDocument(QJsonObject{ { QStringLiteral("newPasswordRequired"), isDefaultPasswordSet() } }),
			replyCommand, tan);
	}
	else if (subcommand == QLatin1String("logout"))
	{
		logout();
		sendSuccessReply(replyCommand, tan);
	}
	else if (subcommand == QLatin1String("newPassword"))
	{
		if (!isAdminAuthorized())
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		else if (updateUserPassword(password, newPassword))
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(QStringLiteral("Failed to update user password"), replyCommand, tan);
	}
	else if (subcommand == QLatin1String("createToken"))
	{
		AccessManager::AuthDefinition def;
		const QString error = createToken(comment, def);
		if (error.isEmpty())
		{
			sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("comment"), def.comment },
									 { QStringLiteral("id"), def.id }, { QStringLiteral("token"), def.token } }),
				replyCommand, tan);
		}
		else
		{
			sendErrorReply(error, replyCommand, tan);
		}
	}
	else if (subcommand == QLatin1String("renameToken"))
	{
		const QString error = renameToken(id, comment);
		if (error.isEmpty())
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(error, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("deleteToken"))
	{
		const QString error = deleteToken(id);
		if (error.isEmpty())
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(error, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("requestToken"))
	{
		const QString requestComment = trimmedText(message, "comment");
		const bool accept = message.value(QLatin1String("accept")).toBool(true);
		if (accept)
		{
			// answered later, as "authorize-requestToken"
			setNewTokenRequest(requestComment, id, tan);
		}
		else
		{
			// a withdrawal has no later answer: confirm it now
			cancelNewTokenRequest(requestComment, id);
			sendSuccessReply(replyCommand, tan);
		}
	}
	else if (subcommand == QLatin1String("getPendingTokenRequests"))
	{
		QList<AccessManager::AuthDefinition> requests;
		if (getPendingTokenRequests(requests))
		{
			QJsonArray array;
			for (const AccessManager::AuthDefinition& request : requests)
			{
				array.append(QJsonObject{ { QStringLiteral("comment"), request.comment },
					{ QStringLiteral("id"), request.id },
					{ QStringLiteral("timeout"), static_cast<qint64>(request.timeout) } });
			}
			sendSuccessDataReply(QJsonDocument(array), replyCommand, tan);
		}
		else
		{
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		}
	}
	else if (subcommand == QLatin1String("answerRequest"))
	{
		const bool accept = message.value(QLatin1String("accept")).toBool(false);
		// the requesting client receives the answer; the administrator gets a confirmation
		if (handlePendingTokenRequest(id, accept))
			sendSuccessReply(replyCommand, tan);
		else
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
	}
	else if (subcommand == QLatin1String("getTokenList"))
	{
		QList<AccessManager::AuthDefinition> tokens;
		if (getTokenList(tokens))
		{
			QJsonArray array;
			for (const AccessManager::AuthDefinition& token : tokens)
			{
				array.append(QJsonObject{ { QStringLiteral("comment"), token.comment },
					{ QStringLiteral("id"), token.id }, { QStringLiteral("last_use"), token.lastUse } });
			}
			sendSuccessDataReply(QJsonDocument(array), replyCommand, tan);
		}
		else
		{
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		}
	}
	else if (subcommand == QLatin1String("login"))
	{
		handleLoginCommand(message, replyCommand, tan);
	}
	else
	{
		// the schema admits no other subcommand; every request still gets an answer
		sendErrorReply(QStringLiteral("Command not implemented"), replyCommand, tan);
	}
}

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
	if (password.length() < MIN_PASSWORD_LENGTH)
	{
		sendErrorReply(QStringLiteral("Password too short"), replyCommand, tan);
		return;
	}

	QString userToken;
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

void OrvexAPI::newPendingTokenRequest(const QString& id, const QString& comment)
{
	sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("comment"), comment }, { QStringLiteral("id"), id },
							 { QStringLiteral("timeout"), TOKEN_REQUEST_TIMEOUT_MS } }),
		QStringLiteral("authorize-tokenRequest"), 1);
}
