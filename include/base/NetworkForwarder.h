#pragma once

// Passes what instance 0 receives on to other hosts, so that several
// installations follow one master: the JSON requests that change the light
// go to the JSON targets (other JSON servers), the pictures instance 0 shows
// and the colours set on it go to the flatbuffers targets through one
// FlatBuffersClient each (origin "Forwarder", priority 140). It is the
// component FORWARDER of instance 0 and forwards only while its "enable"
// setting is on and the component is switched on; every settings change and
// every switch rebuilds it from scratch.
//
// The daemon runs it in "FlatProtoThread"; startedHandler finds instance 0,
// which it holds weakly. Pictures are handed over from instance 0's thread
// through one slot: while one waits, newer ones are dropped. Each JSON target
// has a sender of its own with its own queue and connection: one that is
// slow or silent loses only its own requests. A change of the targets takes
// the old senders away with what waits in them, so nothing queued before
// the change reaches a target it removed.

#include <base/ImageHandOver.h>
#include <flatbuffers/server/FlatBuffersParser.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class FlatBuffersClient;
class ForwarderJsonSender;
class Logger;
class OrvexiumInstance;
class PeerLogGate;

class NetworkForwarder : public QObject
{
	Q_OBJECT

public:
	static constexpr int FORWARDER_PRIORITY = 140;

	NetworkForwarder();
	~NetworkForwarder() override;

signals:
	void SignalForwardImage();

public slots:
	void startedHandler();
	void signalColorIsSetHandler(ColorRgb color, int duration);
	void signalForwardImageHandler();
	// Runs in instance 0's thread.
	void handlerInstanceImageUpdated(const Image<ColorRgb>& ret);

private slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void handleCompStateChangeRequest(orvexium::Components component, bool enable);
	void forwardJsonMessage(const QJsonObject& message);

private:
	struct ImageTapGate;

	// Host and port of a target text; false (logged) when it has none.
	bool splitTarget(const QString& target, QString& host, quint16& port) const;
	void addJsonSlave(const QString& target, const QJsonObject& jsonServer);
	void addFlatbufferSlave(const QString& target, const QJsonObject& flatbufServer);
	QJsonDocument instanceSetting(OrvexiumInstance* instance, settings::type type) const;
	void announceState(OrvexiumInstance* instance, bool state) const;

	std::weak_ptr<OrvexiumInstance> _instance;
	Logger* _log;
	QStringList _jsonTargets;
	QStringList _flatbufferTargets;
	bool _enabled;
	int _priority;
	QList<FlatBuffersClient*> _clients;
	ImageHandOver _imageSlot;
	// Encodes each picture once for every client; its memory is kept.
	FlatBuffersParser::Builder _pictureBuilder{ FlatBuffersParser::BUILDER_INITIAL_SIZE };
	// one per JSON target, in the order of the targets
	QList<ForwarderJsonSender*> _jsonSenders;
	// the lines the targets cause, limited per target
	PeerLogGate* _peerLog;
	QMetaObject::Connection _imageTap;
	// Lets the picture tap in instance 0's thread reach this object only while it lives.
	std::shared_ptr<ImageTapGate> _gate;
};
