// The simulator's built-in data: registers, event samples and the stand-in cipher.
#include "driversimulator.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace {

QJsonObject printerState(bool opened, bool more24h, const QJsonObject &errorState)
{
    return QJsonObject{
        {QStringLiteral("current_state"), QJsonObject{{QStringLiteral("shift_opened"), opened},
                                                      {QStringLiteral("shift_more24h"), more24h}}},
        {QStringLiteral("error_state"), errorState},
    };
}

// Builds the fields both built-in registers have; printer_state and date_time_of_open_shift differ
// and are inserted by the caller. The next document number is derived from the last one, so 1204
// gives 1205.
QJsonObject baseRegister(const QString &serial, const QString &regNumber, const QString &fsNumber,
                         int lastDoc, int freeMemory)
{
    return QJsonObject{
        {QStringLiteral("plant_number"), serial},
        {QStringLiteral("reg_number"), regNumber},
        {QStringLiteral("inn"), QStringLiteral("7701234567")},
        {QStringLiteral("fs_number"), fsNumber},
        {QStringLiteral("fs_software_params"), QJsonObject{{QStringLiteral("fs_ver"), 2}}},
        {QStringLiteral("date_of_fs_finished"), QStringLiteral("31.12.2027")},
        {QStringLiteral("fs_last_doc_num"), lastDoc},
        {QStringLiteral("free_memory"), freeMemory},
        {QStringLiteral("model_name"), QStringLiteral("МЕРО-Ф 01")},
        {QStringLiteral("printer_firmware_version"), QStringLiteral("3.4.12")},
        {QStringLiteral("dkkt_version"), QStringLiteral("1.8.0")},
        {QStringLiteral("developer"), QStringLiteral("Меро Софт")},
        {QStringLiteral("manufacturer"), QStringLiteral("Меро Электроника")},
        {QStringLiteral("current_shift"), 57},
        {QStringLiteral("next_document_number"), lastDoc + 1},
        {QStringLiteral("firmware_id"), QStringLiteral("MF01-0312")},
    };
}

// The stand-in cipher's key and the marker that tells our cipher texts from anything else.
const QByteArray kCipherKey = QByteArrayLiteral("merodriver-sim stand-in key");
// Checked by decrypt() before anything is decoded. Changing it makes decrypt() refuse cipher texts
// produced earlier.
const QString kCipherPrefix = QStringLiteral("SIMENC:");

// XOR with a keystream that depends on the key and the position, so repeated plain bytes
// do not show as repeated cipher bytes. Applying it twice gives the input back.
QByteArray transform(const QByteArray &input)
{
    // May start uninitialized because the loop below writes each byte.
    QByteArray output(input.size(), Qt::Uninitialized);
    // The state starts from the same value on each call and never takes in the data, only the key
    // and the position. That is what makes a second pass produce the same keystream and undo the
    // first.
    quint32 state = 0x9E3779B9u;
    for (int i = 0; i < input.size(); ++i) {
        // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on every
        // platform. The key is reused from its start when the input is longer than it.
        state = state * 1664525u + 1013904223u +
                static_cast<quint8>(kCipherKey.at(i % kCipherKey.size()));
        // Takes the top byte of the state, since the low bits of a generator of this kind repeat
        // after short periods.
        output[i] =
            static_cast<char>(static_cast<quint8>(input.at(i)) ^ static_cast<quint8>(state >> 24));
    }
    return output;
}

// One byte over the plain text, so that cipher texts we did not make are refused.
char checksum(const QByteArray &bytes)
{
    // Rotates left by one bit before each XOR, so the order of the bytes counts and not just their
    // values. For "A" (0x41) the start value 0x5A rotates to 0xB4, and 0xB4 XOR 0x41 gives 0xF5.
    // Empty input gives 0x5A itself.
    quint8 sum = 0x5A;
    for (char c : bytes)
        sum = static_cast<quint8>((sum << 1 | sum >> 7) ^ static_cast<quint8>(c));
    return static_cast<char>(sum);
}

} // namespace

QJsonArray DriverSimulator::defaultRegisters()
{
    QJsonObject healthy =
        baseRegister(QStringLiteral("0000000000000001"), QStringLiteral("0000000001012345"),
                     QStringLiteral("9999078900012345"), 1204, 245760);
    healthy.insert(QStringLiteral("printer_state"),
                   printerState(true, false, QJsonObject{{QStringLiteral("value"), 0}}));
    healthy.insert(QStringLiteral("date_time_of_open_shift"), QStringLiteral("01.03.2025 08:59"));

    QJsonObject troubled =
        baseRegister(QStringLiteral("0000000000000002"), QStringLiteral("0000000002054321"),
                     QStringLiteral("9999078900054321"), 87, 12288);
    troubled.insert(QStringLiteral("printer_state"),
                    printerState(true, true,
                                 QJsonObject{{QStringLiteral("value"), 3},
                                             {QStringLiteral("cover_open"), true},
                                             {QStringLiteral("paper_out"), true},
                                             {QStringLiteral("fs_exhausted"), false}}));
    troubled.insert(QStringLiteral("date_time_of_open_shift"), QStringLiteral("27.02.2025 09:15"));

    return QJsonArray{healthy, troubled};
}

