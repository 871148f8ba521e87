// The conversion of the driver's register descriptions into EcrInfo.
#include "meroconnector.h"

#include "drivertext.h"
#include "logcategories.h"
#include "logclock.h"
#include "logger.h"

#include <QDate>
#include <QDateTime>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cmath>

using DriverText::stdText;
using DriverText::textOf;

namespace {

const char kDateTimePattern[] = "yyyy-MM-dd HH:mm:ss";

// Reads "dd.MM.yyyy" strictly. QDate::fromString goes through Qt's local-time machinery, which
// consults the time-zone database on every call; this is on the path of every register list.
QDate dateFromDayMonthYear(const QString &text)
{
    // The length is tested first, because QString::at must stay within the text; the fixed digit
    // positions below rely on it too.
    if (text.size() != 10 || text.at(2) != QLatin1Char('.') || text.at(5) != QLatin1Char('.'))
        return QDate();
    int digits[8];
    int n = 0;
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        // Only ASCII digits pass. QChar::isDigit would also let in digits of other scripts, for
        // which subtracting u'0' gives no usable value.
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return QDate();
        digits[n++] = c - u'0';
    }
    // "05.03.2026" leaves the digits 0 5 0 3 2 0 2 6, hence day 5, month 3, year 2026.
    const int day = digits[0] * 10 + digits[1];
    const int month = digits[2] * 10 + digits[3];
    const int year = digits[4] * 1000 + digits[5] * 100 + digits[6] * 10 + digits[7];
    return QDate(year, month, day); // invalid for impossible dates and the year 0
}

// A JSON number, text or boolean as a 64-bit integer; anything else, or a number out of range,
// gives 0.
qint64 toInt64(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString()) {
        bool ok = false;
        // The whole trimmed text must be a number: " 12 " gives 12, "12a" gives 0.
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        return ok ? number : 0;
    }
    if (value.isDouble()) {
        const QVariant variant = value.toVariant();
        // An integer that Qt kept as such is taken directly, since a double would lose digits
        // above 2^53: 9007199254740993 would become 9007199254740992.
        if (variant.userType() == QMetaType::LongLong)
            return variant.toLongLong();
        const double number = std::round(value.toDouble());
        // As a double this literal rounds up to 2^63, one more than a qint64 holds, so the
        // comparison has to be strict: casting 2^63 itself would be undefined.
        constexpr double limit = 9223372036854775807.0;
        if (std::isfinite(number) && number > -limit && number < limit)
            return static_cast<qint64>(number);
    }
    return 0;
}

} // namespace

// A bad element costs only itself: it is logged and left out, and the rest keep their order. The
// result can therefore be shorter than the array, and its indexes need not match.
QVector<EcrInfo> MeroDriverConnector::parseEcrInfoListFromJson(const QJsonArray &array)
{
    QVector<EcrInfo> list;
    list.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject()) {
            LOG_ERROR(Log::kConnector) << "Invalid element in array (not an object)";
            continue;
        }
        EcrInfo info = parseEcrInfoFromJson(element.toObject());
        // The serial is read as JSON text, so a plant_number that is missing or sent as a number
        // also ends up empty here.
        if (info.ecr_serial().empty()) {
            LOG_WARNING(Log::kConnector) << "Skipping device: empty plant_number";
            continue;
        }
        list.append(std::move(info));
    }
    return list;
}

