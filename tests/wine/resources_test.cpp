// The Windows programs' resources, read on Linux by decompiling them with windres (mingw-w64's
// binutils): each carries the project's version and its own description, and MeroEsm.exe the
// message table its event log source names. No Wine is needed; without windres or the Windows
// build (MERO_WINDOWS_BIN) the tests are skipped and say which is missing.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class WindowsResources : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(QStringLiteral(MERO_WINDRES)).isExecutable())
            GTEST_SKIP() << "windres is not installed (" << MERO_WINDRES << ")";
        bin = QProcessEnvironment::systemEnvironment().value(QStringLiteral("MERO_WINDOWS_BIN"));
        if (bin.isEmpty())
            GTEST_SKIP() << "MERO_WINDOWS_BIN is not set: it names the Windows build's programs";
        if (!QDir(bin).exists(QStringLiteral("MeroEsm.exe")))
            GTEST_SKIP() << "no MeroEsm.exe in MERO_WINDOWS_BIN=" << bin.toStdString();
    }

    // The program's resources as a resource script.
    QString resources(const QString &program)
    {
        QProcess windres;
        windres.start(QStringLiteral(MERO_WINDRES),
                      {QStringLiteral("-i"), QDir(bin).filePath(program), QStringLiteral("-O"),
                       QStringLiteral("rc")});
        const bool finished = windres.waitForFinished(30000);
        EXPECT_TRUE(finished && windres.exitCode() == 0)
            << program.toStdString() << ": " << windres.readAllStandardError().toStdString();
        return QString::fromUtf8(windres.readAllStandardOutput());
    }

    QString bin;
};

// VALUE "name", "text" of the string table.
std::string value(const QString &script, const char *name)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("VALUE \"%1\", \"([^\"]*)\"").arg(QLatin1String(name)))
            .match(script);
    return match.hasMatch() ? match.captured(1).toStdString() : "(none)";
}

TEST_F(WindowsResources, EachProgramCarriesTheProjectVersionAndItsDescription)
{
    struct Case
    {
        const char *program;
        const char *description;
    };
    const std::vector<Case> cases = {
        {"MeroEsm.exe",
         "MeroEsm service: the goods-verification terminal's bridge to the cash register's "
         "driver"},
        {"tspiot-cli.exe", "MeroEsm terminal-side client (tspiot-cli)"},
        {"merodriver-sim.exe", "MeroEsm stand-in cash register driver (merodriver-sim)"},
    };
    const std::string version = MERO_PROJECT_VERSION ".0";
    const std::string numbers = QString::fromStdString(version)
                                    .replace(QLatin1Char('.'), QStringLiteral(", "))
                                    .toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const QString script = resources(QString::fromLatin1(c.program));
        EXPECT_TRUE(script.contains(QString::fromStdString(" FILEVERSION " + numbers + "\n")))
            << script.toStdString();
        EXPECT_TRUE(script.contains(QString::fromStdString(" PRODUCTVERSION " + numbers + "\n")));
        EXPECT_EQ(value(script, "FileVersion"), version);
        EXPECT_EQ(value(script, "ProductVersion"), version);
        EXPECT_EQ(value(script, "ProductName"), "MeroEsm");
        EXPECT_EQ(value(script, "CompanyName"), "Tarnell");
        EXPECT_EQ(value(script, "FileDescription"), c.description);
    }
}

TEST_F(WindowsResources, TheServiceCarriesItsEventMessages)
{
    EXPECT_TRUE(resources(QStringLiteral("MeroEsm.exe")).contains(QStringLiteral("MESSAGETABLE")));
}

} // namespace
