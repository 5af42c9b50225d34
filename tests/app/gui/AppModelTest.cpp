// The application list model over the real host manager and the loopback
// control host, watched by Qt's model tester: sequences of application lists
// the host serves (one row changed at a time, never a reset), hiding and
// direct launch, the running game on old and new rows, the host lost in
// every way, the host found by its unique id, rows that are not there, and
// box art of every kind arriving late, once per application.
#include "gui/appmodel.h"

#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "main/qmlregistration.h"
#include "settings/path.h"
#include "streaming/session.h"

#include "ControlHost.h"
#include "HostTestSupport.h"

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QReadLocker>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Texts in failure messages as text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace hosttest;
using testhost::ControlHost;
using testhost::HostApp;
using testhost::HttpReply;
using testhost::HttpRequest;

namespace {

using Apps = std::vector<HostApp>;

const QUrl kPlaceholder(BoxArtManager::kPlaceholderUrl);

std::string encodedImage(int width, int height, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

QVariant roleOf(const AppModel& model, int row, int role)
{
    return model.data(model.index(row, 0), role);
}

// The rows as a view shows them: the name, "#" when hidden, "!" when marked
// for direct launch, "*" while running.
QString rowsText(const AppModel& model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); row++) {
        QString text = roleOf(model, row, AppModel::RoleName).toString();
        text += roleOf(model, row, AppModel::RoleHidden).toBool() ? "#" : "";
        text += roleOf(model, row, AppModel::RoleDirectLaunch).toBool() ? "!" : "";
        text += roleOf(model, row, AppModel::RoleRunning).toBool() ? "*" : "";
        rows.append(text);
    }
    return rows.join(' ');
}

// Every role of every row but the box art, as a view reads them.
void readRows(const AppModel& model)
{
    for (int row = 0; row < model.rowCount(); row++) {
        for (int role : {AppModel::RoleName, AppModel::RoleRunning, AppModel::RoleHidden, AppModel::RoleAppId,
                         AppModel::RoleDirectLaunch, AppModel::RoleAppCollectorGame}) {
            (void)roleOf(model, row, role);
        }
    }
}

// What a view hears, with Qt's model tester checking that it all adds up
// (failures are fatal): "+n" a row inserted at n, "-n" removed, "R" a reset,
// "~n" every role of row n changed, "~n:1" / "~n:0" its running role with
// the value it reads while told, "~n:art" its box art.
class Watch : public QObject
{
public:
    explicit Watch(AppModel& model)
        : tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal)
    {
        connect(&model, &QAbstractItemModel::modelReset, this, [this] { log.append("R"); });
        connect(&model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
            EXPECT_EQ(first, last);
            log.append(QString("+%1").arg(first));
        });
        connect(&model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
            EXPECT_EQ(first, last);
            log.append(QString("-%1").arg(first));
        });
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [this, &model](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                    EXPECT_EQ(from, to);
                    QString entry = QString("~%1").arg(from.row());
                    if (roles == QList<int>{AppModel::RoleRunning}) {
                        entry += model.data(from, AppModel::RoleRunning).toBool() ? ":1" : ":0";
                    }
                    else if (roles == QList<int>{AppModel::RoleBoxArt}) {
                        entry += ":art";
                        artRows.insert(from.row());
                    }
                    else {
                        EXPECT_TRUE(roles.isEmpty());
                    }
                    log.append(entry);
                });
    }

    QString take()
    {
        const QString text = log.join(' ');
        log.clear();
        return text;
    }

    QStringList log;
    QSet<int> artRows;

private:
    QAbstractItemModelTester tester;
};

class AppModelTest : public ManagerTestBase
{
protected:
    void SetUp() override
    {
        ManagerTestBase::SetUp();
        pairWith(host);
        ASSERT_TRUE(host.start());
        // Art cached by an earlier case would spare its download.
        QDir(Path::getBoxArtCacheDir() + "/" + kSunshineUuid).removeRecursively();
    }

    void TearDown() override
    {
        EXPECT_TRUE(BoxArtManager::waitForDownloads(60000));
        finishPoolTasks();
        manager.reset();
        host.stop();
    }

