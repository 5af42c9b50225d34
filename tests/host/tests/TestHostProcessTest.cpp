// The test host program started as a process: what a client reads from it
// before any stream (serverinfo per generation and pairing state, launch,
// the application list, the running game and quitting it, box art, pairing
// faults, and the commands that change them while it runs) and its RTSP
// refusal. Streams themselves are the end-to-end tests' business.
#include "../../protocol/LineProcess.h"
#include "ControlHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. runToEnd hands it to posix_spawn so that the host
// it starts sees the same environment as the test.
extern char** environ;

namespace {

// Splits one of the host's output lines at white space and cuts each word at its first '='. Words
// without one, such as the leading "READY", are dropped, and a repeated key keeps its last value.
// "READY http=5000 pin=4321" gives http as 5000 and pin as 4321; a value with a space in it would
// be cut short.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return out;
}

// Takes the text between the first plain opening tag and the first closing tag, with entities left
// as they are. For "<PairStatus>1</PairStatus>" the text starts at 0 + 10 + 2 = 12 and ends at 13,
// which gives "1". A missing element and an empty one both give an empty string, so a caller
// cannot tell them apart.
std::string xmlText(const std::string& xml, const std::string& tag)
{
    size_t start = xml.find("<" + tag + ">");
    size_t end = xml.find("</" + tag + ">");
    if (start == std::string::npos || end == std::string::npos) {
        return "";
    }
    start += tag.size() + 2;
    return xml.substr(start, end - start);
}

// Returns a TCP connection to the loopback address that the caller has to close, or -1.
// Close-on-exec keeps the descriptor out of host processes started while it is open.
int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive that waits longer than 20 seconds fails, which ends the read loops of the callers,
    // TLS ones included. Without it a host that never answers would hang the test. It also bounds
    // how long a stalled box art request can be held.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends text and reads until the peer closes.
