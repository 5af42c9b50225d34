// Lines written through the installed handlers into a real file: formats and
// labels of each source, quiet mode, FFmpeg's level test and split messages,
// and the redaction of stream keys.
#include "LogTestSupport.h"

#include <QLoggingCategory>
#include <QRegularExpression>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

using logtest::kStamp;
using logtest::SinkTest;

namespace {

// The two Direct sources call the installed handler functions themselves, so a row can hand them a
// value that the library's own logging calls would not deliver.
enum class Source { Sdl, SdlDirect, Qt, QtDirect };

struct FormatCase {
    const char* name;
    Source source;
    int value; // SDL priority or Qt message type
    // Read by the SDL sources only; the Qt rows carry 0 here and nothing looks at it.
    int category;
    bool quiet;
    const char* expected; // the line after the stamp; nullptr: dropped
};

// "%1" and "%2" in a message stay as they are.
const char* kMessage = "hello 100%2 %1";

// Sends one row's message by the route its source names. The public calls pass the text as an
// argument to "%s", so printf formatting leaves its percent signs alone and any change to them
// would come from the handlers.
void logCase(const FormatCase& c)
{
    switch (c.source) {
    case Source::Sdl:
        SDL_LogMessage(c.category, static_cast<SDL_LogPriority>(c.value), "%s", kMessage);
        break;
    case Source::SdlDirect:
        // Priorities SDL itself never passes on; SDL's output function type.
        sdlLogToDiskHandler(nullptr, c.category, static_cast<SDL_LogPriority>(c.value), kMessage);
        break;
    case Source::Qt:
        // Each Qt macro fixes its own message type, so the row's value has to be mapped to a call.
        // There is no branch for QtFatalMsg, since qFatal would end the test process; such a row
        // would log nothing.
        switch (c.value) {
        case QtDebugMsg:
            qDebug("%s", kMessage);
            break;
        case QtWarningMsg:
            qWarning("%s", kMessage);
            break;
        case QtCriticalMsg:
            qCritical("%s", kMessage);
            break;
        case QtInfoMsg:
            qInfo("%s", kMessage);
            break;
        }
        break;
    case Source::QtDirect:
        qtLogToDiskHandler(static_cast<QtMsgType>(c.value), QMessageLogContext(), QString::fromUtf8(kMessage));
        break;
    }
}

class FormatTest : public SinkTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, LineAndLabel)
{
    const FormatCase& c = GetParam();
    // Set for both values, so a row does not depend on the mode the sink starts in.
    LogSink::setQuiet(c.quiet);
    logCase(c);
    const QString text = contents();
    // A dropped message must leave the file entirely empty, so a stamp or a bare line end written
    // for it fails here too.
    if (c.expected == nullptr) {
        EXPECT_EQ(text, QString());
        return;
    }
    // Only the expected text is escaped: its "(0)" would otherwise be read as a group and the
    // parentheses in the line would not match. The stamp has to stay a pattern, because its digits
    // change from run to run.
    const QString pattern = "^" + kStamp + QRegularExpression::escape(QString::fromUtf8(c.expected)) + "$";
    EXPECT_TRUE(QRegularExpression(pattern).match(text).hasMatch()) << text.toStdString();
}