    // The host serving these applications, polled until its record lists
    // them.
    void startHost(const Apps& apps)
    {
        host.setApps(apps);
        {
            // An earlier case's stored list (and its flags) would come back.
            QSettings().remove("hosts");
            std::unique_ptr<NvComputer> record(makeRecord(host, true));
            storeHostList({record.get()});
        }
        manager = std::make_unique<ComputerManager>(prefs.get());
        computer = manager->getComputers().value(0);
        ASSERT_NE(computer, nullptr);
        manager->startPolling();
        ASSERT_TRUE(waitFor([&] { return recordLists(apps); }, 60000));
    }

    bool recordLists(const Apps& apps)
    {
        QReadLocker locker(&computer->lock);
        if (computer->state != NvComputer::ComputerState::Online || computer->appList.size() != qsizetype(apps.size())) {
            return false;
        }
        for (const HostApp& app : apps) {
            bool found = false;
            for (const NvApp& stored : std::as_const(computer->appList)) {
                found = found || (stored.id == app.id && stored.name == QString::fromStdString(app.title));
            }
            if (!found) {
                return false;
            }
        }
        return true;
    }

    // A fresh polling thread reads serverinfo and the application list at
    // once, instead of at its tenth cycle.
    void pollNow()
    {
        manager->stopPollingAsync();
        manager->startPolling();
    }

    std::unique_ptr<AppModel> openModel(bool showHiddenGames)
    {
        auto model = std::make_unique<AppModel>();
        model->initialize(manager.get(), kSunshineUuid, showHiddenGames);
        return model;
    }

    int assetRequests(int appId) const
    {
        int n = 0;
        for (const auto& r : host.requests()) {
            auto id = r.params.find("appid");
            n += r.path == "/appasset" && id != r.params.end() && id->second == std::to_string(appId) ? 1 : 0;
        }
        return n;
    }

    ControlHost host;
    std::unique_ptr<ComputerManager> manager;
    NvComputer* computer = nullptr;
};

// --- Sequences of lists, hiding and direct launch -------------------------

enum class Act {
    HostList,
    Hide,
    Unhide,
    DirectLaunch,
    ClearDirectLaunch,
    // A page opened with "View All Apps" shows the application again.
    UnhideElsewhere,
    // The page is left and opened again: a new model.
    Reopen,
};

struct Step {
    Act act;
    Apps apps;
    int appId;
    const char* rows;
    const char* heard;
};

Step serve(Apps apps, const char* rows, const char* heard)
{
    return {Act::HostList, std::move(apps), 0, rows, heard};
}

Step act(Act act, int appId, const char* rows, const char* heard)
{
    return {act, {}, appId, rows, heard};
}

struct ListCase {
    const char* name;
    bool showHiddenGames;
    Apps initial;
    std::vector<Step> steps;
    friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
};

const Apps kThree = {{1, "Alpha"}, {2, "Beta"}, {3, "Gamma"}};

