#pragma once

// The base of the per-client JSON API object. It fetches the process-wide
// objects the commands work on, keeps the client's authorization state and
// its current LED instance, and offers the operations through which the
// command handlers change or query the system.
//
// The API object lives in its transport's thread; the instance manager and
// the access manager live in the main thread and every instance in a thread
// of its own. Queries to another thread are blocking queued calls by slot
// name (direct calls in the same thread); orders are queued calls that return
// as soon as they are sent.

#include <api/AccessManager.h>
#include <api/PendingAnswers.h>
#include <api/ReplyOrder.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class DiscoveryWrapper;
class GrabberHelper;
class Logger;
class OrvexiumInstance;
class OrvexiumManager;
class PerformanceCounters;
class SoundCapture;

class BaseAPI : public QObject
{
	Q_OBJECT

public:
	// An "image" request as the command handler reads it.
	struct ImageCmdData
	{
		int priority = 0;
		QString origin;
		int64_t duration = -1;
		int width = 0;
		int height = 0;
		int scale = -1;
		QString format;
		QString imgName;
		QString data;
	};

	// An "effect" request as the command handler reads it.
	struct EffectCmdData
	{
		int priority = 0;
		int duration = 0;
		QString pythonScript;
		QString origin;
		QString effectName;
		QByteArray data;
		QJsonObject args;
	};

	// The largest raw "rgb" image accepted, in bytes (exclusive).
	static constexpr qint64 MAX_RGB_IMAGE_BYTES = 6291456;

	BaseAPI(Logger* log, bool localConnection, QObject* parent);
	~BaseAPI() override;

	// Sets the authorization flags from the network settings; asks the
	// transport to drop a remote client while the default password is set.
	void init();

	// For a transport that must have every reply before handleMessage
	// returns (MQTT sends the replies of one message together): requests
	// that other threads answer are then waited for in the handler. Others
	// get such replies later, from a queued call, and their thread never waits.
	void setWaitForAnswers(bool wait) { _answers.setWaiting(wait); }

	// --- authorization and tokens
	bool isAuthorized() const { return _authorized; }
	bool isAdminAuthorized() const { return _adminAuthorized; }
	bool isUserAuthorized(const QString& password);
	bool isUserTokenAuthorized(const QString& userToken);
	bool isTokenAuthorized(const QString& token);
	bool isUserBlocked();
	bool isDefaultPasswordSet();
	void logout();
	// When the client signed in with the password or the user token and the
	// user token has been renewed since (a new password): withdraws what the
	// sign-in gave (the admin right, the token-request relay, the streams and
	// subscriptions only that right allows). What the connection had without
	// it (the local rule of init, an API token) stays, with the subscriptions
	// it allows.
	void endRevokedSignIn();
	// `error` (when given) receives the database's reason when the new
	// password could not be stored.
	bool updateUserPassword(const QString& password, const QString& newPassword, QString* error = nullptr);
	bool getUserToken(QString& userToken);
	// The token commands wait until the change is stored: empty when it is,
	// else why not (no right, a missing member, the database's reason).
	QString createToken(const QString& comment, AccessManager::AuthDefinition& def);
	QString renameToken(const QString& id, const QString& comment);
	QString deleteToken(const QString& id);
	void setNewTokenRequest(const QString& comment, const QString& id, int tan);
	void cancelNewTokenRequest(const QString& comment, const QString& id);
	QString handlePendingTokenRequest(const QString& id, bool accept);
	bool getPendingTokenRequests(QList<AccessManager::AuthDefinition>& requests);
	bool getTokenList(QList<AccessManager::AuthDefinition>& tokens);

	// --- instances
	quint8 getCurrentInstanceIndex() const { return _currentInstanceIndex; }
	bool setOrvexiumInstance(quint8 index);
	QList<QVariantMap> getInstanceData();
	QJsonObject getAverageColor(quint8 index);
	QString createInstance(const QString& name);
	bool deleteInstance(quint8 index, QString& replyMsg);
	QString saveName(quint8 index, const QString& name);
	// False when the manager refuses the start; `error` (when given) then
	// receives the database's reason where the start could not be stored.
	bool startInstance(quint8 index, int tan = 0, QString* error = nullptr);
	// Empty once the stop is stored (or there was nothing to stop), else the
	// database's reason.
	QString stopInstance(quint8 index);

