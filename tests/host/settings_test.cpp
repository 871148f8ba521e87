// The settings: the file's syntax, the registry's values (through the fake service manager's
// registry), and the accounts the allowed callers name.
#include "advapi.h"
#include "fakeservicemanager.h"
#include "settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace {

TEST(SettingsFile, ReadsTheAllowedCallersAndRefusesWhatItCannotRead)
{
    struct Case
    {
        const char *name;
        const char *text;
        bool ok;
        QStringList callers;
        const char *error;
    };
    const Case cases[] = {
        {"empty", "", true, {}, nullptr},
        {"only comments, as shipped", "# AllowedCallers = root\n\n   # more\n", true, {}, nullptr},
        {"set",
         "AllowedCallers = root, cashier ;1000\n",
         true,
         {QStringLiteral("root"), QStringLiteral("cashier"), QStringLiteral("1000")},
         nullptr},
        {"set empty", "AllowedCallers =\n", true, {}, nullptr},
        {"spaces and a CR", "  AllowedCallers=root  \r\n", true, {QStringLiteral("root")}, nullptr},
        {"a typo in the name",
         "# callers\nAllowedCaller = root\n",
         false,
         {},
         "line 2: unknown setting \"AllowedCaller\""},
        {"no equals sign", "AllowedCallers root\n", false, {}, "line 1 is not \"Name = value\""},
        {"set twice",
         "AllowedCallers = root\nAllowedCallers = cashier\n",
         false,
         {},
         "line 2: AllowedCallers is set twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings::Values values;
        values.allowedCallers = QStringList{QStringLiteral("left over")};
        QString error;
        const bool ok = Settings::parseFile(c.text, &values, &error);
        ASSERT_EQ(ok, c.ok) << qPrintable(error);
        if (ok)
            EXPECT_EQ(values.allowedCallers, c.callers);
        else
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << qPrintable(error);
    }
}

// The log settings, in the file: a level's name in any case, a number of days within reason;
// empty is not set; anything else stops the start.
TEST(SettingsFile, ReadsTheLogSettingsAndRefusesBadValues)
{
    struct Case
    {
        const char *text;
        std::optional<Logger::LogLevel> level;
        std::optional<int> days;
        const char *error; // nullptr: read
    };
    const Case cases[] = {
        {"# LogLevel = Debug\n# LogDaysKept = 7\n", std::nullopt, std::nullopt, nullptr},
        {"LogLevel = Debug\n", Logger::Debug, std::nullopt, nullptr},
        {"LogLevel=tRaCe\r\n", Logger::Trace, std::nullopt, nullptr},
        {"LogLevel = info\n", Logger::Info, std::nullopt, nullptr},
        {"LogLevel = WARNING\n", Logger::Warning, std::nullopt, nullptr},
        {"LogLevel = Error\n", Logger::Error, std::nullopt, nullptr},
        {"LogLevel =\nLogDaysKept =\n", std::nullopt, std::nullopt, nullptr},
        {"LogDaysKept = 7\n", std::nullopt, 7, nullptr},
        {"LogDaysKept = 1\n", std::nullopt, 1, nullptr},
        {"LogDaysKept = 3650\nLogLevel = Debug\n", Logger::Debug, 3650, nullptr},
        {"LogLevel = Fatal\n", std::nullopt, std::nullopt,
         "line 1: LogLevel \"Fatal\" is not a level: Trace, Debug, Info, Warning or Error"},
        {"LogLevel = Verbose\n", std::nullopt, std::nullopt, "LogLevel \"Verbose\" is not a level"},
        {"LogLevel = Debug, Info\n", std::nullopt, std::nullopt,
         "LogLevel \"Debug, Info\" is not a level"},
        {"LogDaysKept = 0\n", std::nullopt, std::nullopt,
         "line 1: LogDaysKept \"0\" is not a number of days from 1 to 3650"},
        {"LogDaysKept = -1\n", std::nullopt, std::nullopt, "LogDaysKept \"-1\" is not a number"},
        {"LogDaysKept = 3651\n", std::nullopt, std::nullopt,
         "LogDaysKept \"3651\" is not a number"},
        {"LogDaysKept = 99999999999999999999\n", std::nullopt, std::nullopt,
         "LogDaysKept \"99999999999999999999\" is not a number"},
        {"LogDaysKept = seven\n", std::nullopt, std::nullopt,
         "LogDaysKept \"seven\" is not a number"},
        {"LogDaysKept = 7 days\n", std::nullopt, std::nullopt,
         "LogDaysKept \"7 days\" is not a number"},
        {"LogDaysKept = 2.5\n", std::nullopt, std::nullopt, "LogDaysKept \"2.5\" is not a number"},
        {"LogLevel = Debug\nLogLevel = Info\n", std::nullopt, std::nullopt,
         "line 2: LogLevel is set twice"},
        {"LogDaysKept = 2\n\nLogDaysKept = 2\n", std::nullopt, std::nullopt,
         "line 3: LogDaysKept is set twice"},
        {"Loglevel = Debug\n", std::nullopt, std::nullopt, "line 1: unknown setting \"Loglevel\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Settings::Values values;
        QString error;
        const bool ok = Settings::parseFile(c.text, &values, &error);
        ASSERT_EQ(ok, c.error == nullptr) << qPrintable(error);
        if (ok) {
            EXPECT_EQ(values.logLevel, c.level);
            EXPECT_EQ(values.logDaysKept, c.days);
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << qPrintable(error);
        }
    }
}

// Where the package's files are beside the tests.
#ifdef SHIPPED_SETTINGS
// The settings file the package ships sets nothing, and each example in it, once its # is
// taken away, is a setting the service reads.
TEST(SettingsFile, TheShippedFileSetsNothingAndEachOfItsExamplesReads)
{
    QFile shipped(QStringLiteral(SHIPPED_SETTINGS));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << SHIPPED_SETTINGS;
    const QByteArray text = shipped.readAll();
    Settings::Values values;
    QString error;
    ASSERT_TRUE(Settings::parseFile(text, &values, &error)) << qPrintable(error);
    EXPECT_TRUE(values.allowedCallers.isEmpty());
    EXPECT_FALSE(values.logLevel);
    EXPECT_FALSE(values.logDaysKept);

    QStringList examples;
    for (const QByteArray &line : text.split('\n')) {
        if (QRegularExpression(QStringLiteral("^#[A-Za-z]+ = "))
                .match(QString::fromUtf8(line))
                .hasMatch())
            examples.append(QString::fromUtf8(line.mid(1)));
    }
    EXPECT_EQ(examples.size(), 3) << qPrintable(examples.join(QLatin1Char('|')));
    for (const QString &example : examples) {
        SCOPED_TRACE(example.toStdString());
        Settings::Values set;
        EXPECT_TRUE(Settings::parseFile(example.toUtf8(), &set, &error)) << qPrintable(error);
        EXPECT_TRUE(!set.allowedCallers.isEmpty() || set.logLevel || set.logDaysKept);
    }
}
#endif

#ifndef Q_OS_WIN
// The file MEROESM_CONF names: none is no setting, one that cannot be read stops the start.
TEST(SettingsFile, AMissingFileIsNoSettingAndAnUnreadableOneAnError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("meroesm.conf"));
    qputenv("MEROESM_CONF", QFile::encodeName(path));
    Settings::Values values;
    QString error;
    EXPECT_TRUE(Settings::read(&values, &error)) << qPrintable(error);
    EXPECT_TRUE(values.allowedCallers.isEmpty());
    EXPECT_EQ(Settings::location(), path);

    ASSERT_TRUE(QDir().mkdir(path)); // there, and no file to read
    EXPECT_FALSE(Settings::read(&values, &error));
    EXPECT_TRUE(error.startsWith(path)) << qPrintable(error);
    qunsetenv("MEROESM_CONF");
}

// Both forms end as the decimal text of a uid: "root" becomes "0" and "1000" stays as it is. The
// entry field keeps the text as configured.
TEST(AllowedCallers, UserNamesAndUidsBecomeUids)
{
    QVector<AllowedCaller> resolved;
    QString error;
    ASSERT_TRUE(Settings::resolveCallers({QStringLiteral("root"), QStringLiteral("1000")},
                                         &resolved, &error))
        << qPrintable(error);
    ASSERT_EQ(resolved.size(), 2);
    EXPECT_EQ(resolved[0].id, QStringLiteral("0"));
    EXPECT_EQ(resolved[0].entry, QStringLiteral("root"));
    EXPECT_EQ(resolved[1].id, QStringLiteral("1000"));

    // One unknown name and one number out of range: 4294967295 is 2^32 - 1, which in a 32-bit
    // uid_t equals -1 and is no user. The valid "root" before it does not help, as one bad entry
    // fails the whole list.
    for (const char *bad : {"no-such-account-here", "4294967295"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Settings::resolveCallers({QStringLiteral("root"), QLatin1String(bad)},
                                              &resolved, &error));
        EXPECT_TRUE(error.contains(QLatin1String(bad))) << qPrintable(error);
    }
}
#endif

// The registry's form, played by the fake service manager's registry.
QByteArray multiString(const QStringList &strings)
{
    // Builds the layout of REG_MULTI_SZ: strings that end in a null unit, then one more null unit
    // to close the list. With two-byte units, {"ab", "c"} takes (3 + 2 + 1) * 2 = 12 bytes, and an
    // empty list is the closing unit alone.
    QByteArray data;
    // The size plus one copies the terminator as well, which utf16() guarantees to be there.
    for (const QString &text : strings)
        data += QByteArray(reinterpret_cast<const char *>(text.utf16()),
                           int((text.size() + 1) * sizeof(advapi::WChar)));
    data += QByteArray(sizeof(advapi::WChar), '\0');
    return data;
}

// Values have to be stored under the key that readRegistry looks in; anywhere else they would look
// like no setting at all.
const QString kParametersKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters");

TEST(RegistrySettings, TheMultiStringValueListsTheCallersAndAnythingElseIsAnError)
{
    Settings::Values values;
    QString error;
    {
        // Lives in a scope of its own, so it is gone before the loop below creates the next fake.
        FakeServiceManager empty;
        ASSERT_TRUE(Settings::readRegistry(&values, &error)) << qPrintable(error);
        EXPECT_TRUE(values.allowedCallers.isEmpty()) << "no key is no setting";
    }

    // As in the file cases, ok selects whether callers or error is compared. The value's name and
    // type vary too, since both can be wrong.
    struct Case
    {
        const char *name;
        QString value;
        advapi::Dword type;
        QByteArray data;
        bool ok;
        QStringList callers;
        const char *error;
    };
    const QString system = QStringLiteral("NT AUTHORITY\\SYSTEM");
    const QString cashier = QStringLiteral("POS\\cashier");
    // A semicolon also splits within one string, while the space in "NT AUTHORITY\SYSTEM" does
    // not. The plain string case carries well-formed data and is refused for its type alone.
    const Case cases[] = {
        {"one string per caller",
         QStringLiteral("AllowedCallers"),
         advapi::RegMultiSz,
         multiString({system, cashier}),
         true,
         {system, cashier},
         nullptr},
        {"several in one string, as the installer writes them",
         QStringLiteral("AllowedCallers"),
         advapi::RegMultiSz,
         multiString({system + QStringLiteral(";") + cashier}),
         true,
         {system, cashier},
         nullptr},
        {"empty",
         QStringLiteral("AllowedCallers"),
         advapi::RegMultiSz,
         multiString({}),
         true,
         {},
         nullptr},
        {"a plain string",
         QStringLiteral("AllowedCallers"),
         advapi::RegExpandSz,
         multiString({system}),
         false,
         {},
         "must be a multi-string value (REG_MULTI_SZ)"},
        {"a typo in the name",
         QStringLiteral("AllowedCaller"),
         advapi::RegMultiSz,
         multiString({system}),
         false,
         {},
         "unknown setting \"AllowedCaller\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps a value stored by one case, such as the misspelt name,
        // from reaching the next. The values object is shared instead, so the empty case also
        // shows that the callers read before it are replaced.
        FakeServiceManager fresh;
        fresh.setRegistryValue(kParametersKey, c.value, c.type, c.data);
        const bool ok = Settings::readRegistry(&values, &error);
        ASSERT_EQ(ok, c.ok) << qPrintable(error);
        if (ok)
            EXPECT_EQ(values.allowedCallers, c.callers);
        else
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << qPrintable(error);
    }
}

QByteArray stringData(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()),
                      int((text.size() + 1) * sizeof(advapi::WChar)));
}