const ListCase kListCases[] = {
    {"AddedApplicationsTakeTheirSortedRow",
     false,
     {{1, "Alpha"}, {3, "Gamma"}},
     {serve(kThree, "Alpha Beta Gamma", "+1"),
      serve({{1, "Alpha"}, {2, "Beta"}, {3, "Gamma"}, {4, "aardvark"}}, "aardvark Alpha Beta Gamma", "+0"),
      serve({{1, "Alpha"}, {2, "Beta"}, {3, "Gamma"}, {4, "aardvark"}, {5, "zed"}}, "aardvark Alpha Beta Gamma zed",
            "+4")}},
    {"RenamedApplicationsStayInTheirRow",
     false,
     kThree,
     {serve({{1, "Alpha"}, {2, "Zulu"}, {3, "Gamma"}}, "Alpha Zulu Gamma", "~1"),
      // Sorted among the rows as they stand.
      serve({{1, "Alpha"}, {2, "Zulu"}, {3, "Gamma"}, {4, "Omega"}}, "Alpha Omega Zulu Gamma", "+1"),
      // A row that now sorts ahead of rows before it stays the one row.
      serve({{1, "Alpha"}, {2, "Zulu"}, {3, "Aaron"}, {4, "Omega"}}, "Alpha Omega Zulu Aaron", "~3")}},
    {"RemovalsOfFirstMiddleAndLastRows",
     false,
     {{1, "Alpha"}, {2, "Bravo"}, {3, "Charlie"}, {4, "Delta"}, {5, "Echo"}},
     {serve({{2, "Bravo"}, {3, "Charlie"}, {4, "Delta"}, {5, "Echo"}}, "Bravo Charlie Delta Echo", "-0"),
      serve({{2, "Bravo"}, {4, "Delta"}, {5, "Echo"}}, "Bravo Delta Echo", "-1"),
      serve({{2, "Bravo"}, {4, "Delta"}}, "Bravo Delta", "-2"),
      serve({{4, "Delta"}, {6, "Foxtrot"}}, "Delta Foxtrot", "-0 +1")}},
    {"DuplicateIdsMakeOneRow",
     false,
     {{5, "Zeta"}, {5, "alpha"}, {6, "Gamma"}},
     {serve({{5, "Zeta"}, {5, "beta"}, {6, "Gamma"}}, "beta Gamma", "~0"),
      act(Act::Hide, 5, "beta# Gamma", "~0"),
      act(Act::Unhide, 5, "beta Gamma", "~0")}},
    {"NamesDifferingInCaseOnlyKeepTheirArrivalOrder",
     false,
     {{1, "abc"}},
     {serve({{1, "abc"}, {2, "ABC"}}, "abc ABC", "+1"),
      serve({{3, "Abc"}, {1, "abc"}, {2, "ABC"}}, "abc ABC Abc", "+2")}},
    {"HiddenApplicationsWithoutShowHidden",
     false,
     kThree,
     {act(Act::Hide, 2, "Alpha Beta# Gamma", "~1"),
      act(Act::Reopen, 0, "Alpha Gamma", ""),
      act(Act::UnhideElsewhere, 2, "Alpha Beta Gamma", "+1"),
      act(Act::Hide, 2, "Alpha Beta# Gamma", "~1"),
      act(Act::Unhide, 2, "Alpha Beta Gamma", "~1")}},
    {"HiddenApplicationsWithShowHidden",
     true,
     kThree,
     {act(Act::Hide, 2, "Alpha Beta# Gamma", "~1"),
      act(Act::Reopen, 0, "Alpha Beta# Gamma", ""),
      act(Act::Hide, 3, "Alpha Beta# Gamma#", "~2"),
      act(Act::Unhide, 2, "Alpha Beta Gamma#", "~1")}},
    {"OneDirectLaunchApplicationPerHost",
     false,
     kThree,
     {act(Act::DirectLaunch, 2, "Alpha Beta! Gamma", "~1"),
      act(Act::DirectLaunch, 3, "Alpha Beta Gamma!", "~1 ~2"),
      act(Act::Reopen, 0, "Alpha Beta Gamma!", ""),
      act(Act::ClearDirectLaunch, 3, "Alpha Beta Gamma", "~2"),
      // Unmarking one that is not marked changes nothing.
      act(Act::ClearDirectLaunch, 1, "Alpha Beta Gamma", "")}},
};

class AppModelListTest : public AppModelTest, public ::testing::WithParamInterface<ListCase>
{
};

// The row marked for direct launch in a rows text, or -1.
int markedRow(const QString& rows)
{
    const QStringList names = rows.split(' ', Qt::SkipEmptyParts);
    for (int row = 0; row < names.size(); row++) {
        if (names[row].contains('!')) {
            return row;
        }
    }
    return -1;
}