// The SDL categories vary so that the number in brackets is shown to be the caller's: priority 5
// with category 19 gives "SDL Error (19)". SDL applies its own priority threshold per category
// before it calls an output function, so the Verbose and Debug rows also need that threshold to be
// low enough. Values with no label of their own are written even in quiet mode, as "Unknown" for
// SDL and as an empty label for Qt.
const FormatCase kFormatCases[] = {
    {"SdlVerbose", Source::Sdl, 1, 0, false, " - SDL Verbose (0): hello 100%2 %1\n"},
    {"SdlDebug", Source::Sdl, 2, 1, false, " - SDL Debug (1): hello 100%2 %1\n"},
    {"SdlInfo", Source::Sdl, 3, 4, false, " - SDL Info (4): hello 100%2 %1\n"},
    {"SdlWarn", Source::Sdl, 4, 5, false, " - SDL Warn (5): hello 100%2 %1\n"},
    {"SdlError", Source::Sdl, 5, 19, false, " - SDL Error (19): hello 100%2 %1\n"},
    {"SdlCritical", Source::Sdl, 6, 0, false, " - SDL Critical (0): hello 100%2 %1\n"},
    {"SdlPriorityZero", Source::SdlDirect, 0, 0, false, " - SDL Unknown (0): hello 100%2 %1\n"},
    {"SdlPrioritySeven", Source::SdlDirect, 7, 2, false, " - SDL Unknown (2): hello 100%2 %1\n"},
    {"QtDebug", Source::Qt, QtDebugMsg, 0, false, " - Qt Debug: hello 100%2 %1\n"},
    {"QtWarning", Source::Qt, QtWarningMsg, 0, false, " - Qt Warning: hello 100%2 %1\n"},
    {"QtCritical", Source::Qt, QtCriticalMsg, 0, false, " - Qt Critical: hello 100%2 %1\n"},
    {"QtInfo", Source::Qt, QtInfoMsg, 0, false, " - Qt Info: hello 100%2 %1\n"},
    {"QtUnknownType", Source::QtDirect, 9, 0, false, " - Qt : hello 100%2 %1\n"},
    // Quiet mode: errors and worse only.
    {"QuietSdlVerbose", Source::Sdl, 1, 0, true, nullptr},
    {"QuietSdlDebug", Source::Sdl, 2, 0, true, nullptr},
    {"QuietSdlInfo", Source::Sdl, 3, 0, true, nullptr},
    {"QuietSdlWarn", Source::Sdl, 4, 0, true, nullptr},
    {"QuietSdlError", Source::Sdl, 5, 0, true, " - SDL Error (0): hello 100%2 %1\n"},
    {"QuietSdlCritical", Source::Sdl, 6, 0, true, " - SDL Critical (0): hello 100%2 %1\n"},
    {"QuietSdlUnknown", Source::SdlDirect, 9, 3, true, " - SDL Unknown (3): hello 100%2 %1\n"},
    {"QuietQtDebug", Source::Qt, QtDebugMsg, 0, true, nullptr},
    {"QuietQtWarning", Source::Qt, QtWarningMsg, 0, true, nullptr},
    {"QuietQtInfo", Source::Qt, QtInfoMsg, 0, true, nullptr},
    {"QuietQtCritical", Source::Qt, QtCriticalMsg, 0, true, " - Qt Critical: hello 100%2 %1\n"},
    {"QuietQtUnknownType", Source::QtDirect, 9, 0, true, " - Qt : hello 100%2 %1\n"},
};

// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Logging, FormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST_F(SinkTest, SdlMessageWithoutTextIsAnEmptyLine)
{
    // A null message has to come out as empty text: stamp, label and line end are still written.
    sdlLogToDiskHandler(nullptr, 0, SDL_LOG_PRIORITY_INFO, nullptr);
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - SDL Info \\(0\\): \n$").match(contents()).hasMatch())
        << contents().toStdString();
}

TEST_F(SinkTest, LinesFollowEachOtherWithTheirOwnStamps)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "first");
    qInfo("second");
    // FFmpeg messages bring their own line end, while the SDL and Qt handlers add one. Without the
    // "\n" here the line would stay open.
    av_log(nullptr, AV_LOG_ERROR, "third\n");
    const QStringList got = lines();
    // An assertion and not an expectation, because the indexes below are valid only with three
    // lines.
    ASSERT_EQ(got.size(), 3) << contents().toStdString();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - SDL Info \\(0\\): first\n$").match(got[0]).hasMatch());
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - Qt Info: second\n$").match(got[1]).hasMatch());
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: third\n$").match(got[2]).hasMatch());
    // The clock started with the sink: a test takes far less than an hour.
    EXPECT_TRUE(got[0].startsWith("00:"));
}

TEST_F(SinkTest, UnicodeTextIsWrittenAsUtf8)
{
    // The text mixes characters of two and of four UTF-8 bytes. The emoji lies outside the 16-bit
    // range and is a surrogate pair inside a QString, so a conversion done unit by unit would
    // damage it.
    qInfo("%s", "Grüße, ключ, 😀");
    EXPECT_TRUE(contents().endsWith(QString::fromUtf8(" - Qt Info: Grüße, ключ, 😀\n"))) << contents().toStdString();
}

// FFmpeg: the level's low 8 bits against FFmpeg's current level; quiet mode
// keeps warnings and worse.
struct FfmpegLevelCase {
    const char* name;
    // FFmpeg's numbers fall as severity rises: AV_LOG_ERROR is 16 and AV_LOG_INFO is 32. A message
    // passes when its level is not above this one.
    int currentLevel;
    int level;
    bool quiet;
    bool written;
};

class FfmpegLevelTest : public SinkTest, public ::testing::WithParamInterface<FfmpegLevelCase> {};

TEST_P(FfmpegLevelTest, WrittenOrDropped)
{
    const FfmpegLevelCase& c = GetParam();
    // The level is global to the process, so each case sets its own. av_log itself hands messages
    // of every level to the installed callback, which makes any drop seen here the handler's
    // decision.
    av_log_set_level(c.currentLevel);
    LogSink::setQuiet(c.quiet);
    // The level is printed whole, colour bits included. For AV_LOG_C(0x36) | AV_LOG_ERROR that is
    // 0x36 * 256 + 16, so the line reads "level 13840", although only the 16 counts for the level
    // test.
    av_log(nullptr, c.level, "level %d\n", c.level);
    const QString text = contents();
    if (!c.written) {
        EXPECT_EQ(text, QString());
        return;
    }
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: level " + QString::number(c.level) + "\n$")
                    .match(text)
                    .hasMatch())
        << text.toStdString();
}

