#pragma once

// Yeelight driver ("yeelight"): LED i of every frame is the colour of bulb i.
// Each bulb (YeelightLight) has a TCP command connection with JSON-line
// commands and replies; for fast updates the driver puts every bulb into
// music mode, in which the bulb connects back to the driver's server and takes
// colour commands on that connection without replies and without the bulb's
// command quota. All waiting for the bulbs blocks the calling thread.

#include <led-drivers/LedDevice.h>
#include <led-drivers/net/LocalInterfaces.h>
#include <utils/ColorRgb.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Logger;
class QTcpServer;
class QTcpSocket;

// One reply line of a bulb.
struct YeelightReply
{
	QJsonArray result;
	// 0 success, 1 error, 2 a notification the bulb sent on its own
	int state = 1;
	int errorCode = 0;
	QString errorReason;
};

// One bulb: its command connection, its music-mode stream and its commands.
// Used only in the thread of the driver that made it.
class YeelightLight
{
public:
	// The longest reply line taken from a bulb; a longer one counts as unreadable.
	static constexpr qint64 MAX_REPLY_LINE = 64 * 1024;

	YeelightLight(Logger* log, const QString& hostname, quint16 port);
	virtual ~YeelightLight();
	YeelightLight(YeelightLight&& other) noexcept;
	YeelightLight& operator=(YeelightLight&&) = delete;
	YeelightLight(const YeelightLight&) = delete;
	YeelightLight& operator=(const YeelightLight&) = delete;

	bool open();
	bool close();

	// 0 success, -1 error, -2 the bulb answered with error code -1. In a
	// batch: 0 once the command is queued, its reply read by endBatch.
	int writeCommand(const QJsonDocument& command, QJsonArray& result);
	// Until endBatch, commands on the command connection are queued: the
	// driver sends them with sendQueued, the commands of all its bulbs in
	// rounds, so that bulbs switched off together are done in the time of
	// one; their replies are awaited together by endBatch.
	void beginBatch();
	// Sends the next queued command; whether more are queued.
	bool sendQueued();
	int queuedCommands() const { return static_cast<int>(_batchQueue.size()); }
	// Reads the replies of the batch's commands until `deadline` (an error
	// reply puts the bulb in error, as writeCommand does) and ends the batch.
	void endBatch(const QDeadlineTimer& deadline);
	// When the last command went out or was answered (UptimeClock).
	int64_t lastCommandTime() const;
	int quotaWaitTime() const { return _waitTimeQuota; }
	bool streamCommand(const QJsonDocument& command);
	YeelightReply handleResponse(const QByteArray& response);
	QJsonDocument buildCommand(const QString& method, const QJsonArray& params);

	QJsonObject getProperties();
	void mapProperties(const QJsonObject& properties);

	bool setPower(bool on, int effect, int duration, int mode);
	bool setMusicMode(bool on, const QHostAddress& address = QHostAddress(), int port = -1);
	bool setColorRGB(const ColorRgb& color);
	bool setColorHSV(const ColorRgb& color);
	// The colour and brightness the bulb had ("set_scene" "color").
	bool restoreState(int rgb, int bright);

	// Asks the stream connection; the caller stores the answer with setInMusicMode.
	bool isInMusicMode();
	void setInMusicMode(bool inMusicMode) { _isInMusicMode = inMusicMode; }
	bool inMusicModeFlag() const { return _isInMusicMode; }
	// The bulb's connection back to the driver; one it replaces is deleted.
	void setStreamSocket(QTcpSocket* socket);

	void setInError(const QString& message);
	bool isInError() const { return _isInError; }
	// The command connection is up.
	bool isConnected() const;

	// The command connection's two ends (null before it connects).
	QHostAddress localAddress() const;
	QHostAddress peerAddress() const;

	void setTransitionEffect(int effect);
	void setTransitionDuration(int duration) { _transitionDuration = duration; }
	void setExtraTimeDarkness(int time) { _extraTimeDarkness = time; }
	void setBrightnessMin(int percent) { _brightnessMin = percent; }
	void setBrightnessSwitchOffMinimum(bool off) { _isBrightnessSwitchOffMinimum = off; }
	void setBrightnessMax(int percent) { _brightnessMax = percent; }
	void setBrightnessFactor(double factor) { _brightnessFactor = factor; }
	void setQuotaWaitTime(int ms) { _waitTimeQuota = ms; }
	void setDebugLevel(int level) { _debugLevel = level; }

	QString getName() const { return _name; }
	QString getPower() const { return _power; }
	// The colour and brightness read by the last mapProperties.
	int savedRgb() const { return _colorRgbValue; }
	int savedBright() const { return _bright; }
	bool isOn() const { return _isOn; }

