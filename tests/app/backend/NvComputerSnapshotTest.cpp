/*
 * Checks that NvComputer::snapshot() returns a faithful and consistent copy of a record that
 * another thread is rewriting. One test compares a copy field by field; the other runs a writer
 * thread against a reading loop and counts copies whose fields belong to different states. Both
 * fill the record through a helper that holds the record's own lock for the whole change.
 */
#include "backend/nvcomputer.h"

#include <QWriteLocker>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Two complete states a polling thread might write; a reader must see one
// or the other, never a mix.
void writeState(NvComputer& computer, bool second)
{
    // The lock is held until the function returns, so all four fields change as one step for
    // anyone who takes the same lock.
    QWriteLocker locker(&computer.lock);
    computer.hostName = second ? QStringLiteral("second-host-with-a-long-name") : QStringLiteral("first");
    computer.uuid = second ? QStringLiteral("22222222-2222") : QStringLiteral("11111111-1111");
    computer.currentGame = second ? 2 : 1;
    QList<NvApp> apps;
    for (int i = 0; i < (second ? 2 : 1); i++) {
        NvApp app;
        app.id = i + 1;
        app.name = QStringLiteral("app %1").arg(i);
        apps.append(app);
    }
    computer.appList = apps;
}

TEST(NvComputerSnapshot, CopiesTheRecord)
{
    NvComputer computer;
    writeState(computer, true);
    computer.mac = QByteArray::fromHex("001122334455");
    computer.state = NvComputer::ComputerState::Online;

    const NvComputer copy = computer.snapshot();
    EXPECT_EQ(copy.hostName, computer.hostName);
    EXPECT_EQ(copy.uuid, computer.uuid);
    EXPECT_EQ(copy.appList, computer.appList);
    EXPECT_EQ(copy.mac, computer.mac);
    EXPECT_EQ(copy.state, computer.state);
}

TEST(NvComputerSnapshot, NeverSeesAHalfWrittenRecord)
{
    NvComputer computer;
    // The record must hold a complete state before the loop starts; a default one would match
    // neither state and count as mixed.
    writeState(computer, false);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        bool second = true;
        while (!done.load()) {
            writeState(computer, second);
            second = !second;
        }
    });

    int mixed = 0;
    for (int i = 0; i < 5000; i++) {
        const NvComputer copy = computer.snapshot();
        // The uuid decides which state the copy claims to be, and the other fields must then agree
        // with it.
        const bool second = copy.uuid == QStringLiteral("22222222-2222");
        const bool consistent = second ? copy.hostName == QStringLiteral("second-host-with-a-long-name") &&
                                             copy.currentGame == 2 && copy.appList.size() == 2
                                       : copy.hostName == QStringLiteral("first") && copy.currentGame == 1 &&
                                             copy.appList.size() == 1;
        if (!consistent) {
            mixed++;
        }
    }
    // The flag must be set before join(), because the writer loops until it sees it.
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