	// --- inputs, processing and components of the current instance
	bool clearPriority(int priority, QString& replyMsg);
	void setColor(int priority, const std::vector<uint8_t>& ledColors, int timeout_ms, const QString& origin);
	bool setImage(ImageCmdData& data, orvexium::Components component, QString& replyMsg);
	bool setEffect(const EffectCmdData& data);
	bool setComponentState(const QString& component, bool activated, QString& replyMsg);
	void setVideoModeHdr(int hdr);
	void setLedMappingType(int type);
	void setSourceAutoSelect(bool state);
	void setVisiblePriority(int priority);
	bool isOrvexiumEnabled();
	// Stores the sections of `data` (corrected where the schema demands) over
	// the current instance's settings; sections not named stay as they are.
	bool saveSettings(const QJsonObject& data, QString* error = nullptr);
	// Hands a user LUT file name to the flatbuffers server through the
	// manager's settings signal; nothing is stored.
	void setFlatbufferUserLutFile(const QString& userLut);

	// Unpacks the Zstandard-compressed LUT in the file `compressedPath` into a
	// file beside `targetPath` and puts it in place of `targetPath` only when
	// it holds the three tables exactly. The compressed file is read through a
	// mapping, not copied into memory. `beforeReplace` (when given) runs once
	// the unpacked file is found whole, before it replaces the old LUT: an
	// error it returns is returned, and the old LUT stays. Returns an empty
	// text on success, else the error; on failure nothing unpacked is left
	// and the old LUT stays.
	static QString installLut(const QString& compressedPath, const QString& targetPath,
		const std::function<QString()>& beforeReplace = {});

	// --- server information
	// Writes the "system" keys of "sysinfo": the computer, its system and the
	// Qt and TLS libraries. What cannot change is gathered on the first call.
	void getSystemInfo(QJsonObject& system);

	// The performance counters belong to the application shell, above this
	// library: the shell installs the function that gives their Qt object,
	// whose slots and signal the API reaches by name.
	using PerformanceCountersResolver = QObject* (*)(PerformanceCounters* counters);
	static void setPerformanceCountersResolver(PerformanceCountersResolver resolver);

signals:
	void SignalPendingTokenClientNotification(const QString& id, const QString& comment);
	void SignalPerformClientDisconnection();
	void SignalTokenClientNotification(bool success, const QString& token, const QString& comment, const QString& id,
		int tan);
	void SignalInstanceStartedClientNotification(int tan);

protected:
	virtual void stopDataStreams() = 0;
	// Ends the streams and subscriptions that need the admin right.
	virtual void stopAdminDataStreams() = 0;
	virtual void removeSubscriptions() = 0;
	virtual void refreshSubscriptions() = 0;

	// Direct in the target's own thread, else blocking queued.
	static Qt::ConnectionType queryConnection(const QObject* target);

	// The running instance of that index as the manager hands it out.
	std::shared_ptr<OrvexiumInstance> fetchInstance(quint8 index);

	// The performance counters' Qt object; null without counters or resolver.
	QObject* performanceCountersObject() const;

	bool _adminAuthorized = false;
	Logger* _log;
	std::shared_ptr<OrvexiumManager> _instanceManager;
	std::shared_ptr<AccessManager> _accessManager;
	std::shared_ptr<OrvexiumInstance> _orvexium;
	std::shared_ptr<SoundCapture> _soundCapture;
	std::shared_ptr<GrabberHelper> _videoGrabber;
	std::shared_ptr<GrabberHelper> _systemGrabber;
	std::shared_ptr<PerformanceCounters> _performanceCounters;
	std::shared_ptr<DiscoveryWrapper> _discoveryWrapper;
	// The LUT calibrator's thread while one runs for this client, with its release function.
	std::unique_ptr<QThread, std::function<void(QThread*)>> _lutCalibratorThread;
	// The "system" part of "sysinfo" that does not change while the object lives.
	struct SystemInfoCache
	{
		bool filled = false;
		QString kernelType;
		QString kernelVersion;
		QString architecture;
		QString cpuModelName;
		QString cpuModelType;
		QString cpuHardware;
		QString cpuRevision;
		QString wordSize;
		QString productType;
		QString productVersion;
		QString prettyName;
		QString hostName;
		QString domainName;
	} _sysInfo;
	bool _authorized = false;
	bool _localConnection;
	quint8 _currentInstanceIndex = 0;
	// The client's messages in the order of its requests.
	ReplyOrder _replies;
	// Requests whose work runs in other threads (the instances, their LED
	// devices, drivers contacting hardware) and whose replies come later, in
	// their places among the replies.
	PendingAnswers _answers{ this, &_replies };

private:
	// Relays the access manager's new and withdrawn token requests while logged in.
	void startTokenRequestRelay();
	void stopTokenRequestRelay();
	QMetaObject::Connection _tokenRequestRelay;
	// The flags as the connection has them without a sign-in: from the local
	// rule of init, or from an API token.
	bool _baseAuthorized = false;
	bool _baseAdminAuthorized = false;
	// The access manager's user token generation this client signed in with
	// (password or user token); 0 while it has not signed in so.
	quint64 _signInGeneration = 0;
	bool _changingPassword = false;
};

