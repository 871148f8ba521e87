// The log files a run writes are the same, record for record and file for file, whether the
// records of a pass are gathered and written together or each is written on its own: for
// requests, for a burst of events and for a roll-over in the middle of a burst.
#include "server_fixture.h"

#include "drivermessage.h"
#include "logclock.h"
#include "logpass.h"
#include "rollingfileappender.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>

namespace {

using namespace servertest;

std::atomic<qint64> fakeMs{0};

QDateTime fakeNow()
{
    return QDateTime::fromMSecsSinceEpoch(fakeMs.load());
}

const QDateTime kStart(QDate(2024, 3, 5), QTime(8, 0, 0, 0), Qt::LocalTime);

struct Scenario
{
    const char *name;
    int requests;
    int events;
    // The event from which the clock reads the next minute; 0: it never moves.
    int nextMinuteFrom;
};

class GroupedRecords : public ServiceTest, public ::testing::WithParamInterface<Scenario>
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        LogClock::setNowForTesting(&fakeNow);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        LogClock::setNowForTesting(nullptr);
        LogPass::setEnabled(true);
    }

    // Runs the scenario with the records gathered or not; the files it left, by name.
    QMap<QString, QByteArray> run(const Scenario &scenario, bool grouped)
    {
        LogPass::setEnabled(grouped);
        fakeMs = kStart.toMSecsSinceEpoch();
        QTemporaryDir dir;
        EXPECT_TRUE(dir.isValid());
        std::vector<RollingFileAppender *> files;
        for (const char *category : {Log::kCore, Log::kServer, Log::kConnector}) {
            auto *file = new RollingFileAppender(dir.filePath(QString::fromLatin1(category)));
            file->setDatePattern(RollingFileAppender::Minutely);
            file->setDetailsLevel(Logger::Info);
            loggerInstance()->registerCategoryAppender(QString::fromLatin1(category), file);
            files.push_back(file);
        }

        connectDriver();
        int handled = 0;
        QObject::connect(
            connector.get(), &MeroDriverConnector::eventReceived, connector.get(),
            [&] {
                if (++handled == scenario.nextMinuteFrom)
                    fakeMs += 61 * 1000;
            },
            Qt::DirectConnection);
        startServer(connector.get());

        for (int i = 0; i < scenario.requests; ++i) {
            const auto answer = call<dkkt_tspiot::EcrList>(
                [](Stub *stub, grpc::ClientContext *context, dkkt_tspiot::EcrList *reply) {
                    return stub->GetConnectedEcrList(context, google::protobuf::Empty(), reply);
                });
            EXPECT_TRUE(answer.status.ok());
            EXPECT_EQ(answer.reply.list_size(), 2);
        }
        // Open until the files are taken off: its end is written from another thread.
        std::unique_ptr<EventReader> cashiers;
        if (scenario.events > 0) {
            cashiers = open(CashierChange);
            EXPECT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }));
            QByteArray burst;
            for (int i = 0; i < scenario.events; ++i) {
                QJsonObject data = DriverSimulator::sampleEventData(CashierChange);
                data.insert(QStringLiteral("name"), QStringLiteral("cashier %1").arg(i));
                burst += DriverMessage(CashierChange, data, DriverSimulator::kSender).toWire();
            }
            sim.sendRaw(burst);
            EXPECT_TRUE(waitUntil([&] { return cashiers->count() == scenario.events; }));
        }

        QMap<QString, QByteArray> written;
        for (RollingFileAppender *file : files) {
            loggerInstance()->removeAppender(file);
            delete file;
        }
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            written.insert(name, file.readAll());
        }
        cashiers.reset();
        stopServer();
        return written;
    }
};

TEST_P(GroupedRecords, WriteTheSameFilesAsSingleRecords)
{
    const Scenario scenario = GetParam();
    const QMap<QString, QByteArray> single = run(scenario, false);
    const QMap<QString, QByteArray> grouped = run(scenario, true);

    ASSERT_EQ(grouped.keys(), single.keys());
    for (const QString &name : single.keys()) {
        SCOPED_TRACE(name.toStdString());
        const QList<QByteArray> expected = single.value(name).split('\n');
        const QList<QByteArray> actual = grouped.value(name).split('\n');
        for (int i = 0; i < std::min(expected.size(), actual.size()); ++i)
            ASSERT_EQ(actual.at(i).toStdString(), expected.at(i).toStdString()) << "line " << i;
        ASSERT_EQ(actual.size(), expected.size());
    }
    // What the scenario is about is in the files: the replies' records, every event's three,
    // and the records from the event that moved the clock on in the next minute's file.
    const QString server = QString::fromLatin1(Log::kServer);
    const QByteArray all =
        single.value(server) + single.value(server + QStringLiteral(".2024-03-05-08-00"));
    // Each register's serial is in its own record and in the register's text.
    EXPECT_EQ(all.count("ecr_serial"), scenario.requests * 4);
    EXPECT_EQ(all.count("CashierChange sent"), scenario.events);
    if (scenario.nextMinuteFrom > 0) {
        ASSERT_TRUE(single.contains(server + QStringLiteral(".2024-03-05-08-00")))
            << single.keys().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(single.value(server).count("CashierChange sent"),
                  scenario.events - scenario.nextMinuteFrom + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, GroupedRecords,
                         ::testing::Values(Scenario{"Requests", 3, 0, 0},
                                           Scenario{"EventBurst", 0, 300, 0},
                                           Scenario{"RollOverInTheMiddleOfABurst", 1, 300, 150}),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