std::string exchangePlain(uint16_t port, const std::string& text)
{
    // No error is reported separately: a refused connection, a failed send or a timeout shows as
    // an empty or shortened reply, which the caller's checks on the text then catch.
    int fd = connectTo(port);
    if (fd < 0) {
        return "";
    }
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Returns status line, headers and body unparsed. "Connection: close" asks the host to end the
// connection after its answer, which is what exchangePlain waits for; on a connection kept open it
// would read on until the receive timeout. The path goes out as given, so a query must already be
// encoded.
std::string httpGet(uint16_t port, const std::string& path)
{
    return exchangePlain(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// GET over TLS with the given client identity; empty when the handshake fails.
std::string httpsGet(uint16_t port, const std::string& path, const testhost::TlsCredentials& client)
{
    int fd = connectTo(port);
    if (fd < 0) {
        return "";
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!testhost::useCredentials(ctx, client)) {
        // ADD_FAILURE marks the test as failed without leaving the function. The ASSERT macros
        // return without a value and so do not compile in a function that returns a string.
        ADD_FAILURE() << "the client certificate does not load";
        SSL_CTX_free(ctx);
        close(fd);
        return "";
    }
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not take over the descriptor, so SSL_free leaves it open and it is closed
    // separately at the end.
    SSL_set_fd(ssl, fd);
    std::string reply;
    // Under TLS 1.3 a client can finish its side of the handshake before the server turns its
    // certificate down. The refusal then appears as a failing SSL_read, and the reply is empty
    // just as after a failed handshake.
    if (SSL_connect(ssl) == 1) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    // OpenSSL keeps its error queue per thread. Entries left by an expected refusal would
    // otherwise be there to confuse the error checks of the next TLS call on this thread.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return reply;
}

// A client certificate in a file for --paired-cert, removed afterwards.
class CertFile {
public:
    explicit CertFile(const std::string& pem)
    {
        // mkstemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/qvtesthost-cert-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            (void)!write(fd, pem.data(), pem.size());
            close(fd);
            // Set only once the file exists, so an empty path means that creation failed and the
            // destructor has nothing to remove.
            path_ = name;
        }
    }
    ~CertFile()
    {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    // The value for --paired-cert. The tests declare the CertFile before the Host that is given
    // this path, so it is destroyed after the Host and the file stays in place for as long as the
    // Host object lives.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A running host with the ports and PIN it announced. The constructor waits for the READY line; if
// the program does not start or the line does not come, both ports stay 0. A constructor cannot
// use the ASSERT macros, so each test checks http against 0 before it goes on.
struct Host {
    explicit Host(const std::vector<std::string>& arguments) : process(QVTESTHOST_PATH, arguments)
    {
        std::string line;
        if (process.started() && process.take("READY ", line, 30000)) {
            auto f = fields(line);
            // A READY line without this field yields an empty string here, and stoi throws on
            // that, so the test fails at once instead of going on with port 0.
            http = static_cast<uint16_t>(std::stoi(f["http"]));
            https = static_cast<uint16_t>(std::stoi(f["https"]));
            pin = f["pin"];
        }
    }
    // Tests type commands into the host and take its output lines through this, while their
    // requests go to the two ports.
    linetest::LineProcess process;
    uint16_t http = 0;
    uint16_t https = 0;
    std::string pin;
};

// Runs the host with its stdin at end of file (a host that starts quits at
// once); its exit status, and what it wrote on stderr.
int runToEnd(const std::vector<std::string>& arguments, std::string* errors)
{
    // Both ends are close-on-exec, so the child keeps neither of them and holds the pipe only as
    // its stderr.
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy made by dup2 does not inherit close-on-exec, which is why stderr survives the exec
    // while the pipe's own descriptors do not.
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // posix_spawn takes pointers to writable characters, so the arguments are copied. The copies
    // and the program name have to stay alive and unchanged until the spawn, because argv only
    // points into them.
    std::vector<std::string> copies = arguments;
    std::string program = QVTESTHOST_PATH;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than -1, so 0 is the one value that means
    // success.
    const bool spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end before it reads. While that is open the pipe never
    // reaches end of file and the loop below would not finish.
    close(err[1]);
    char buf[4096];
    ssize_t n;
    // Reading to the end comes before waitpid, since a host that filled the pipe would block on
    // its write and never exit. The text is appended, so the caller passes an empty string for
    // each run.
    while (spawned && (n = read(err[0], buf, sizeof(buf))) > 0) {
        errors->append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    int status = 0;
    // A failed spawn and a host ended by a signal both give -1, which no exit status can equal as
    // those run from 0 to 255.
    if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// One entry of the application list, kept as the text that was received. A field missing from the
// reply is an empty string, so it fails a comparison instead of passing as 0.
struct ListedApp {
    std::string id;
    std::string title;
    std::string hdr;
};

// Replaces the four entities below; others, such as numeric references, stay as they are. "&amp;"
// has to come last: "&amp;lt;" then becomes "&lt;", the text that was escaped, whereas decoding it
// first would leave an "&lt;" for the later step to turn into "<".
std::string xmlUnescape(std::string text)
{
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        // The search goes on behind the character just put in, so a decoded "&" is not read again
        // as the start of another entity: "&amp;amp;" ends as "&amp;".
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, strlen(entity), plain);
        }
    }
    return text;
}

// Cuts out each App element first and looks for the fields inside that piece, so a field missing
// from one application is not filled from the next. The closing bracket in "<App>" keeps
// "<AppTitle>" from matching. A refusal or an empty reply gives an empty list, which is how the
// tests recognise that a client was told nothing.
std::vector<ListedApp> listedApps(const std::string& xml)
{
    std::vector<ListedApp> apps;
    for (size_t at = xml.find("<App>"); at != std::string::npos; at = xml.find("<App>", at + 1)) {
        const std::string app = xml.substr(at, xml.find("</App>", at) - at);
        apps.push_back({xmlText(app, "ID"), xmlUnescape(xmlText(app, "AppTitle")), xmlText(app, "IsHdrSupported")});
    }
    return apps;
}

// Stage 1 of pairing as a client sends it, over plain HTTP.
std::string pairStage1(uint16_t port, const testhost::TlsCredentials& client)
{
    // The PEM text itself is sent in hex, two digits a byte with the high half first: the leading
    // '-' is 0x2d and becomes "2d". Reading the bytes as unsigned keeps the shifted value within 0
    // to 15, the valid indexes of the digits.
    static const char digits[] = "0123456789abcdef";
    std::string certHex;
    for (unsigned char c : client.certPem) {
        certHex += digits[c >> 4];
        certHex += digits[c & 15];
    }
    return httpGet(port, "/pair?uniqueid=0123456789ABCDEF&devicename=roth&updateState=1&phrase=getservercert"
                         "&salt=00112233445566778899aabbccddeeff&clientcert=" +
                             certHex);
}

// The launch request the tests share. The host repeats its appid, mode, sops, audio and controller
// values in the LAUNCH line that the paired client test compares word for word, so a change here
// needs the same change there.
const std::string kLaunchQuery = "/launch?uniqueid=0123456789ABCDEF&appid=1&mode=640x360x60&additionalStates=1"
                                 "&sops=0&rikey=000102030405060708090a0b0c0d0e0f&rikeyid=-5&localAudioPlayMode=0"
                                 "&remoteControllersBitmap=5";

TEST(TestHostProcess, ServerInfoShowsGenerationCodecsAndPin)
{
    // The arguments and the two serverinfo texts they must lead to. The first case names neither
    // generation nor codecs and so fixes the host's defaults, which the third also relies on for
    // the version.
    struct Case {
        std::vector<std::string> arguments;
        const char* appVersion;
        const char* codecs;
    };
    const Case cases[] = {
        {{"--pin", "4321"}, "7.1.431.-1", "65793"},
        {{"--pin", "4321", "--generation", "gfe", "--codecs", "h264,hevc"}, "7.1.431.0", "257"},
        {{"--pin", "4321", "--codecs", "h264"}, "7.1.431.-1", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appVersion + std::string(" ") + c.codecs);
        // Each case gets a host of its own, which is destroyed at the end of the pass before the
        // next one starts.
        Host host(c.arguments);
        ASSERT_NE(host.http, 0);
        EXPECT_NE(host.https, 0);
        EXPECT_EQ(host.pin, "4321");
        std::string reply = httpGet(host.http, "/serverinfo?uniqueid=0123456789ABCDEF");
        // rfind with position 0 can only match at the start, so this asks whether the reply begins
        // with the text. The same form is used throughout the tests.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        EXPECT_EQ(xmlText(reply, "appversion"), c.appVersion);
        EXPECT_EQ(xmlText(reply, "ServerCodecModeSupport"), c.codecs);
        EXPECT_EQ(xmlText(reply, "HttpsPort"), std::to_string(host.https));
        EXPECT_EQ(xmlText(reply, "PairStatus"), "0");
    }
}

TEST(TestHostProcess, PairedClientLaunchesAndGetsItsRtspPort)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    ASSERT_FALSE(cert.path().empty());
    Host host({"--paired-cert", cert.path()});
    ASSERT_NE(host.http, 0);
    // No --pin was given, yet READY still has to carry a PIN of four characters.
    EXPECT_EQ(host.pin.size(), 4u);

    std::string info = httpsGet(host.https, "/serverinfo?uniqueid=0123456789ABCDEF", client);
    EXPECT_EQ(xmlText(info, "PairStatus"), "1") << info;
    EXPECT_EQ(xmlText(info, "currentgame"), "0");

    std::string reply = httpsGet(host.https, kLaunchQuery, client);
    std::string url = xmlText(reply, "sessionUrl0");
    ASSERT_EQ(url.rfind("rtsp://127.0.0.1:", 0), 0u) << reply;
    std::string line;
    ASSERT_TRUE(host.process.take("LAUNCH ", line));
    EXPECT_EQ(line, "LAUNCH verb=launch appid=1 mode=640x360x60 sops=0 localaudio=0 gamepads=5");
    // The launch request alone makes the application the running game; no stream has been opened
    // at this point.
    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "1");

    // The session URL's port answers RTSP.
    uint16_t rtspPort = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    std::string options = exchangePlain(rtspPort, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(options.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << options;

    // A launch without the stream key is refused and reported.
    reply = httpsGet(host.https, "/launch?appid=1&mode=640x360x60", client);
    EXPECT_EQ(reply.find("<sessionUrl0>"), std::string::npos);
    ASSERT_TRUE(host.process.take("ERROR launch without", line));

    reply = httpsGet(host.https, "/cancel", client);
    EXPECT_NE(reply.find("<cancel>1</cancel>"), std::string::npos) << reply;
    ASSERT_TRUE(host.process.take("CANCEL", line));
    // The whole line is compared because "CANCEL ignored" starts with the same word and would also
    // satisfy the take above.
    EXPECT_EQ(line, "CANCEL");
    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "0");
    host.process.command("game");
    ASSERT_TRUE(host.process.take("GAME ", line));
    EXPECT_EQ(line, "GAME current=0");

    // A certificate the host never paired with gets no session.
    const testhost::TlsCredentials& stranger = testhost::selfSignedCredentials("qvtesthost stranger");
    // An empty reply passes as well, so the host may turn the stranger down in the handshake or in
    // an HTTP answer.
    EXPECT_EQ(httpsGet(host.https, kLaunchQuery, stranger).find("<sessionUrl0>"), std::string::npos);

    host.process.command("stats");
    ASSERT_TRUE(host.process.take("STATS ", line));
    // All counters are still 0 because the session got no further than an OPTIONS request.
    EXPECT_EQ(line, "STATS frames=0 keyframes=0 lostframes=0 audio=0 audiolost=0 inputs=0 datagrams=0 dropped=0");
}

// Names with commas, double quotes, capitals, a colon and XML's own
// characters reach the client as typed; the running game shows in
// serverinfo and in the game command; an ignored cancel is answered with
// success and changes nothing.
TEST(TestHostProcess, ListsItsAppsAndKeepsAGameWhoseCancelItIgnores)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    // The id ends at the first colon and a final ":hdr" is the flag, not part of the name.
    // Application 22 is therefore listed without it and with HDR set, while "a:b" keeps its colon.
    Host host({"--paired-cert", cert.path(), "--app", "1:Desktop", "--app", "22:Game, \"The\" Sequel:hdr", "--app",
               "3:MIXED case <&> a:b", "--running-game", "22", "--cancel-ignored"});
    ASSERT_NE(host.http, 0);

    const std::vector<ListedApp> apps = listedApps(httpsGet(host.https, "/applist", client));
    // An ASSERT, since the loop below uses the size of this list to index the three expected
    // entries.
    ASSERT_EQ(apps.size(), 3u);
    const ListedApp expected[] = {{"1", "Desktop", "0"}, {"22", "Game, \"The\" Sequel", "1"},
                                  {"3", "MIXED case <&> a:b", "0"}};
    for (size_t i = 0; i < apps.size(); i++) {
        EXPECT_EQ(apps[i].id, expected[i].id);
        EXPECT_EQ(apps[i].title, expected[i].title);
        EXPECT_EQ(apps[i].hdr, expected[i].hdr);
    }
    // Not for strangers.
    EXPECT_TRUE(listedApps(httpGet(host.http, "/applist")).empty());

    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "22");
    const std::string reply = httpsGet(host.https, "/cancel", client);
    EXPECT_NE(reply.find("<cancel>1</cancel>"), std::string::npos) << reply;
    std::string line;
    ASSERT_TRUE(host.process.take("CANCEL", line));
    EXPECT_EQ(line, "CANCEL ignored");
    // The answer was the one a real cancel gets, so the unchanged game can be seen only here and
    // in the host's own output.
    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "22");
    host.process.command("game");
    ASSERT_TRUE(host.process.take("GAME ", line));
    EXPECT_EQ(line, "GAME current=22");
}