// Rows with equal levels pin the boundary: a message at exactly the current level is written.
// AV_LOG_QUIET is -8, below AV_LOG_PANIC at 0, so at that level even a panic is dropped. The quiet
// rows run at trace level, where the level test lets everything through and quiet mode alone can
// drop a message.
const FfmpegLevelCase kFfmpegLevelCases[] = {
    {"ErrorAtInfoLevel", AV_LOG_INFO, AV_LOG_ERROR, false, true},
    {"InfoAtInfoLevel", AV_LOG_INFO, AV_LOG_INFO, false, true},
    {"VerboseAtInfoLevel", AV_LOG_INFO, AV_LOG_VERBOSE, false, false},
    {"InfoAtWarningLevel", AV_LOG_WARNING, AV_LOG_INFO, false, false},
    {"TraceAtTraceLevel", AV_LOG_TRACE, AV_LOG_TRACE, false, true},
    {"PanicAtPanicLevel", AV_LOG_PANIC, AV_LOG_PANIC, false, true},
    {"FatalAtPanicLevel", AV_LOG_PANIC, AV_LOG_FATAL, false, false},
    {"PanicAtQuietLevel", AV_LOG_QUIET, AV_LOG_PANIC, false, false},
    // Colour bits above the low 8 do not make a message less severe.
    {"ColouredErrorAtInfoLevel", AV_LOG_INFO, AV_LOG_C(0x36) | AV_LOG_ERROR, false, true},
    {"ColouredVerboseAtInfoLevel", AV_LOG_INFO, AV_LOG_C(0x01) | AV_LOG_VERBOSE, false, false},
    {"QuietWarning", AV_LOG_TRACE, AV_LOG_WARNING, true, true},
    {"QuietError", AV_LOG_TRACE, AV_LOG_ERROR, true, true},
    {"QuietInfo", AV_LOG_TRACE, AV_LOG_INFO, true, false},
    {"QuietDebug", AV_LOG_TRACE, AV_LOG_DEBUG, true, false},
};

INSTANTIATE_TEST_SUITE_P(Logging, FfmpegLevelTest, ::testing::ValuesIn(kFfmpegLevelCases),
                         [](const ::testing::TestParamInfo<FfmpegLevelCase>& info) { return info.param.name; });

// A real codec context, so FFmpeg adds its own "[h264 @ 0x...] " prefix.
struct CodecContext {
    // The context is never opened; it only has to give av_log a name and an address to print. The
    // name comes from the codec, so the test needs an FFmpeg with an H.264 decoder.
    CodecContext() { ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)); }
    ~CodecContext() { avcodec_free_context(&ctx); }
    AVCodecContext* ctx = nullptr;
};

TEST_F(SinkTest, FfmpegSplitMessageIsOneStampedLine)
{
    CodecContext codec;
    ASSERT_NE(codec.ctx, nullptr);
    av_log(codec.ctx, AV_LOG_ERROR, "first part, ");
    // The piece before it ended without a line end, so this one continues the open line and must
    // get no stamp, no label and no codec prefix.
    av_log(codec.ctx, AV_LOG_ERROR, "second %s, ", "part");
    av_log(codec.ctx, AV_LOG_ERROR, "last part\n");
    av_log(codec.ctx, AV_LOG_WARNING, "next message\n");
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 2) << contents().toStdString();
    // The address differs in each run, so it is matched as any hexadecimal number. The square
    // brackets are escaped because they would otherwise form a character class.
    const QString prefix = " - FFmpeg: \\[h264 @ 0x[0-9a-f]+\\] ";
    EXPECT_TRUE(QRegularExpression("^" + kStamp + prefix + "first part, second part, last part\n$")
                    .match(got[0])
                    .hasMatch())
        << got[0].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + prefix + "next message\n$").match(got[1]).hasMatch())
        << got[1].toStdString();
}