TEST_P(AppModelListTest, RowsFollowTheHostOneAtATime)
{
    const ListCase& c = GetParam();
    startHost(c.initial);
    std::unique_ptr<AppModel> model = openModel(c.showHiddenGames);
    auto watch = std::make_unique<Watch>(*model);

    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << step.rows);
        switch (step.act) {
        case Act::HostList:
            host.setApps(step.apps);
            pollNow();
            EXPECT_TRUE(waitFor([&] { return rowsText(*model) == step.rows; }, 60000)) << rowsText(*model).toStdString();
            break;
        case Act::Hide:
        case Act::Unhide:
            model->setAppHidden(model->getAppIndex(step.appId), step.act == Act::Hide);
            break;
        case Act::DirectLaunch:
        case Act::ClearDirectLaunch:
            model->setAppDirectLaunch(model->getAppIndex(step.appId), step.act == Act::DirectLaunch);
            break;
        case Act::UnhideElsewhere: {
            AppModel all;
            all.initialize(manager.get(), kSunshineUuid, true);
            all.setAppHidden(all.getAppIndex(step.appId), false);
            break;
        }
        case Act::Reopen:
            watch.reset();
            model = openModel(c.showHiddenGames);
            watch = std::make_unique<Watch>(*model);
            break;
        }
        EXPECT_EQ(rowsText(*model), step.rows);
        EXPECT_EQ(watch->take(), step.heard);
        EXPECT_EQ(model->getDirectLaunchAppIndex(), markedRow(step.rows));
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, AppModelListTest, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

// --- The running game ------------------------------------------------------

// The host's running game is polled on another thread; the rows read the
// model's own copy, which is set before the rows are told (each announcement
// below carries the value a view reads at that moment). Under the thread
// checker, the reads here racing the polling thread's writes would show.
TEST_F(AppModelTest, RunningChangesAreAnnouncedOnOldAndNewRows)
{
    startHost(kThree);
    std::unique_ptr<AppModel> model = openModel(false);
    Watch watch(*model);

    struct RunStep {
        int runningId;
        const char* rows;
        const char* heard;
        const char* runningName;
    };
    const RunStep steps[] = {
        {1, "Alpha* Beta Gamma", "~0:1", "Alpha"},
        {3, "Alpha Beta Gamma*", "~2:1 ~0:0", "Gamma"},
        // Not one of the host's applications: only the old row changes.
        {99, "Alpha Beta Gamma", "~2:0", ""},
        {2, "Alpha Beta* Gamma", "~1:1", "Beta"},
        {0, "Alpha Beta Gamma", "~1:0", ""},
    };
    for (const RunStep& step : steps) {
        SCOPED_TRACE(step.runningId);
        host.setRunningGame(step.runningId);
        pollNow();
        EXPECT_TRUE(waitFor([&] {
            readRows(*model);
            return model->getRunningAppId() == step.runningId;
        }, 60000));
        EXPECT_EQ(rowsText(*model), step.rows);
        EXPECT_EQ(watch.take(), step.heard);
        EXPECT_EQ(model->getRunningAppName(), step.runningName);
    }
}

// --- The host lost ---------------------------------------------------------

enum class Loss { Offline, Unpaired, Deleted };