// With no --app the list holds one application, whose id 1 is the one the shared launch request
// asks for.
TEST(TestHostProcess, WithoutAppsItListsTheDesktop)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    Host host({"--paired-cert", cert.path()});
    ASSERT_NE(host.http, 0);
    const std::vector<ListedApp> apps = listedApps(httpsGet(host.https, "/applist", client));
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].id, "1");
    EXPECT_EQ(apps[0].title, "Desktop");
}

// A refusing host answers "paired" 0 and says why; a busy one answers
// without its certificate; a sound one sends it.
TEST(TestHostProcess, PairingFaultsShowAtTheFirstStage)
{
    // A null fault starts the host without --pairing-fault, and a null report means that no output
    // line is awaited. "refuse" and "refuse:1" expect the same line, since a refusal without a
    // number applies to stage 1.
    struct Case {
        const char* fault;
        const char* paired;
        bool certificate;
        const char* report;
    };
    const Case cases[] = {
        {nullptr, "1", true, nullptr},
        {"refuse", "0", false, "PAIRING refused: told to refuse stage 1"},
        {"refuse:1", "0", false, "PAIRING refused: told to refuse stage 1"},
        {"busy", "1", false, nullptr},
    };
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost pairing client");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault != nullptr ? c.fault : "no fault");
        std::vector<std::string> arguments = {"--pin", "1234"};
        if (c.fault != nullptr) {
            arguments.insert(arguments.end(), {"--pairing-fault", c.fault});
        }
        Host host(arguments);
        ASSERT_NE(host.http, 0);
        const std::string reply = pairStage1(host.http, client);
        EXPECT_EQ(xmlText(reply, "paired"), c.paired) << reply;
        // xmlText gives an empty string for a missing certificate as well as for an empty one, so
        // both count as not sent.
        EXPECT_EQ(!xmlText(reply, "plaincert").empty(), c.certificate) << reply;
        std::string line;
        if (c.report != nullptr) {
            ASSERT_TRUE(host.process.take("PAIRING refused", line));
            EXPECT_EQ(line, c.report);
        }
    }
}

