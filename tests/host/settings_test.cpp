// The settings: the file's syntax, the registry's values (through the fake service manager's
// registry), and the accounts the allowed callers name.
#include "advapi.h"
#include "fakeservicemanager.h"
#include "settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Feeds whole file texts to parseFile and compares the callers on success or part of the message
// on failure.
TEST(SettingsFile, ReadsTheAllowedCallersAndRefusesWhatItCannotRead)
{
    // The field ok selects what is compared: callers when it is true, error when it is false. That
    // is why error may be null in the successful cases.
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
        // Filled beforehand, so that a parse which leaves the old list in place fails the cases
        // that expect no callers.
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
    // Nothing has been created at the path yet, so this is the missing file: the read succeeds and
    // gives no callers.
    EXPECT_TRUE(Settings::read(&values, &error)) << qPrintable(error);
    EXPECT_TRUE(values.allowedCallers.isEmpty());
    EXPECT_EQ(Settings::location(), path);

    // A directory at that path exists but cannot be read as a file, and this holds for root too,
    // unlike a file with its read permission removed.
    ASSERT_TRUE(QDir().mkdir(path)); // there, and no file to read
    EXPECT_FALSE(Settings::read(&values, &error));
    EXPECT_TRUE(error.startsWith(path)) << qPrintable(error);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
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