struct LossCase {
    const char* name;
    Loss loss;
    friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

class AppModelLossTest : public AppModelTest, public ::testing::WithParamInterface<LossCase>
{
};

// The page may be covered when the notice comes: the model remembers it.
// The rows stay as they were and stay readable.
TEST_P(AppModelLossTest, TheLostHostIsRememberedAndTheRowsStay)
{
    startHost(kThree);
    std::unique_ptr<AppModel> model = openModel(false);
    Watch watch(*model);
    int lost = 0;
    QObject::connect(model.get(), &AppModel::computerLost, [&] { lost++; });
    EXPECT_FALSE(model->property("hostLost").toBool());

    switch (GetParam().loss) {
    case Loss::Offline:
        host.stop();
        pollNow();
        break;
    case Loss::Unpaired:
        host.removePairedClient(IdentityManager::get()->getCertificate().toStdString());
        pollNow();
        break;
    case Loss::Deleted:
        manager->deleteHost(computer);
        finishPoolTasks();
        break;
    }
    ASSERT_TRUE(waitFor([&] { return lost > 0; }, 60000));
    EXPECT_TRUE(model->property("hostLost").toBool());
    EXPECT_EQ(rowsText(*model), "Alpha Beta Gamma");
    EXPECT_EQ(watch.take(), "");
    readRows(*model);
}

INSTANTIATE_TEST_SUITE_P(Losses, AppModelLossTest,
                         ::testing::Values(LossCase{"Offline", Loss::Offline}, LossCase{"Unpaired", Loss::Unpaired},
                                           LossCase{"Deleted", Loss::Deleted}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// --- Binding to a host -----------------------------------------------------

NvApp storedApp(int id, const char* name)
{
    NvApp app;
    app.id = id;
    app.name = name;
    return app;
}

// The host grid's rows move when a host is deleted (at once, the record
// later) or renamed: the page names its host by unique id, and a host no
// longer listed is lost at once, never replaced by whichever host took the
// row.
TEST_F(AppModelTest, TheHostIsFoundByItsUniqueIdOrLostAtOnce)
{
    {
        NvComputer alpha;
        alpha.uuid = "AAAA";
        alpha.hostName = "alpha";
        alpha.appList = {storedApp(1, "From Alpha")};
        NvComputer beta;
        beta.uuid = "BBBB";
        beta.hostName = "beta";
        beta.appList = {storedApp(2, "From Beta"), storedApp(3, "Also Beta")};
        QSettings settings;
        settings.remove("hosts");
        settings.beginWriteArray("hosts");
        settings.setArrayIndex(0);
        alpha.serialize(settings, true);
        settings.setArrayIndex(1);
        beta.serialize(settings, true);
        settings.endArray();
    }
    manager = std::make_unique<ComputerManager>(prefs.get());
    ASSERT_EQ(manager->getComputers().size(), 2);
    NvComputer* alpha = manager->getComputers().value(0);

    AppModel onBeta;
    onBeta.initialize(manager.get(), "BBBB", false);
    EXPECT_EQ(rowsText(onBeta), "Also Beta From Beta");
    EXPECT_FALSE(onBeta.isHostLost());
    // Bound for good.
    onBeta.initialize(manager.get(), "AAAA", false);
    EXPECT_EQ(rowsText(onBeta), "Also Beta From Beta");

    manager->deleteHost(alpha);
    struct Case {
        const char* name;
        ComputerManager* manager;
        const char* uuid;
    };
    for (const Case& c : {Case{"deleted", manager.get(), "AAAA"}, Case{"never known", manager.get(), "CCCC"},
                          Case{"no manager", nullptr, "BBBB"}}) {
        SCOPED_TRACE(c.name);
        AppModel model;
        int lost = 0;
        QObject::connect(&model, &AppModel::computerLost, [&] { lost++; });
        model.initialize(c.manager, c.uuid, false);
        EXPECT_EQ(lost, 1);
        EXPECT_TRUE(model.property("hostLost").toBool());
        EXPECT_EQ(model.rowCount(), 0);
        EXPECT_EQ(model.createSessionForApp(0), nullptr);
    }
    finishPoolTasks();
}

// --- Rows that are not there -----------------------------------------------

TEST_F(AppModelTest, RowsThatAreNotThereAreRefused)
{
    startHost(kThree);
    std::unique_ptr<AppModel> model = openModel(false);
    Watch watch(*model);

    const QHash<int, QByteArray> names = model->roleNames();
    const std::map<int, QByteArray> expected = {{256, "name"},   {257, "running"},      {258, "boxart"},
                                                {259, "hidden"}, {260, "appid"},        {261, "directLaunch"},
                                                {262, "appCollectorGame"}};
    EXPECT_EQ(names.size(), qsizetype(expected.size()));
    for (const auto& [role, name] : expected) {
        EXPECT_EQ(names.value(role), name);
    }
    EXPECT_EQ(model->rowCount(model->index(0, 0)), 0);
    EXPECT_FALSE(model->data(QModelIndex(), AppModel::RoleName).isValid());
    EXPECT_FALSE(roleOf(*model, 0, Qt::UserRole - 1).isValid());
    EXPECT_FALSE(roleOf(*model, 0, AppModel::RoleAppCollectorGame + 1).isValid());
    EXPECT_FALSE(model->data(model->index(0, 1), AppModel::RoleName).isValid());

    for (int row : {-1, 3, 1000}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(model->createSessionForApp(row), nullptr);
        model->setAppHidden(row, true);
        model->setAppDirectLaunch(row, true);
    }
    EXPECT_EQ(watch.take(), "");
    {
        QReadLocker locker(&computer->lock);
        for (const NvApp& app : std::as_const(computer->appList)) {
            EXPECT_FALSE(app.hidden || app.directLaunch) << app.name.toStdString();
        }
    }

    // A session for a row belongs to whoever asked (the page's script).
    Session* session = model->createSessionForApp(1);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->parent(), nullptr);
    EXPECT_EQ(QQmlEngine::objectOwnership(session), QQmlEngine::JavaScriptOwnership);
    delete session;

    // An index kept from before the last row went is valid, and names no row.
    const QModelIndex last = model->index(2, 0);
    host.setApps({{1, "Alpha"}, {2, "Beta"}});
    pollNow();
    ASSERT_TRUE(waitFor([&] { return model->rowCount() == 2; }, 60000));
    EXPECT_TRUE(last.isValid());
    for (int role = AppModel::RoleName; role <= AppModel::RoleAppCollectorGame; role++) {
        EXPECT_FALSE(model->data(last, role).isValid()) << role;
    }
    EXPECT_EQ(model->getAppIndex(3), -1);
    EXPECT_EQ(model->getAppIndex(2), 1);
    EXPECT_EQ(watch.take(), "-2");
}

// The page makes the model from a script and owns the sessions it gets.
TEST_F(AppModelTest, ThePageMakesItFromQmlAndOwnsItsSessions)
{
#if defined(__SANITIZE_THREAD__)
    // The QML engine's type loader waits on a lock Qt takes inside its own
    // uninstrumented code, which the lock shim cannot follow. Nothing here
    // runs on another thread that the other cases do not check.
    GTEST_SKIP() << "the QML engine: not under ThreadSanitizer";
#endif
    startHost(kThree);
    QQmlEngine engine;
    registerQmlTypes();
    QQmlEngine::setObjectOwnership(manager.get(), QQmlEngine::CppOwnership);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml
import AppModel 1.0
QtObject {
    property AppModel appModel: AppModel {}
    function open(manager, uuid) { appModel.initialize(manager, uuid, false); return appModel.rowCount(); }
    function launch(row) { return appModel.createSessionForApp(row); }
    function lost() { return appModel.hostLost; }
}
)",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();

    QVariant rows;
    ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "open", Q_RETURN_ARG(QVariant, rows),
                                          Q_ARG(QVariant, QVariant::fromValue<QObject*>(manager.get())),
                                          Q_ARG(QVariant, QString(kSunshineUuid))));
    EXPECT_EQ(rows.toInt(), 3);

    QVariant result;
    ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "launch", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, 0)));
    QPointer<Session> session = qobject_cast<Session*>(result.value<QObject*>());
    ASSERT_FALSE(session.isNull());
    EXPECT_EQ(QQmlEngine::objectOwnership(session), QQmlEngine::JavaScriptOwnership);

    QVariant lost;
    ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "lost", Q_RETURN_ARG(QVariant, lost)));
    EXPECT_FALSE(lost.toBool());
    root.reset();
}