// A refusal at a later stage lets stage 1 through.
TEST(TestHostProcess, APairingRefusalAtALaterStageLetsTheFirstThrough)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost pairing client");
    Host host({"--pin", "1234", "--pairing-fault", "refuse:2"});
    ASSERT_NE(host.http, 0);
    const std::string reply = pairStage1(host.http, client);
    EXPECT_EQ(xmlText(reply, "paired"), "1") << reply;
    EXPECT_FALSE(xmlText(reply, "plaincert").empty());
    // The second stage goes over a new connection, and the uniqueid is the same as in the first
    // request.
    const std::string stage2 = httpGet(host.http, "/pair?uniqueid=0123456789ABCDEF&devicename=roth&updateState=1"
                                                  "&clientchallenge=00112233445566778899aabbccddeeff");
    EXPECT_EQ(xmlText(stage2, "paired"), "0") << stage2;
    std::string line;
    ASSERT_TRUE(host.process.take("PAIRING refused", line));
    EXPECT_EQ(line, "PAIRING refused: told to refuse stage 2");
}

TEST(TestHostProcess, BadValuesOfTheNewOptionsStopTheHost)
{
    // The first case is the control: valid options, after which the host reaches the end of its
    // input and exits with 0. In the others the host must exit with 2 and name the option.
    // "4::hdr" fails like "4:", because no name is left once the flag is taken off, and id 0 is
    // refused just as 0 stands for no game in the running command.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{"--app", "1:Desktop", "--app", "2:Game:hdr", "--running-game", "2", "--cancel-ignored", "--pairing-fault",
          "busy"},
         0, ""},
        {{"--app", "Desktop"}, 2, "--app takes ID:NAME"},
        {{"--app", "x:Desktop"}, 2, "--app takes ID:NAME"},
        {{"--app", "0:Desktop"}, 2, "--app takes ID:NAME"},
        {{"--app", "4:"}, 2, "--app takes ID:NAME"},
        {{"--app", "4::hdr"}, 2, "--app takes ID:NAME"},
        {{"--app"}, 2, "--app needs a value"},
        {{"--running-game", "-1"}, 2, "bad value for --running-game"},
        {{"--running-game", "two"}, 2, "bad value for --running-game"},
        {{"--pairing-fault", "refuse:6"}, 2, "--pairing-fault takes"},
        {{"--pairing-fault", "refuse:"}, 2, "--pairing-fault takes"},
        {{"--pairing-fault", "sometimes"}, 2, "--pairing-fault takes"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.arguments) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        // Created anew for each case because runToEnd appends; otherwise a message from an earlier
        // case could satisfy the search below.
        std::string errors;
        EXPECT_EQ(runToEnd(c.arguments, &errors), c.status) << errors;
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
}