	// A line "level|name| function: message" at DEBUG when the debug level is at least `level`.
	void log(int level, const char* function, const char* format, ...) const
#if defined(__GNUC__)
		__attribute__((format(printf, 4, 5)))
#endif
		;

private:
	// The brightness (percent) and duration a colour of brightness `percent` is sent with.
	void applyBrightnessRule(int percent, const char* function, int& brightness, int& duration) const;
	bool sendScene(const QJsonArray& params);
	// Writes one command line on the command connection: its size once
	// written, 0 when it did not go out in time, -1 on a write error (the
	// bulb is in error either way but the first).
	qint64 send(const QByteArray& data);
	// Reads one reply line: its result handed out, and 0 (success or a
	// notification, `notice` telling which), -1 (an error: the bulb is in
	// error) or -2 (the bulb answered with error code -1).
	int takeReplyLine(QJsonArray& result, bool& notice);

	Logger* _log;
	int _debugLevel = 0;
	bool _isInError = false;
	QString _host;
	quint16 _port;
	std::unique_ptr<QTcpSocket> _tcpSocket;
	QTcpSocket* _tcpStreamSocket = nullptr;
	int _correlationID = 0;
	bool _inBatch = false;
	// Commands of the batch not sent yet.
	QList<QByteArray> _batchQueue;
	// Replies still due to commands of the batch.
	int _batchReplies = 0;
	int64_t _lastWriteTime;
	int64_t _lastSendTime = 0;
	ColorRgb _color{ 0, 0, 0 };
	int _lastRGBValue = 0;
	int _transitionEffect = 0;
	int _transitionDuration = 50;
	int _extraTimeDarkness = 200;
	int _brightnessMin = 0;
	bool _isBrightnessSwitchOffMinimum = false;
	int _brightnessMax = 100;
	double _brightnessFactor = 1.0;
	QString _transitionEffectParam = QStringLiteral("smooth");
	int _waitTimeQuota = 1000;
	QJsonObject _originalStateProperties;
	QString _name;
	QString _model;
	QString _power;
	QString _fw_ver;
	int _colorRgbValue = 0;
	int _bright = 0;
	int _ct = 0;
	bool _isOn = false;
	bool _isInMusicMode = false;
};

class DriverNetYeelight : public LedDevice
{
	Q_OBJECT

public:
	using InterfaceSource = std::function<QList<LocalInterfaces::Interface>()>;

	static constexpr int DEFAULT_PORT = 55443;

	explicit DriverNetYeelight(const QJsonObject& deviceConfig);
	~DriverNetYeelight() override;

	static LedDevice* construct(const QJsonObject& deviceConfig);

	QJsonObject discover(const QJsonObject& params) override;
	QJsonObject getProperties(const QJsonObject& params) override;
	void identify(const QJsonObject& params) override;

	// Where the music-mode address is chosen from; the system's interfaces unless replaced (tests).
	void setInterfaceSource(InterfaceSource source) { _interfaceSource = std::move(source); }

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;
	int write(const std::vector<ColorRgb>& ledValues) override;
	bool powerOn() override;
	bool powerOff() override;
	bool storeState() override;
	bool restoreState() override;

	struct YeelightAddress
	{
		QString host;
		int port = DEFAULT_PORT;
	};

	bool updateLights(const QList<YeelightAddress>& addresses);
	// Runs `commands` on the bulbs `lights`: their commands go out in rounds,
	// one of each bulb a round, the rounds spaced by the bulbs' quota (at the
	// program's end by as much of it as the end's time allows), and their
	// replies are awaited together.
	void switchOffTogether(const std::vector<int>& lights, const std::function<void(int, YeelightLight&)>& commands);
	bool startMusicModeServer();
	void stopMusicModeServer();
	// The bulb's connection back to the music-mode server, waiting at most
	// 1000 ms; a connection from any other address is closed. Null with the
	// server's error when none came.
	QTcpSocket* acceptStreamFrom(const QHostAddress& bulb, int& errorNumber, QString& errorText);

	QList<YeelightAddress> _lightsAddressList;
	std::vector<YeelightLight> _lights;
	int _lightsCount = 0;
	int _outputColorModel = 0;
	int _transitionEffect = 0;
	int _transitionDuration = 50;
	int _extraTimeDarkness = 0;
	int _brightnessMin = 0;
	bool _isBrightnessSwitchOffMinimum = false;
	int _brightnessMax = 100;
	double _brightnessFactor = 1.0;
	int _waitTimeQuota = 1000;
	int _debuglevel = 0;
	QHostAddress _musicModeServerAddress;
	int _musicModeServerPort = -1;
	QTcpServer* _tcpMusicModeServer = nullptr;
	InterfaceSource _interfaceSource;
};