// --- Box art ---------------------------------------------------------------

enum class Art { Image, Garbage, Missing, Stalled };

struct ArtCase {
    int id;
    const char* name;
    Art art;
    int width;
    int height;
    const char* format;
    // Requests the host saw once the first model is gone, and once a second
    // model has read the rows too.
    int requestsFirst;
    int requestsSecond;
};

// The host software's placeholders (130x180, 628x888), one the size of the
// built-in one (200x266, as JPEG) and an ordinary image arrive as PNG files
// of their own size; a reply that is no image and a missing one are tried
// twice and not again by the same model; a host that holds its reply does
// not hold the model's end, and what it sends afterwards still fills the
// cache.
TEST_F(AppModelTest, ArtOfEveryKindIsAskedForOncePerApplication)
{
    const ArtCase cases[] = {
        {1, "Small", Art::Image, 130, 180, "PNG", 1, 1},     {2, "Tall", Art::Image, 628, 888, "PNG", 1, 1},
        {3, "Builtin", Art::Image, 200, 266, "JPEG", 1, 1},  {4, "Custom", Art::Image, 300, 400, "PNG", 1, 1},
        {5, "Garbage", Art::Garbage, 0, 0, nullptr, 2, 4},   {6, "Missing", Art::Missing, 0, 0, nullptr, 2, 4},
        {7, "Stalled", Art::Stalled, 240, 320, "PNG", 1, 1},
    };
    Gate gate;
    std::map<int, ArtCase> byId;
    Apps apps;
    for (const ArtCase& c : cases) {
        byId.emplace(c.id, c);
        apps.push_back({c.id, c.name});
    }
    host.setCommandHandler("appasset", [&](const HttpRequest& request) {
        const ArtCase& c = byId.at(std::stoi(request.params.at("appid")));
        HttpReply reply;
        reply.contentType = "image/png";
        switch (c.art) {
        case Art::Stalled:
            gate.pass();
            [[fallthrough]];
        case Art::Image:
            reply.contentType = c.format == std::string("JPEG") ? "image/jpeg" : "image/png";
            reply.body = encodedImage(c.width, c.height, c.format);
            break;
        case Art::Garbage:
            reply.body = "this is not an image";
            break;
        case Art::Missing:
            reply.httpStatus = 404;
            break;
        }
        return reply;
    });
    startHost(apps);

    auto model = openModel(false);
    auto watch = std::make_unique<Watch>(*model);
    auto rowOf = [&](int id) { return model->getAppIndex(id); };
    auto readArt = [&] {
        for (int pass = 0; pass < 10; pass++) {
            for (int row = 0; row < model->rowCount(); row++) {
                (void)roleOf(*model, row, AppModel::RoleBoxArt);
            }
        }
    };

    readArt();
    ASSERT_TRUE(waitFor([&] {
        return watch->artRows == QSet<int>{rowOf(1), rowOf(2), rowOf(3), rowOf(4)} && assetRequests(5) == 2 &&
               assetRequests(6) == 2 && assetRequests(7) == 1;
    }, 60000)) << watch->take().toStdString();
    readArt();

    for (const ArtCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url = roleOf(*model, rowOf(c.id), AppModel::RoleBoxArt).toUrl();
        if (c.art != Art::Image) {
            EXPECT_EQ(url, kPlaceholder);
            continue;
        }
        ASSERT_TRUE(url.isLocalFile()) << url.toString().toStdString();
        QImageReader reader(url.toLocalFile());
        EXPECT_EQ(reader.format(), "png");
        EXPECT_EQ(reader.size(), QSize(c.width, c.height));
    }

    // The held download does not hold the model's end.
    watch.reset();
    model.reset();
    EXPECT_EQ(assetRequests(7), 1);
    gate.open();
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();
    for (const ArtCase& c : cases) {
        EXPECT_EQ(assetRequests(c.id), c.requestsFirst) << c.name;
    }

    model = openModel(false);
    readArt();
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));
    QCoreApplication::sendPostedEvents();
    for (const ArtCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assetRequests(c.id), c.requestsSecond);
        if (c.art == Art::Image || c.art == Art::Stalled) {
            EXPECT_TRUE(roleOf(*model, rowOf(c.id), AppModel::RoleBoxArt).toUrl().isLocalFile());
        }
    }
    // Nothing but whole images in the host's cache directory.
    const QDir hostDir(Path::getBoxArtCacheDir() + "/" + kSunshineUuid);
    EXPECT_EQ(hostDir.entryList(QDir::Files, QDir::Name), (QStringList{"1.png", "2.png", "3.png", "4.png", "7.png"}));
}