// The array is handed over only after every element has passed, so a failed load leaves the
// caller's array as it was. Both out and error may be null.
bool DriverSimulator::loadRegisters(const QString &path, QJsonArray *out, QString *error)
{
    // Stores the message and returns false, so each check can report and leave in one statement.
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Tested before isArray(): a document that failed to parse is not an array either, and the
    // message about the offset would be lost.
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                        .arg(path, parseError.errorString())
                        .arg(parseError.offset));
    if (!document.isArray())
        return fail(QStringLiteral("%1 must hold a JSON array of register objects").arg(path));
    const QJsonArray array = document.array();
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject())
            return fail(QStringLiteral("%1: element %2 is not an object").arg(path).arg(i));
        // toString() gives an empty string for a missing field and for one of another type, so a
        // numeric plant_number such as 12 is refused just like an absent one. Other fields are not
        // checked.
        if (element.toObject().value(QStringLiteral("plant_number")).toString().isEmpty())
            return fail(
                QStringLiteral("%1: element %2 has no \"plant_number\" text").arg(path).arg(i));
    }
    // An empty array gets here as well, since the loop finds nothing to refuse, and is a valid
    // result.
    if (out)
        *out = array;
    return true;
}

QJsonObject DriverSimulator::sampleEventData(MessageType type)
{
    // Local time in ISO format, without milliseconds; both dates of a notice share this one
    // reading.
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    switch (type) {
    case ErrorType:
        return QJsonObject{{QStringLiteral("errorCode"), 7},
                           {QStringLiteral("errorMessage"), QStringLiteral("Нет бумаги")}};
    case CheckCodeMarkInFn:
        // The value of "data" is a string that itself holds JSON text, not a nested object, so
        // whoever reads it has to parse a second time. The same goes for the next case.
        return QJsonObject{
            {QStringLiteral("data"),
             QStringLiteral("{\"cis\":\"0104600439931256215Qbag!\",\"check_result\":\"valid\","
                            "\"fs_status\":15,\"item_status\":1}")}};
    case CheckCodeMarkInOism:
        return QJsonObject{
            {QStringLiteral("data"),
             QStringLiteral(
                 "{\"cis\":\"0104600439931256215Qbag!\",\"oism_status\":\"in_circulation\","
                 "\"check_result\":\"valid\",\"request_id\":\"a4f1c2\"}")}};
    case CloseReceiptWithKm:
        // The two marks carry different statuses, so one event exercises an accepted and a pending
        // mark.
        return QJsonObject{
            {QStringLiteral("receipt_id"), 1205},
            {QStringLiteral("ofd_status"), QStringLiteral("sent")},
            {QStringLiteral("imc"),
             QJsonArray{
                 QJsonObject{{QStringLiteral("cis"), QStringLiteral("0104600439931256215Qbag!")},
                             {QStringLiteral("ofd_status"), QStringLiteral("accepted")}},
                 QJsonObject{{QStringLiteral("cis"), QStringLiteral("0104650117240408215tZ9kq")},
                             {QStringLiteral("ofd_status"), QStringLiteral("pending")}}}},
        };
    case CashierChange:
        return QJsonObject{{QStringLiteral("name"), QStringLiteral("Иванова А.П.")},
                           {QStringLiteral("inn"), QStringLiteral("770112345678")}};
    case IsmNoticeData:
        return QJsonObject{{QStringLiteral("notice_id"), 42},
                           {QStringLiteral("issue_date"), now},
                           {QStringLiteral("send_date"), now}};
    case SetSubscribe:
        return SubscriptionFlags().toJson();
    default:
        // Shift events and the rest carry nothing the service reads.
        return QJsonObject();
    }
}

// The result is the marker followed by the Base64 of the transformed UTF-8 bytes and their
// checksum. "A" becomes the two bytes 0x41 0xF5, which make 4 Base64 characters, 11 with the
// marker. Empty text still has its checksum byte, so it survives the round trip.
QString DriverSimulator::encrypt(const QString &plain)
{
    QByteArray payload = plain.toUtf8();
    // The checksum is computed over the plain bytes before it is appended, and is transformed
    // along with them. decrypt() undoes these steps in reverse order.
    payload.append(checksum(payload));
    return kCipherPrefix + QString::fromLatin1(transform(payload).toBase64());
}

// Each refusal returns an empty string, which is also the result for an encrypted empty text; only
// ok tells the two apart.
QString DriverSimulator::decrypt(const QString &cipher, bool *ok)
{
    // Set first, so that each early return below reports failure without setting it again.
    if (ok)
        *ok = false;
    if (!cipher.startsWith(kCipherPrefix))
        return QString();
    // By default Qt skips characters that are not Base64; aborting instead makes a damaged text
    // fail here. Characters outside Latin-1 become '?' in the conversion and so fail too.
    const auto decoded = QByteArray::fromBase64Encoding(cipher.mid(kCipherPrefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The empty case must leave here, because the checksum is read from index size - 1 below.
    if (!decoded || decoded.decoded.isEmpty())
        return QString();
    QByteArray payload = transform(decoded.decoded);
    const char sum = payload.at(payload.size() - 1);
    payload.chop(1);
    // Compared after the last byte was taken off, since encrypt() summed the plain bytes alone.
    if (checksum(payload) != sum)
        return QString();
    if (ok)
        *ok = true;
    return QString::fromUtf8(payload);
}
