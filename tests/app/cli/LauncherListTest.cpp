// The list launcher: what it prints (plain, verbose, CSV) for names a host
// may send (commas, quotes, capitals, line breaks and other control
// characters), the client-side flags it shows, and its exit statuses.
#include "cli/listapps.h"

#include "LauncherTestSupport.h"

#include <QFile>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace clitest;

namespace {

// Sends one of this process's standard streams to a file while it lives.
class Redirect {
public:
    // Points `fd` at the temporary file until take() or the destructor puts the original stream
    // back.
    explicit Redirect(int fd) : fd_(fd)
    {
        file_.open();
        // Flushes stdio first, or text still buffered from before would end up in the file.
        fflush(nullptr);
        // The duplicate keeps the original stream reachable once dup2() has replaced `fd_`.
        saved_ = dup(fd_);
        dup2(file_.handle(), fd_);
    }
    ~Redirect() { restore(); }
    QByteArray take()
    {
        restore();
        // Opens the file again by name to read from its start: `file_` shares its offset with the
        // redirected descriptor, which the writes have moved to the end.
        QFile in(file_.fileName());
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    }

private:
    void restore()
    {
        // `saved_` is -1 once the stream is back, so the destructor does nothing after take().
        if (saved_ >= 0) {
            // Must come before dup2(), while `fd_` still leads to the file; otherwise buffered
            // output would miss the capture.
            fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_ = -1;
    QTemporaryFile file_;
};

struct Listing {
    int status;
    QByteArray out;
    QByteArray err;
};

class ListLauncherTest : public LauncherTest {
protected:
    // Parses the flags as a command line, runs the launcher inside runApplication() and returns
    // its status with both captured streams.
    Listing list(const QString& hostText, const QStringList& flags)
    {
        ListCommandLineParser parser;
        parser.parse(QStringList{"quorvalen", "list", hostText} + flags);
        CliListApps::Launcher launcher(hostText, parser);
        // The program turns logging off for this verb; here the log is kept
        // out of the captured streams.
        hosttest::LogCapture log;
        Redirect out(STDOUT_FILENO);
        Redirect err(STDERR_FILENO);
        Listing run;
        run.status = runApplication([&]() { launcher.execute(manager.get()); });
        // Taking the output also restores stdout, so assertion messages printed later are not
        // swallowed.
        run.out = out.take();
        run.err = err.take();
        return run;
    }
};

TEST_F(ListLauncherTest, PrintsNamesPlainOrVerbose)
{
    host.setApps({{3, "Steam"}, {1, "desktop"}, {2, "Line\nBreak\tTab\x7f"}});
    storeHost(true);
    makeManager();

    const Listing plain = list("sunshine-host", {});
    EXPECT_EQ(plain.status, 0);
    // Names keep the host's order, and each control character becomes U+FFFD (EF BF BD in UTF-8).
    // The literal is split before "Break" because B is a hex digit and would extend the \xBD
    // escape.
    EXPECT_EQ(plain.out.toStdString(), "Steam\ndesktop\nLine\xEF\xBF\xBD" "Break\xEF\xBF\xBDTab\xEF\xBF\xBD\n");
    EXPECT_TRUE(plain.err.isEmpty()) << plain.err.toStdString();

    const Listing verbose = list("sunshine-host", {"--verbose"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_TRUE(verbose.out.startsWith("Establishing connection to PC...\nLoading app list...\nSteam\n"))
        << verbose.out.toStdString();
}

TEST_F(ListLauncherTest, CsvQuotesEveryNameAndShowsTheUsersFlags)
{
    // Printed raw, the second name would close its own field and pass for two complete rows.
    host.setApps({{11, "Alpha, Beta", true},
                  {12, "Evil\",999,true,true,true,true,\"x\nForged\",1,false,false,false,false,\"y"},
                  {13, "CAPS Game"}});
    // The stored name differs from the host's for ID 12, yet the row expects the host's name with
    // this hidden flag: the ID links them.
    NvApp hidden = app(12, "old name");
    hidden.hidden = true;
    NvApp direct = app(13, "CAPS Game");
    direct.directLaunch = true;
    storeHost(true, {hidden, direct});
    makeManager();

    const Listing run = list("sunshine-host", {"--csv"});
    EXPECT_EQ(run.status, 0);
    const QList<QByteArray> lines = run.out.split('\n');
    // Header, three rows and the empty piece after the last newline; a raw line break in a name
    // would make six.
    ASSERT_EQ(lines.size(), 5) << run.out.toStdString();
    EXPECT_EQ(lines[0], "Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL");
    EXPECT_EQ(lines[1], "\"Alpha, Beta\",11,true,false,false,false,\"qrc:/res/no_app_image.png\"");
    // Quotes inside the name are doubled and its line break is replaced, so the row stays whole
    // and ends with the real ID, 12.
    EXPECT_EQ(lines[2].toStdString(),
              "\"Evil\"\",999,true,true,true,true,\"\"x\xEF\xBF\xBD"
              "Forged\"\",1,false,false,false,false,\"\"y\",12,false,false,true,false,\"qrc:/res/no_app_image.png\"");
    EXPECT_EQ(lines[3], "\"CAPS Game\",13,false,false,false,true,\"qrc:/res/no_app_image.png\"");
    EXPECT_EQ(lines[4], "");
}

TEST_F(ListLauncherTest, FailuresEndWithTheirStatus)
{
    host.setApps({{1, "Steam"}});

    // Not paired: no list request, -1.
    storeHost(false);
    makeManager();
    const Listing unpaired = list("sunshine-host", {"--csv"});
    EXPECT_EQ(unpaired.status, -1);
    EXPECT_TRUE(unpaired.out.isEmpty());
    EXPECT_EQ(unpaired.err, "Computer sunshine-host has not been paired. Please open Quorvalen to pair before "
                            "retrieving games list.\n");
    for (const auto& request : host.requests()) {
        EXPECT_NE(request.path, "/applist");
    }

    // The request fails: its message, 1, nothing listed.
    manager.reset();
    storeHost(true);
    makeManager();
    testhost::HttpReply broken;
    // The failure is carried by the XML root's status_code, not by a status set on the HTTP reply.
    broken.body = "<root status_code=\"503\" status_message=\"Service busy\"/>";
    host.setOverride("applist", broken);
    const Listing failed = list("sunshine-host", {});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.out.isEmpty()) << failed.out.toStdString();
    EXPECT_TRUE(failed.err.contains("Service busy")) << failed.err.toStdString();
}

} // namespace
