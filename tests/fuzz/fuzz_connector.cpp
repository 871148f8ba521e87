// Feeds arbitrary bytes to the connector's intake (framing and event handling), to its answer
// parser and to the register-description mapping: no input may crash or upset a sanitizer.
#include "abstractappender.h"
#include "logcategories.h"
#include "meroconnector.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// A port on which nobody listens, so that the connector's first poll is refused at once.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Takes the connector's records, so that they are built as usual but not written anywhere.
class DiscardingAppender : public AbstractAppender
{
protected:
    void append(const QDateTime &, Logger::LogLevel, const char *, int, const char *,
                const QString &, const QString &) override
    {}
};

// The application and one connector for the whole run. The connector's records are taken by
// discarding appenders from the start, so that its refused first poll stays quiet too.
struct Harness
{
    Harness()
        : app(argc, argv)
    {
        for (const char *category : {Log::kConnector, Log::kCore, Log::kServer})
            loggerInstance()->registerCategoryAppender(QString::fromLatin1(category),
                                                       new DiscardingAppender);
        connector = std::make_unique<MeroDriverConnector>(
            nullptr, QString::fromLatin1(meroDriverHost_), closedPort());
    }

    int argc = 1;
    char name[15] = "fuzz_connector";
    char *argv[2] = {name, nullptr};
    QCoreApplication app;
    std::unique_ptr<MeroDriverConnector> connector;
};

// How deeply objects and arrays nest in the bytes, counted outside strings; the bytes need not
// be valid JSON.
int nestingDepth(const QByteArray &bytes)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

// Qt 5.15's JSON parser leaks the first value of a key that appears twice in one object when
// that value is an object or array. Not ours to fix. The suppression needs the allocation's
// stack to reach QJsonDocument::fromJson: Qt's frames stop the fast unwinder short of it, and
// the parser spends about three frames per level of nesting between the two. The stack kept
// covers kLeakCheckedDepth levels; deeper inputs still run, with leak checking off.
constexpr int kLeakCheckedDepth = 32;
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=128";
}
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness harness;
    MeroDriverConnector &link = *harness.connector;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    std::unique_ptr<__lsan::ScopedDisabler> noLeakCheck;
    if (nestingDepth(bytes) > kLeakCheckedDepth)
        noLeakCheck = std::make_unique<__lsan::ScopedDisabler>();

    // Through the framing; the closing line feed ends whatever partial line is left, so each
    // input starts from an empty receive buffer.
    link.intakeBytes(bytes);
    link.intakeBytes(QByteArrayLiteral("\n"));

    const QString text = QString::fromUtf8(bytes);
    link.parseMerodriverAnswer(text);

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        MeroDriverConnector::parseEcrInfoFromJson(document.object());
    else if (document.isArray())
        MeroDriverConnector::parseEcrInfoListFromJson(document.array());

    // Details answers add registers; an empty list keeps the state from growing run by run.
    static const QString emptyList =
        QString::fromUtf8(DriverMessage(GetKktInfoList, {{"infoArray", QJsonArray()}}).toWire());
    link.parseMerodriverAnswer(emptyList);
    return 0;
}
