// The Windows installer's tables read from the built package with msiinfo (msitools): what wixl
// cannot write is added after it by msibuild, and nothing but reading the package shows it
// there. No Wine is needed; without msiinfo or the package (MERO_WINDOWS_MSI) the tests are
// skipped and say which is missing.
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "folderaccess.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Row = std::map<std::string, std::string>;

class InstallerTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        msiinfo = QStandardPaths::findExecutable(QStringLiteral("msiinfo"));
        msi = QProcessEnvironment::systemEnvironment().value(QStringLiteral("MERO_WINDOWS_MSI"));
        if (msiinfo.isEmpty())
            GTEST_SKIP() << "msiinfo is not installed (Debian package msitools)";
        if (msi.isEmpty())
            GTEST_SKIP() << "MERO_WINDOWS_MSI is not set: it names the Windows installer";
        if (!QFileInfo(msi).isFile())
            GTEST_SKIP() << "no installer at MERO_WINDOWS_MSI=" << msi.toStdString();
        // msiinfo runs in a folder of the test's own.
        msi = QFileInfo(msi).absoluteFilePath();
        ASSERT_TRUE(exports.isValid());
    }

    // The table's rows as "msiinfo export" writes them: the column names, their types, the
    // table's name and keys, then one line for each row, all separated by tabs.
    std::vector<Row> rows(const QString &table)
    {
        QProcess process;
        // A table's streams (Binary's) come out as files of a folder named after the table, in
        // the folder msiinfo runs in: the test's own.
        process.setWorkingDirectory(exports.path());
        process.start(msiinfo, {QStringLiteral("export"), msi, table});
        const bool finished = process.waitForFinished(30000);
        EXPECT_TRUE(finished && process.exitCode() == 0)
            << "msiinfo export " << table.toStdString() << ": "
            << process.readAllStandardError().toStdString();
        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput())
                                      .remove(QLatin1Char('\r'))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        std::vector<Row> result;
        if (lines.size() < 3)
            return result;
        const QStringList columns = lines.at(0).split(QLatin1Char('\t'));
        for (int i = 3; i < lines.size(); ++i) {
            const QStringList values = lines.at(i).split(QLatin1Char('\t'));
            Row row;
            for (int c = 0; c < columns.size(); ++c)
                row[columns.at(c).toStdString()] = values.value(c).toStdString();
            result.push_back(row);
        }
        return result;
    }

    // Each action of InstallExecuteSequence with its place; the test fails on a missing one.
    std::map<std::string, int> executeSequence(std::initializer_list<const char *> expected)
    {
        std::map<std::string, int> sequence;
        for (const Row &row : rows(QStringLiteral("InstallExecuteSequence")))
            sequence[row.at("Action")] = std::stoi(row.at("Sequence"));
        for (const char *action : expected)
            EXPECT_EQ(sequence.count(action), 1u) << action << " is not in the sequence";
        return sequence;
    }

    // A row to look for: the table, the column naming the row, and the columns compared.
    struct NamedRow
    {
        const char *table;
        const char *key;
        Row row;
    };
    // Each row is in its table, with the columns given.
    void expectRows(const std::vector<NamedRow> &expected)
    {
        for (const NamedRow &c : expected) {
            SCOPED_TRACE(c.table);
            Row found;
            for (const Row &row : rows(QString::fromLatin1(c.table))) {
                if (row.at(c.key) == c.row.at(c.key))
                    found = row;
            }
            Row compared;
            for (const auto &[column, value] : c.row)
                compared[column] = found.count(column) ? found.at(column) : "(no row)";
            EXPECT_EQ(compared, c.row);
        }
    }

    // The properties a value given on the client side may reach the installation with.
    QStringList secureProperties()
    {
        for (const Row &row : rows(QStringLiteral("Property"))) {
            if (row.at("Property") == "SecureCustomProperties")
                return QString::fromStdString(row.at("Value")).split(QLatin1Char(';'));
        }
        return {};
    }

    QString msiinfo;
    QString msi;
    QTemporaryDir exports;
};

