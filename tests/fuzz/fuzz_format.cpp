// Expands arbitrary format strings for records with arbitrary fields: every input must give
// some text, without a crash or a sanitizer report.
#include "abstractstringappender.h"

#include <QDateTime>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class FormatProbe : public AbstractStringAppender
{
public:
    using AbstractStringAppender::formattedString;
    using AbstractStringAppender::keptFormatCount;

protected:
    void append(const QDateTime &, Logger::LogLevel, const char *, int, const char *,
                const QString &, const QString &) override
    {}
};

QString consumeText(FuzzedDataProvider &data, size_t maxLength)
{
    const std::string bytes = data.ConsumeRandomLengthString(maxLength);
    // UTF-16 reaches characters (letters, digits and dashes of other scripts, lone
    // surrogates) that UTF-8 decoding would never produce.
    if (data.ConsumeBool())
        return QString::fromUtf8(bytes.data(), int(bytes.size()));
    return QString(reinterpret_cast<const QChar *>(bytes.data()), int(bytes.size() / 2));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // One appender for the whole run, so its parsed-format cache sees changing formats.
    static FormatProbe probe;

    FuzzedDataProvider data(bytes, size);
    const auto level = static_cast<Logger::LogLevel>(data.ConsumeIntegralInRange<int>(0, 7));
    const int line = data.ConsumeIntegral<int>();
    const QDateTime stamp = data.ConsumeBool()
                                ? QDateTime::fromMSecsSinceEpoch(data.ConsumeIntegral<qint64>())
                                : QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123));
    const std::string file = data.ConsumeRandomLengthString(256);
    const std::string function = data.ConsumeRandomLengthString(256);
    const bool nullFields = data.ConsumeBool();
    const QString category = consumeText(data, 64);
    const QString message = consumeText(data, 256);
    const QString format = consumeText(data, 4096);

    probe.setFormat(format);
    const QString text =
        probe.formattedString(stamp, level, nullFields ? nullptr : file.c_str(), line,
                              nullFields ? nullptr : function.c_str(), category, message);
    // Expanding again with the cached parse must give the same text.
    if (probe.formattedString(stamp, level, nullFields ? nullptr : file.c_str(), line,
                              nullFields ? nullptr : function.c_str(), category, message) != text)
        __builtin_trap();
    // However long the run, the appender keeps the format in use and no older one.
    if (probe.keptFormatCount() > 2)
        __builtin_trap();
    return 0;
}