TEST_F(SinkTest, FfmpegLineCutAt1024BytesStillEndsItsLine)
{
    const std::string longText(3000, 'x');
    av_log(nullptr, AV_LOG_ERROR, "%s\n", longText.c_str());
    av_log(nullptr, AV_LOG_ERROR, "after\n");
    const QStringList got = lines();
    // Had the cut swallowed the line end, "after" would have joined the first line and there would
    // be one line instead of two.
    ASSERT_EQ(got.size(), 2) << contents().left(200).toStdString();
    // FFmpeg's own 1024-byte line: 1022 bytes of text and the line end.
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: x{1022}\n$").match(got[0]).hasMatch())
        << got[0].size();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: after\n$").match(got[1]).hasMatch())
        << got[1].toStdString();

    // A cut piece that did not end its line leaves the line open.
    av_log(nullptr, AV_LOG_ERROR, "%s", longText.c_str());
    // The buffer holds 1023 bytes before its terminating zero. With no line end to keep, all of
    // them are text, and this message then completes the same line: 1023 x's and " tail".
    av_log(nullptr, AV_LOG_ERROR, " tail\n");
    // The whole file is read again, so the two earlier lines are still counted and the new one is
    // at index 2.
    const QStringList more = lines();
    ASSERT_EQ(more.size(), 3);
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: x{1023} tail\n$").match(more[2]).hasMatch())
        << more[2].size();
}

// Stream keys of launch requests, through each of the three handlers.
struct RedactionCase {
    const char* name;
    const char* text;
    const char* expected;
};

// The rows fix where a hidden value stops: at "&", at a space or at the end of the text. The minus
// signs in "-1-2" and the underscore in "A0A1A2A3_b4" belong to the value and must not leave a
// tail behind. Either parameter may come first, and names that merely begin alike, such as
// "rikeyless" and "ri", keep their values.
const RedactionCase kRedactionCases[] = {
    {"KeyAndId",
     "GET https://10.0.0.2:47984/launch?uniqueid=0123456789ABCDEF&appid=5&mode=1920x1080x60"
     "&rikey=00112233445566778899aabbccddeeff&rikeyid=1234567&localAudioPlayMode=0",
     "GET https://10.0.0.2:47984/launch?uniqueid=0123456789ABCDEF&appid=5&mode=1920x1080x60"
     "&rikey=REDACTED&rikeyid=REDACTED&localAudioPlayMode=0"},
    {"NegativeId", "resume?appid=1&rikey=A0A1A2A3_b4&rikeyid=-2147483647&sops=1",
     "resume?appid=1&rikey=REDACTED&rikeyid=REDACTED&sops=1"},
    {"IdBeforeKeyAtTheEnd", "q?x=1&rikeyid=-1-2&rikey=ff00ee", "q?x=1&rikeyid=REDACTED&rikey=REDACTED"},
    {"TwoRequests", "a&rikey=0a&rikeyid=7 then b&rikey=0b&rikeyid=-8 done",
     "a&rikey=REDACTED&rikeyid=REDACTED then b&rikey=REDACTED&rikeyid=REDACTED done"},
    {"NoKeys", "launch?appid=5&mode=1280x720x60&rikeyless=1&ri=2", "launch?appid=5&mode=1280x720x60&rikeyless=1&ri=2"},
};

class RedactionTest : public SinkTest, public ::testing::WithParamInterface<RedactionCase> {};

TEST_P(RedactionTest, ThroughEachHandler)
{
    const RedactionCase& c = GetParam();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "%s", c.text);
    qInfo("%s", c.text);
    // The rows are far shorter than FFmpeg's 1024-byte line, so its cut plays no part here.
    av_log(nullptr, AV_LOG_ERROR, "%s\n", c.text);
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 3) << contents().toStdString();
    // The texts hold "?" and ".", which mean something else in a pattern: unescaped,
    // "launch?appid" would make the "h" optional and never match the question mark.
    const QString expected = QRegularExpression::escape(QString::fromUtf8(c.expected));
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - SDL Info \\(0\\): " + expected + "\n$").match(got[0]).hasMatch())
        << got[0].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - Qt Info: " + expected + "\n$").match(got[1]).hasMatch())
        << got[1].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + " - FFmpeg: " + expected + "\n$").match(got[2]).hasMatch())
        << got[2].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Logging, RedactionTest, ::testing::ValuesIn(kRedactionCases),
                         [](const ::testing::TestParamInfo<RedactionCase>& info) { return info.param.name; });

TEST_F(SinkTest, RedactionChangesTheCallersLine)
{
    QString line = "x&rikey=abc&rikeyid=-1\n";
    // The line is taken by reference and redacted in place. This function adds neither stamp nor
    // line end, so the file must hold exactly what the caller's string holds afterwards.
    logToLoggerStream(line);
    EXPECT_EQ(line, "x&rikey=REDACTED&rikeyid=REDACTED\n");
    EXPECT_EQ(contents(), line);
}

TEST_F(SinkTest, RestoredHandlersNoLongerWrite)
{
    // Ends the sink before the messages are logged. The file is then read through its path, which
    // outlives the sink.
    sink_.reset();
    qInfo("after restore");
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "after restore");
    EXPECT_EQ(logtest::readLog(path_), QString());
}

} // namespace