QByteArray dwordData(advapi::Dword number)
{
    return QByteArray(reinterpret_cast<const char *>(&number), sizeof number);
}

// The log settings in the registry: the level a string, the days a number or its text (as the
// installer writes it); another type is an error, as is a value the file would refuse.
TEST(RegistrySettings, TheLogLevelIsAStringAndTheDaysANumberOrItsText)
{
    constexpr advapi::Dword kRegSz = 1;
    constexpr advapi::Dword kRegBinary = 3;
    struct Case
    {
        const char *name;
        const char *value;
        advapi::Dword type;
        QByteArray data;
        std::optional<Logger::LogLevel> level;
        std::optional<int> days;
        const char *error; // nullptr: read
    };
    const Case cases[] = {
        {"a level", "LogLevel", kRegSz, stringData(QStringLiteral("debug")), Logger::Debug,
         std::nullopt, nullptr},
        {"a level named in another case", "LOGLEVEL", kRegSz, stringData(QStringLiteral("Warning")),
         Logger::Warning, std::nullopt, nullptr},
        {"a level set empty", "LogLevel", kRegSz, stringData(QString()), std::nullopt, std::nullopt,
         nullptr},
        {"a level as a multi-string", "LogLevel", advapi::RegMultiSz,
         multiString({QStringLiteral("Debug")}), std::nullopt, std::nullopt,
         "LogLevel must be a string value (REG_SZ)"},
        {"a level that is none", "LogLevel", kRegSz, stringData(QStringLiteral("Loud")),
         std::nullopt, std::nullopt, "LogLevel \"Loud\" is not a level"},
        {"days as a number", "LogDaysKept", advapi::RegDword, dwordData(14), std::nullopt, 14,
         nullptr},
        {"days as text", "LogDaysKept", kRegSz, stringData(QStringLiteral("30")), std::nullopt, 30,
         nullptr},
        {"no days", "LogDaysKept", advapi::RegDword, dwordData(0), std::nullopt, std::nullopt,
         "LogDaysKept \"0\" is not a number of days from 1 to 3650"},
        {"too many days", "LogDaysKept", advapi::RegDword, dwordData(0xFFFFFFFFu), std::nullopt,
         std::nullopt, "LogDaysKept \"4294967295\" is not a number of days"},
        {"days as words", "LogDaysKept", kRegSz, stringData(QStringLiteral("a week")), std::nullopt,
         std::nullopt, "LogDaysKept \"a week\" is not a number of days"},
        {"days as bytes", "LogDaysKept", kRegBinary, dwordData(7), std::nullopt, std::nullopt,
         "LogDaysKept must be a number (REG_DWORD) or its text (REG_SZ)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceManager fresh;
        fresh.setRegistryValue(kParametersKey, QLatin1String(c.value), c.type, c.data);
        Settings::Values values;
        QString error;
        const bool ok = Settings::readRegistry(&values, &error);
        ASSERT_EQ(ok, c.error == nullptr) << qPrintable(error);
        if (ok) {
            EXPECT_EQ(values.logLevel, c.level);
            EXPECT_EQ(values.logDaysKept, c.days);
        } else {
            EXPECT_TRUE(error.startsWith(Settings::registryLocation() + QStringLiteral(": ")))
                << qPrintable(error);
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << qPrintable(error);
        }
    }
}

// The account name is looked up in the fake's accounts. The SID text was not added there, yet it
// resolves, and its lower-case "s" comes out as a capital.
TEST(RegistrySettings, AccountNamesBecomeSidsAndSidTextsStayAsTheyAre)
{
    FakeServiceManager manager;
    manager.addAccount(QStringLiteral("POS\\cashier"), QStringLiteral("S-1-5-21-1-2-3-1001"));
    QVector<AllowedCaller> resolved;
    QString error;
    ASSERT_TRUE(Settings::resolveAccountSids(
        {QStringLiteral("POS\\cashier"), QStringLiteral("s-1-5-18")}, &resolved, &error))
        << qPrintable(error);
    ASSERT_EQ(resolved.size(), 2);
    EXPECT_EQ(resolved[0].id, QStringLiteral("S-1-5-21-1-2-3-1001"));
    EXPECT_EQ(resolved[1].id, QStringLiteral("S-1-5-18"));
    // Counts what the fake handed out and did not get back, so zero means the lookup released its
    // memory.
    EXPECT_EQ(manager.unreleasedAllocations(), 0);

    // An unknown name fails the call, and the message quotes it so that the faulty entry can be
    // found.
    EXPECT_FALSE(Settings::resolveAccountSids({QStringLiteral("POS\\nobody")}, &resolved, &error));
    EXPECT_TRUE(error.contains(QLatin1String("\"POS\\nobody\" is not a known account")))
        << qPrintable(error);
}

} // namespace