enum class Meanwhile { Hidden, Renamed, Removed };

struct LateArtCase {
    const char* name;
    Meanwhile meanwhile;
    friend void PrintTo(const LateArtCase& c, std::ostream* os) { *os << c.name; }
};

class AppModelLateArtTest : public AppModelTest, public ::testing::WithParamInterface<LateArtCase>
{
};

// Art that arrives after its row changed finds the row by the application's
// id; for an application no longer listed it is only logged.
TEST_P(AppModelLateArtTest, LateArtFindsItsRow)
{
    Gate gate;
    host.setCommandHandler("appasset", [&](const HttpRequest&) {
        gate.pass();
        HttpReply reply;
        reply.contentType = "image/png";
        reply.body = encodedImage(300, 400, "PNG");
        return reply;
    });
    startHost(kThree);
    auto model = openModel(false);
    Watch watch(*model);

    EXPECT_EQ(roleOf(*model, 1, AppModel::RoleBoxArt).toUrl(), kPlaceholder);
    ASSERT_TRUE(waitFor([&] { return assetRequests(2) == 1; }, 60000));

    const char* rows = "";
    switch (GetParam().meanwhile) {
    case Meanwhile::Hidden:
        model->setAppHidden(1, true);
        rows = "Alpha Beta# Gamma";
        break;
    case Meanwhile::Renamed:
        host.setApps({{1, "Alpha"}, {2, "Zed"}, {3, "Gamma"}});
        pollNow();
        rows = "Alpha Zed Gamma";
        break;
    case Meanwhile::Removed:
        host.setApps({{1, "Alpha"}, {3, "Gamma"}});
        pollNow();
        rows = "Alpha Gamma";
        break;
    }
    ASSERT_TRUE(waitFor([&] { return rowsText(*model) == rows; }, 60000));
    watch.take();

    LogCapture log;
    gate.open();
    ASSERT_TRUE(waitFor([&] { return !watch.artRows.isEmpty() || log.count("App not found") > 0; }, 60000));
    if (GetParam().meanwhile == Meanwhile::Removed) {
        EXPECT_EQ(log.count("App not found for box art callback:"), 1);
        EXPECT_EQ(log.count("\"Beta\""), 1);
        EXPECT_EQ(watch.take(), "");
        return;
    }
    EXPECT_EQ(watch.take(), "~1:art");
    EXPECT_TRUE(roleOf(*model, 1, AppModel::RoleBoxArt).toUrl().isLocalFile());
    EXPECT_EQ(log.count("App not found"), 0);
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, AppModelLateArtTest,
                         ::testing::Values(LateArtCase{"Hidden", Meanwhile::Hidden},
                                           LateArtCase{"Renamed", Meanwhile::Renamed},
                                           LateArtCase{"Removed", Meanwhile::Removed}),
                         [](const ::testing::TestParamInfo<LateArtCase>& info) { return info.param.name; });

