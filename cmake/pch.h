// Precompiled header for the Qt-heavy targets.
#pragma once
#ifdef __cplusplus
#include <QObject>
#include <QString>
#include <QStringList>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QJsonValue>
#include <QThread>
#include <QTimer>
#include <QMutex>
#include <QVariant>
#include <memory>
#include <vector>
#include <string>
#include <atomic>
#include <mutex>
#endif