TEST(TestHostProcess, RtspRefusalAnswersEveryRequestWithTheStatus)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    Host host({"--paired-cert", cert.path(), "--rtsp-refuse", "453"});
    ASSERT_NE(host.http, 0);
    // The refusal concerns RTSP alone, so the launch over HTTPS must still succeed and hand out a
    // session URL.
    std::string url = xmlText(httpsGet(host.https, kLaunchQuery, client), "sessionUrl0");
    ASSERT_FALSE(url.empty());
    uint16_t rtspPort = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // Each command has its own connection and no earlier steps, so PLAY is refused for the
    // configured status and not after a session was set up.
    for (const char* command : {"OPTIONS", "DESCRIBE", "PLAY"}) {
        std::string reply = exchangePlain(rtspPort, std::string(command) + " " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
        // The space after 453 fixes the whole number and leaves the reason text behind it open.
        EXPECT_EQ(reply.rfind("RTSP/1.0 453 ", 0), 0u) << command << ": " << reply;
        EXPECT_NE(reply.find("CSeq: 7\r\n"), std::string::npos);
    }
    // The refusing host still serves HTTP, and quits on request with its totals.
    EXPECT_EQ(xmlText(httpGet(host.http, "/serverinfo"), "appversion"), "7.1.431.-1");
    host.process.command("quit");
    std::string line;
    EXPECT_TRUE(host.process.take("STATS ", line));
}

} // namespace