// The service restarts after 5 s, 10 s and 60 s, the count of failures starts over after a day,
// and the actions are taken also when the service stops itself with an error. It keeps only the
// privileges it uses and gets a service SID of its own, unrestricted, as "MeroEsm.exe -i" asks
// for. All set at install and at repair (event 1 + 4), for the component that installs the
// service, and nothing else.
TEST_F(InstallerTables, ConfigureTheServiceAsItsOwnInstallDoes)
{
    struct Case
    {
        const char *table;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {"MsiServiceConfigFailureActions",
         {{{"MsiServiceConfigFailureActions", "MeroEsmRestart"},
          {"Name", "MeroEsm"},
          {"Event", "5"},
          {"ResetPeriod", "86400"},
          {"RebootMessage", ""},
          {"Command", ""},
          {"Actions", "1[~]1[~]1"}, // SC_ACTION_RESTART three times
          {"DelayActions", "5000[~]10000[~]60000"},
          {"Component_", "MeroEsmService"}}}},
        {"MsiServiceConfig",
         {{{"MsiServiceConfig", "MeroEsmFailureActionsFlag"},
           {"Name", "MeroEsm"},
           {"Event", "5"},
           {"ConfigType", "4"}, // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
           {"Argument", "1"},
           {"Component_", "MeroEsmService"}},
          {{"MsiServiceConfig", "MeroEsmRequiredPrivileges"},
           {"Name", "MeroEsm"},
           {"Event", "5"},
           {"ConfigType", "6"}, // SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO
           {"Argument", "SeChangeNotifyPrivilege[~]SeCreateGlobalPrivilege"},
           {"Component_", "MeroEsmService"}},
          {{"MsiServiceConfig", "MeroEsmServiceSid"},
           {"Name", "MeroEsm"},
           {"Event", "5"},
           {"ConfigType", "5"}, // SERVICE_CONFIG_SERVICE_SID_INFO
           {"Argument", "1"},   // SERVICE_SID_TYPE_UNRESTRICTED
           {"Component_", "MeroEsmService"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(rows(QString::fromLatin1(c.table)), c.rows);
    }
}

// The logs and dumps folders are created by components of their own, and get the access list
// "MeroEsm.exe -i" gives them (as the local system account, which the installer's service runs
// as), not the one they would inherit from Program Files.
TEST_F(InstallerTables, TheLogsAndDumpsFoldersAreThoseOfTheServiceAndAdministratorsAlone)
{
    const std::string descriptor = folderaccess::descriptorFor(QString()).toStdString();
    for (const auto &[directory, component] :
         {std::pair<const char *, const char *>{"LOGSFOLDER", "LogsFolder"},
          std::pair<const char *, const char *>{"DUMPSFOLDER", "DumpsFolder"}}) {
        SCOPED_TRACE(directory);
        expectRows({{"CreateFolder",
                     "Directory_",
                     {{"Directory_", directory}, {"Component_", component}}},
                    {"MsiLockPermissionsEx",
                     "LockObject",
                     {{"LockObject", directory},
                      {"Table", "CreateFolder"},
                      {"SDDLText", descriptor},
                      {"Condition", ""}}}});
    }
    expectRows({{"Directory",
                 "Directory",
                 {{"Directory", "DUMPSFOLDER"}, {"Directory_Parent", "INSTALLFOLDER"},
                  {"DefaultDir", "dumps"}}}});
}

// Windows Error Reporting keeps minidumps (type 1) of the last five crashes of MeroEsm.exe in the
// dumps folder (REG_EXPAND_SZ, "#%"); the key goes with the service's component ("-").
TEST_F(InstallerTables, CrashDumpsOfTheServiceAreKeptBesideItsLogs)
{
    const std::string key =
        "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\MeroEsm.exe";
    std::map<std::string, Row> found;
    for (const Row &row : rows(QStringLiteral("Registry"))) {
        std::string rowKey = row.at("Key");
        if (!rowKey.empty() && rowKey.back() == '\\')
            rowKey.pop_back();
        if (rowKey == key)
            found[row.at("Name")] = {{"Root", row.at("Root")},
                                     {"Value", row.at("Value")},
                                     {"Component_", row.at("Component_")}};
    }
    const std::map<std::string, Row> expected = {
        {"DumpFolder",
         {{"Root", "2"}, {"Value", "#%[INSTALLFOLDER]dumps"}, {"Component_", "MeroEsmService"}}},
        {"DumpCount", {{"Root", "2"}, {"Value", "#5"}, {"Component_", "MeroEsmService"}}},
        {"DumpType", {{"Root", "2"}, {"Value", "#1"}, {"Component_", "MeroEsmService"}}},
        {"-", {{"Root", "2"}, {"Value", ""}, {"Component_", "MeroEsmService"}}},
    };
    EXPECT_EQ(found, expected);
}

// The tables are read by MsiConfigureServices only, which has its place after the services are
// registered and before they are started.
TEST_F(InstallerTables, ConfigureTheServicesBetweenTheirRegistrationAndStart)
{
    std::map<std::string, int> sequence =
        executeSequence({"InstallServices", "MsiConfigureServices", "StartServices"});
    EXPECT_LT(sequence["InstallServices"], sequence["MsiConfigureServices"]);
    EXPECT_LT(sequence["MsiConfigureServices"], sequence["StartServices"]);
}

// ALLOWEDCALLERS becomes the service's AllowedCallers, a REG_MULTI_SZ (the value between [~]s,
// which also replaces any list there), in a component of its own that is installed only when
// the property holds something and removed with the product whatever it holds. The property is
// secure, so that a value given to the client side reaches the installation.
TEST_F(InstallerTables, AllowedCallersAreWrittenOnlyWhenGiven)
{
    expectRows({
        {"Registry",
         "Component_",
         {{"Component_", "AllowedCallers"},
          {"Root", "2"},
          {"Key", "SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters"},
          {"Name", "AllowedCallers"},
          {"Value", "[~][ALLOWEDCALLERS][~]"}}},
        {"Component",
         "Component",
         {{"Component", "AllowedCallers"}, {"Condition", "ALLOWEDCALLERS OR REMOVE~=\"ALL\""}}},
        {"CustomAction",
         "Action",
         {{"Action", "RememberAllowedCallers"},
          {"Type", "1"}, // a function of a DLL in the Binary table, its failure the install's
          {"Source", "InstallerActions"},
          {"Target", "RememberAllowedCallers"}}},
        {"Binary", "Name", {{"Name", "InstallerActions"}}},
    });
    EXPECT_TRUE(secureProperties().contains(QStringLiteral("ALLOWEDCALLERS")))
        << secureProperties().join(QLatin1Char(';')).toStdString();
}

// LOGLEVEL and LOGDAYSKEPT become the service's LogLevel and LogDaysKept, REG_SZ values of the
// property's text (a value not starting with '#', which would make another type), each in a
// component of its own installed only with its property set and removed with the product.
// Both properties are secure, and a custom action of the same DLL keeps them over an upgrade.
TEST_F(InstallerTables, TheLogSettingsAreWrittenOnlyWhenGiven)
{
    struct Setting
    {
        const char *name;
        const char *property;
    };
    for (const Setting setting :
         {Setting{"LogLevel", "LOGLEVEL"}, Setting{"LogDaysKept", "LOGDAYSKEPT"}}) {
        SCOPED_TRACE(setting.name);
        const std::string property = setting.property;
        expectRows({
            {"Registry",
             "Component_",
             {{"Component_", setting.name},
              {"Root", "2"},
              {"Key", "SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters"},
              {"Name", setting.name},
              {"Value", "[" + property + "]"}}},
            {"Component",
             "Component",
             {{"Component", setting.name}, {"Condition", property + " OR REMOVE~=\"ALL\""}}},
        });
        EXPECT_TRUE(secureProperties().contains(QLatin1String(setting.property)))
            << secureProperties().join(QLatin1Char(';')).toStdString();
    }
    expectRows({{"CustomAction",
                 "Action",
                 {{"Action", "RememberLogSettings"},
                  {"Type", "1"},
                  {"Source", "InstallerActions"},
                  {"Target", "RememberLogSettings"}}}});
}

// The custom action gives ALLOWEDCALLERS the installed value before CostFinalize reads the
// component's condition, and before RemoveExistingProducts takes the value away with the older
// product.
TEST_F(InstallerTables, RememberTheAllowedCallersBeforeTheirConditionAndTheOlderProductsRemoval)
{
    std::map<std::string, int> sequence =
        executeSequence({"RememberAllowedCallers", "CostFinalize", "RemoveExistingProducts"});
    EXPECT_LT(sequence["RememberAllowedCallers"], sequence["CostFinalize"]);
    EXPECT_LT(sequence["RememberAllowedCallers"], sequence["RemoveExistingProducts"]);
}

// A major upgrade removes the older product inside the installation's transaction, once the
// newer one is installed (after InstallExecute), so that a failure of either rolls both back;
// the newer product is registered and published after that removal, which under Wine deletes
// the upgrade code's registration whole.
TEST_F(InstallerTables, TheOlderProductIsRemovedInsideTheTransactionAfterTheNewerIsInstalled)
{
    std::map<std::string, int> sequence = executeSequence(
        {"InstallInitialize", "InstallFiles", "StartServices", "InstallExecute",
         "RemoveExistingProducts", "RegisterProduct", "PublishProduct", "InstallFinalize"});
    for (const char *before : {"InstallInitialize", "InstallFiles", "StartServices"})
        EXPECT_LT(sequence[before], sequence["InstallExecute"]) << before;
    EXPECT_LT(sequence["InstallExecute"], sequence["RemoveExistingProducts"]);
    for (const char *after : {"RegisterProduct", "PublishProduct", "InstallFinalize"})
        EXPECT_LT(sequence["RemoveExistingProducts"], sequence[after]) << after;
}

// The same for the log settings.
TEST_F(InstallerTables, RememberTheLogSettingsBeforeTheirConditionsAndTheOlderProductsRemoval)
{
    std::map<std::string, int> sequence =
        executeSequence({"RememberLogSettings", "CostFinalize", "RemoveExistingProducts"});
    EXPECT_LT(sequence["RememberLogSettings"], sequence["CostFinalize"]);
    EXPECT_LT(sequence["RememberLogSettings"], sequence["RemoveExistingProducts"]);
}

} // namespace
