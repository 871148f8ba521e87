#pragma once

#include <QJsonObject>
#include <QString>

#include <string>

// Small readings of the driver's JSON shared by the connector's parts.
namespace DriverText {

inline QString textOf(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

inline std::string stdText(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().toStdString();
}

// True for an encryption or decryption message, whose texts never reach a log.
bool isSecretType(const QJsonObject &object);

// What the logs may show of an encryption or decryption message, or of an error answer to one:
// its kind, sizes and error code, never the texts themselves.
QString secretSummary(const QJsonObject &object);

} // namespace DriverText