// Fields that are missing or of the wrong type fall back to defaults, so even an empty object
// gives an EcrInfo; the list parser is what rejects one without a serial.
EcrInfo MeroDriverConnector::parseEcrInfoFromJson(const QJsonObject &object)
{
    LOG_DEBUG(Log::kConnector) << object;
    EcrInfo info;

    info.set_ecr_serial(stdText(object, QStringLiteral("plant_number")));
    info.set_ecr_reg_number(stdText(object, QStringLiteral("reg_number")));
    info.set_ecr_inn(stdText(object, QStringLiteral("inn")));
    info.set_fn_serial(stdText(object, QStringLiteral("fs_number")));

    const QJsonObject fsParams = object.value(QStringLiteral("fs_software_params")).toObject();
    info.set_fn_version(
        QString::number(fsParams.value(QStringLiteral("fs_ver")).toInt(1)).toStdString());

    const QDate validity =
        dateFromDayMonthYear(textOf(object, QStringLiteral("date_of_fs_finished")));
    // A date that cannot be read leaves the field unset. "31.12.2026" becomes "2026-12-31
    // 00:00:00"; UTC keeps the midnight free of local clock changes.
    if (validity.isValid())
        info.set_fn_validity_date(QDateTime(validity, QTime(0, 0), Qt::UTC)
                                      .toString(QLatin1String(kDateTimePattern))
                                      .toStdString());

    const QJsonValue lastDoc = object.value(QStringLiteral("fs_last_doc_num"));
    // The two defaults differ on purpose of the count below: a last number of 41 gives number 41
    // and count 42, while a missing one gives 0 and, from -1, also 0.
    info.set_fn_fiscal_document_number(static_cast<quint32>(lastDoc.toInt(0)));
    // The count is one more than the last number; widened so that the largest number cannot
    // overflow.
    info.set_fn_fiscal_document_count(static_cast<quint32>(qint64(lastDoc.toInt(-1)) + 1));
    info.set_fn_free_memory(
        static_cast<quint32>(object.value(QStringLiteral("free_memory")).toInt(0)));

    // "unknown" stands in only when the value is not text; an empty name stays empty.
    info.set_model_name(object.value(QStringLiteral("model_name"))
                            .toString(QStringLiteral("unknown"))
                            .toStdString());
    info.set_ecr_fw_version(stdText(object, QStringLiteral("printer_firmware_version")));
    info.set_dkkt_version(stdText(object, QStringLiteral("dkkt_version")));
    info.set_developer(stdText(object, QStringLiteral("developer")));
    info.set_manufacturer(stdText(object, QStringLiteral("manufacturer")));
    // The computer's local time, read through the log clock, which avoids a time-zone database
    // lookup per call.
    info.set_ecr_date_time(LogClock::now().toString(QLatin1String(kDateTimePattern)).toStdString());

    const QJsonObject printerState = object.value(QStringLiteral("printer_state")).toObject();
    const QJsonObject currentState = printerState.value(QStringLiteral("current_state")).toObject();
    // Tested before shift_opened, so a shift flagged as both open and over 24 hours counts as
    // EXPIRED. With neither flag, or no state at all, it is CLOSED.
    if (currentState.value(QStringLiteral("shift_more24h")).toBool())
        info.set_shift_state(dkkt_tspiot::EXPIRED);
    else if (currentState.value(QStringLiteral("shift_opened")).toBool())
        info.set_shift_state(dkkt_tspiot::OPENED);
    else
        info.set_shift_state(dkkt_tspiot::CLOSED);

    const QJsonObject errorState = printerState.value(QStringLiteral("error_state")).toObject();
    const qint64 errorValue = toInt64(errorState.value(QStringLiteral("value")));
    // The error submessage is created only for a nonzero value, because mutable_error alone would
    // already mark it as present.
    if (errorValue != 0) {
        QStringList conditions;
        for (auto it = errorState.constBegin(); it != errorState.constEnd(); ++it) {
            // Collects the names of the flags that are true, leaving out the code itself; a flag
            // sent as the number 1 is not counted.
            if (it.key() != QLatin1String("value") && it.value().isBool() && it.value().toBool())
                conditions.append(it.key());
        }
        std::sort(conditions.begin(), conditions.end());
        dkkt_tspiot::Error *error = info.mutable_error();
        // Keeps the low 32 bits, so a negative value wraps: -1 is reported as 4294967295.
        error->set_code(static_cast<quint32>(static_cast<quint64>(errorValue) & 0xffffffffu));
        error->set_message(conditions.join(QLatin1Char(' ')).toStdString());
        error->set_module(QStringLiteral("ККТ/ФН").toStdString());
    }

    LOG_DEBUG(Log::kConnector) << " end parse.";
    return info;
}
