// The test host program holding pairing for the PIN typed on it ("pin NNNN"
// on its stdin), against the client's real pairing code: the right PIN
// pairs (the host then trusts the client over TLS), a wrong one fails as
// on a real host and needs a new PIN for the next attempt, a PIN typed
// before the request serves it, and quitting while a pairing waits ends
// the host instead of hanging it.
#include "../../protocol/LineProcess.h"
#include "TourHarness.h"

#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/nvpairingmanager.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;

// A pairing attempt on a thread of its own (stage 1 blocks until the PIN is
// typed on the host); any exception counts as a failure.
struct Attempt {
    std::future<NvPairingManager::PairingResult> result;
    QSslCertificate serverCert;
};

class HoldPairingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IdentityManager::get();
        ASSERT_TRUE(host_.started());
        std::string ready;
        ASSERT_TRUE(host_.take("READY ", ready, 60000));
        auto ports = linetest::lineFields(ready);
        EXPECT_EQ(ports["pin"], "typed");
        computer_.activeAddress = NvAddress("127.0.0.1", static_cast<uint16_t>(std::stoi(ports["http"])));
        computer_.httpsPort = static_cast<uint16_t>(std::stoi(ports["https"]));
        NvHTTP plain(computer_.activeAddress, 0, QSslCertificate(), true);
        appVersion_ = NvHTTP::getXmlString(plain.getServerInfo(NvHTTP::LogError), "appversion");
        ASSERT_FALSE(appVersion_.isEmpty());
    }

    void start(Attempt& attempt, const QString& pin)
    {
        attempt.result = std::async(std::launch::async, [this, &attempt, pin] {
            try {
                NvPairingManager pairing(&computer_);
                // A host that hangs fails the test instead of holding it.
                pairing.setPinEntryTimeout(90000);
                return pairing.pair(appVersion_, pin, attempt.serverCert);
            }
            catch (...) {
                return NvPairingManager::Failed;
            }
        });
    }

    NvPairingManager::PairingResult finish(Attempt& attempt)
    {
        if (attempt.result.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "the pairing attempt did not end";
            return NvPairingManager::Failed;
        }
        return attempt.result.get();
    }

    // The host's own view: does it take this client's certificate now?
    bool hostTrustsUs(const QSslCertificate& serverCert)
    {
        NvHTTP https(computer_.activeAddress, computer_.httpsPort, serverCert, true);
        const QString info = https.getServerInfo(NvHTTP::LogError);
        return https.lastServerInfoWasAuthenticated() && NvHTTP::getXmlString(info, "PairStatus") == "1";
    }

    QTemporaryDir dir_{QDir::tempPath() + "/qvtour-hold-XXXXXX"};
    linetest::LineProcess host_{TEST_HOST_PATH,
                                {"--hold-pairing", "--cache-dir", dir_.filePath("clips").toStdString()}};
    NvComputer computer_;
    QString appVersion_;
    std::string line_;
};

struct HoldCase {
    const char* name;
    bool typedBeforeRequest;
    const char* firstPin; // typed for the first attempt (whose PIN is 4826)
    NvPairingManager::PairingResult firstResult;
};

class HoldPairingCases : public HoldPairingTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldPairingCases, PairsWithThePinTypedOnTheHost)
{
    const HoldCase& c = GetParam();
    Attempt first;
    if (c.typedBeforeRequest) {
        host_.command(std::string("pin ") + c.firstPin);
        start(first, "4826");
    }
    else {
        start(first, "4826");
        ASSERT_TRUE(host_.take("PAIRING waiting for pin", line_, 60000));
        // Held: nothing comes back before the PIN is typed.
        EXPECT_EQ(first.result.wait_for(0s), std::future_status::timeout);
        host_.command(std::string("pin ") + c.firstPin);
    }
    ASSERT_TRUE(host_.take("PAIRING pin entered", line_, 60000));
    ASSERT_EQ(finish(first), c.firstResult);
    if (c.firstResult == NvPairingManager::Paired) {
        EXPECT_TRUE(host_.take("PAIRED", line_, 60000));
        EXPECT_TRUE(hostTrustsUs(first.serverCert));
        return;
    }
    // The client gives up the attempt; the PIN typed is used up, so the next
    // attempt waits for a new one.
    EXPECT_TRUE(host_.take("UNPAIRED", line_, 60000));
    Attempt second;
    start(second, "3071");
    ASSERT_TRUE(host_.take("PAIRING waiting for pin", line_, 60000));
    host_.command("pin 3071");
    ASSERT_EQ(finish(second), NvPairingManager::Paired);
    EXPECT_TRUE(hostTrustsUs(second.serverCert));
}

INSTANTIATE_TEST_SUITE_P(
    Pins, HoldPairingCases,
    ::testing::Values(HoldCase{"RightPinTypedWhileHeld", false, "4826", NvPairingManager::Paired},
                      HoldCase{"RightPinTypedBeforeTheRequest", true, "4826", NvPairingManager::Paired},
                      HoldCase{"WrongPinThenANewAttempt", false, "4862", NvPairingManager::PinWrong},
                      HoldCase{"WrongPinTypedBeforeTheRequest", true, "0000", NvPairingManager::PinWrong}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(HoldPairingTest, QuitWhilePairingIsHeldEndsTheHost)
{
    Attempt attempt;
    start(attempt, "4826");
    ASSERT_TRUE(host_.take("PAIRING waiting for pin", line_, 60000));
    host_.command("quit");
    // Its totals are the last thing it prints, after every server stopped.
    EXPECT_TRUE(host_.take("STATS ", line_, 60000)) << "the host hung on the held request";
    EXPECT_NE(finish(attempt), NvPairingManager::Paired);
}

TEST_F(HoldPairingTest, APinNeedsTheHoldOption)
{
    linetest::LineProcess plain(TEST_HOST_PATH, {"--cache-dir", dir_.filePath("clips").toStdString()});
    ASSERT_TRUE(plain.take("READY ", line_, 60000));
    plain.command("pin 1234");
    EXPECT_TRUE(plain.take("ERROR pin needs --hold-pairing", line_, 60000));
    host_.command("pin");
    EXPECT_TRUE(host_.take("ERROR pin needs the PIN", line_, 60000));
}

} // namespace