namespace {

// The status and body of a raw HTTP reply.
std::pair<int, std::string> statusAndBody(const std::string& reply)
{
    // The first blank line ends the headers. A reply without it, or one that does not start as
    // HTTP/1.1, gives status 0, which no test case expects from a real request.
    const size_t end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return {0, ""};
    }
    // "HTTP/1.1 " is 9 characters long, so the number starts there and atoi stops at the space
    // behind it: "HTTP/1.1 404 Not Found" gives 404. The body starts after the 4 characters of the
    // blank line.
    return {std::atoi(reply.c_str() + 9), reply.substr(end + 4)};
}

// Reads four bytes with the highest first, as PNG stores its sizes: 00 00 01 2c gives 1 * 256 + 44
// = 300. The unsigned cast matters for bytes from 0x80 up, which would otherwise be sign-extended
// and set the upper bits. Past the end of the data it stops early and returns what it has.
uint32_t bigEndian32(const std::string& data, size_t at)
{
    uint32_t value = 0;
    for (size_t i = at; i < at + 4 && i < data.size(); i++) {
        value = (value << 8) | static_cast<uint8_t>(data[i]);
    }
    return value;
}

// "WxH:RRGGBB" of a PNG as the host makes it (its first pixel, read from the
// stored block that starts its image data), or "no png".
std::string pngFacts(const std::string& body)
{
    const std::string signature = "\x89PNG\r\n\x1a\n";
    const size_t idat = body.find("IDAT");
    // The zlib header (2), the stored block's header (5) and the row's filter byte.
    const size_t pixel = idat + 4 + 2 + 5 + 1;
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, whose type is at 12, width
    // at 16 and height at 20. The size is tested first because compare throws when its position
    // lies past the end. Without IDAT the pixel offset above has wrapped around to a small number,
    // so that case is ruled out before the offset is used.
    if (body.size() < 33 || body.rfind(signature, 0) != 0 || body.compare(12, 4, "IHDR") != 0 || idat == std::string::npos ||
        pixel + 3 > body.size()) {
        return "no png";
    }
    char text[64];
    // The casts keep colour bytes from 0x80 up from being sign-extended, which would print
    // "ffffffff" where "ff" belongs.
    snprintf(text, sizeof(text), "%ux%u:%02x%02x%02x", bigEndian32(body, 16), bigEndian32(body, 20),
             static_cast<uint8_t>(body[pixel]), static_cast<uint8_t>(body[pixel + 1]),
             static_cast<uint8_t>(body[pixel + 2]));
    return text;
}

// One command and what follows from it. With appId 0 no request is made, and status and body are
// not looked at, so body may be null only there.
struct ArtCase {
    const char* command;
    const char* reply;  // the host's answer to the command
    int appId;          // asked for afterwards (0: not asked)
    int status;
    const char* body;   // pngFacts of the body, or the body itself when it is no PNG
};