// A grid of 200 tiles scrolled up and down reads each tile's art many times:
// the host is asked once per application.
TEST_F(AppModelTest, TwoHundredTilesScrolledAskOncePerApplication)
{
    const std::string image = encodedImage(20, 26, "PNG");
    host.setCommandHandler("appasset", [&](const HttpRequest&) {
        HttpReply reply;
        reply.contentType = "image/png";
        reply.body = image;
        return reply;
    });
    Apps apps;
    for (int id = 1; id <= 200; id++) {
        apps.push_back({id, QString("Game %1").arg(id, 3, 10, QChar('0')).toStdString()});
    }
    startHost(apps);
    auto model = openModel(false);
    ASSERT_EQ(model->rowCount(), 200);

    // Overlapping windows of 30 rows, down the grid and back up, until every
    // tile has its art.
    std::vector<int> tops;
    for (int top = 0; top < 200; top += 25) {
        tops.push_back(top);
    }
    tops.insert(tops.end(), tops.rbegin(), tops.rend());
    ASSERT_TRUE(waitFor([&] {
        bool all = true;
        for (int top : tops) {
            for (int row = top; row < top + 30 && row < 200; row++) {
                all = roleOf(*model, row, AppModel::RoleBoxArt).toUrl().isLocalFile() && all;
            }
        }
        return all;
    }, 120000));
    ASSERT_TRUE(BoxArtManager::waitForDownloads(60000));

    std::map<std::string, int> perApp;
    for (const auto& r : host.requests()) {
        if (r.path == "/appasset") {
            perApp[r.params.at("appid")]++;
        }
    }
    EXPECT_EQ(perApp.size(), 200u);
    for (const auto& [id, count] : perApp) {
        EXPECT_EQ(count, 1) << id;
    }
}

} // namespace