// The commands a test types into the running host, what it answers, and what
// a paired client gets afterwards: the application list and running game
// change under it, and each application's box art is what was set for it.
TEST(TestHostProcess, StdinCommandsChangeTheAppsTheRunningGameAndTheArt)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    Host host({"--paired-cert", cert.path(), "--app", "1:Desktop"});
    ASSERT_NE(host.http, 0);

    // The rows run in order against one host and build on each other, so moving one changes what
    // later ones expect. Application 5 is added and then renamed, which leaves the count at 3. Art
    // without a colour gets 4060c0. After the refused "art 5 0x10" the earlier 130x180 picture
    // must still be served, which shows that a bad command changes nothing.
    const ArtCase cases[] = {
        {"app 5:Late, \"Quoted\" Game: the sequel:hdr", "APPS count=2", 0, 0, nullptr},
        {"app 9:Ninth", "APPS count=3", 0, 0, nullptr},
        {"app 5:Renamed", "APPS count=3", 0, 0, nullptr},
        {"app 5", "ERROR app takes ID:NAME or ID:NAME:hdr", 0, 0, nullptr},
        {"app 0:Zero", "ERROR app takes ID:NAME or ID:NAME:hdr", 0, 0, nullptr},
        {"running 9", "GAME current=9", 0, 0, nullptr},
        {"running -1", "ERROR running takes an application id, 0 for none", 0, 0, nullptr},
        // No art set: an empty image body, as before these commands existed.
        {"game", "GAME current=9", 1, 200, ""},
        {"art 1 300x400 ff0000", "ART id=1 reply=png:300x400:ff0000", 1, 200, "300x400:ff0000"},
        {"art 5 130x180", "ART id=5 reply=png:130x180:4060c0", 5, 200, "130x180:4060c0"},
        {"art 9 garbage", "ART id=9 reply=garbage", 9, 200, "This is no image, only text where a PNG belongs."},
        {"art 9 404", "ART id=9 reply=404", 9, 404, ""},
        {"art 1 none", "ART id=1 reply=none", 1, 200, ""},
        {"art 5 0x10", "ERROR art takes ID WxH [RRGGBB], ID garbage, ID 404, ID none, ID stall or ID release", 5, 200,
         "130x180:4060c0"},
        {"art 5 10x10 red", "ERROR art takes ID WxH [RRGGBB], ID garbage, ID 404, ID none, ID stall or ID release", 0,
         0, nullptr},
        {"art 5 4097x1", "ERROR art takes ID WxH [RRGGBB], ID garbage, ID 404, ID none, ID stall or ID release", 0, 0,
         nullptr},
        {"art 5 404 now", "ERROR art takes ID WxH [RRGGBB], ID garbage, ID 404, ID none, ID stall or ID release", 0, 0,
         nullptr},
        {"art Desktop 10x10", "ERROR art takes an application id first", 0, 0, nullptr},
        {"art 5 release", "ART id=5 released=0", 0, 0, nullptr},
        {"art 5 stall now", "ERROR art stall takes nothing more", 5, 200, "130x180:4060c0"},
    };
    for (const ArtCase& c : cases) {
        SCOPED_TRACE(c.command);
        host.process.command(c.command);
        std::string line;
        // The first word of the expected answer, "APPS" for "APPS count=2". An answer of another
        // kind, such as an ERROR, then fails at the take, and one of the right kind with wrong
        // values at the comparison.
        const std::string prefix = std::string(c.reply).substr(0, std::string(c.reply).find(' '));
        ASSERT_TRUE(host.process.take(prefix + " ", line));
        EXPECT_EQ(line, c.reply);
        if (c.appId == 0) {
            continue;
        }
        const auto [status, body] =
            statusAndBody(httpsGet(host.https, "/appasset?appid=" + std::to_string(c.appId) + "&AssetType=2", client));
        EXPECT_EQ(status, c.status);
        const std::string facts = pngFacts(body);
        // A body that is no PNG is compared as it is, so the garbage text and the empty bodies are
        // checked exactly and a mismatch shows the content itself.
        EXPECT_EQ(facts == "no png" ? body : facts, c.body);
        // Taken for each request, so that the lines of one row do not remain to be matched by a
        // later one.
        ASSERT_TRUE(host.process.take("ASSET ", line));
        EXPECT_EQ(line.rfind("ASSET appid=" + std::to_string(c.appId) + " reply=", 0), 0u) << line;
    }

    // What the commands left: the list in the order added, the renamed one in
    // its place; the running game in serverinfo; art for strangers never.
    const std::vector<ListedApp> apps = listedApps(httpsGet(host.https, "/applist", client));
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].title, "Desktop");
    EXPECT_EQ(apps[1].id, "5");
    EXPECT_EQ(apps[1].title, "Renamed");
    // Application 5 was added with HDR; renaming it without ":hdr" has cleared the flag.
    EXPECT_EQ(apps[1].hdr, "0");
    EXPECT_EQ(apps[2].title, "Ninth");
    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "9");
    const testhost::TlsCredentials& stranger = testhost::selfSignedCredentials("qvtesthost stranger");
    // Application 5 still has its 130x180 picture at this point, so the missing PNG is due to the
    // client and not to absent art.
    EXPECT_EQ(pngFacts(statusAndBody(httpsGet(host.https, "/appasset?appid=5", stranger)).second), "no png");

    // The first application added at run time keeps a name with commas,
    // quotes and colons whole.
    host.process.command("app 5:Late, \"Quoted\" Game: the sequel:hdr");
    std::string line;
    ASSERT_TRUE(host.process.take("APPS ", line));
    // Adding id 5 again replaces "Renamed" where it stands, at index 1, and brings the HDR flag
    // back.
    const std::vector<ListedApp> renamed = listedApps(httpsGet(host.https, "/applist", client));
    ASSERT_EQ(renamed.size(), 3u);
    EXPECT_EQ(renamed[1].title, "Late, \"Quoted\" Game: the sequel");
    EXPECT_EQ(renamed[1].hdr, "1");

    host.process.command("running 0");
    ASSERT_TRUE(host.process.take("GAME ", line));
    EXPECT_EQ(xmlText(httpsGet(host.https, "/serverinfo", client), "currentgame"), "0");
    host.process.command("apps-clear");
    ASSERT_TRUE(host.process.take("APPS ", line));
    EXPECT_EQ(line, "APPS count=0");
    // A list emptied by command stays empty; the Desktop entry of a host started without
    // applications does not come back.
    EXPECT_TRUE(listedApps(httpsGet(host.https, "/applist", client)).empty());
}

// A stalled application's art is held until it is released, and then is the
// art set meanwhile; a request still held when the host quits does not keep
// it from quitting.
TEST(TestHostProcess, StalledArtIsHeldUntilReleasedOrTheHostQuits)
{
    const testhost::TlsCredentials& client = testhost::selfSignedCredentials("qvtesthost paired client");
    CertFile cert(client.certPem);
    Host host({"--paired-cert", cert.path(), "--app", "1:Desktop", "--app", "7:Seventh"});
    ASSERT_NE(host.http, 0);

    std::string line;
    host.process.command("art 7 stall");
    ASSERT_TRUE(host.process.take("ART ", line));
    EXPECT_EQ(line, "ART id=7 stall");
    std::string held;
    // httpsGet blocks until the art is released, so it needs a thread of its own while the test
    // types commands. The thread writes to held, which is therefore read only after the join.
    std::thread asking([&] { held = httpsGet(host.https, "/appasset?appid=7", client); });
    // Waiting for this line makes sure that the request has reached the host. Released any
    // earlier, there might be nothing held and the count below would not be 1.
    ASSERT_TRUE(host.process.take("ASSET ", line));
    EXPECT_EQ(line, "ASSET appid=7 held");
    // Another application's art is not held meanwhile.
    EXPECT_EQ(statusAndBody(httpsGet(host.https, "/appasset?appid=1", client)).first, 200);
    ASSERT_TRUE(host.process.take("ASSET ", line));
    EXPECT_EQ(line, "ASSET appid=1 reply=none");

    // New art alone does not end the stall. It is the release that answers the waiting request,
    // with the picture set by then and not the one in place when it was asked for.
    host.process.command("art 7 64x32 00ff00");
    ASSERT_TRUE(host.process.take("ART ", line));
    host.process.command("art 7 release");
    ASSERT_TRUE(host.process.take("ART ", line));
    EXPECT_EQ(line, "ART id=7 released=1");
    asking.join();
    EXPECT_EQ(pngFacts(statusAndBody(held).second), "64x32:00ff00");
    ASSERT_TRUE(host.process.take("ASSET ", line));
    EXPECT_EQ(line, "ASSET appid=7 reply=png:64x32:00ff00");
    // Released: later requests are answered at once.
    EXPECT_EQ(pngFacts(statusAndBody(httpsGet(host.https, "/appasset?appid=7", client)).second), "64x32:00ff00");

    host.process.command("art 7 stall");
    ASSERT_TRUE(host.process.take("ART ", line));
    // The reply is dropped, since this part is about the host being able to quit with a request
    // open.
    std::thread stillHeld([&] { httpsGet(host.https, "/appasset?appid=7", client); });
    ASSERT_TRUE(host.process.take("ASSET appid=7 held", line));
    host.process.command("quit");
    EXPECT_TRUE(host.process.take("STATS ", line));
    // Joined only after the host has reported its totals. The blocked request returns when its
    // connection ends, or at the latest when the receive timeout runs out.
    stillHeld.join();
}

} // namespace
