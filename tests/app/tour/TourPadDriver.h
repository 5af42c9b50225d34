// The gamepad of the tours that stream: an SDL virtual joystick made inside
// the program by the library tour_pad_preload, loaded into it with
// LD_PRELOAD (SDL's virtual joysticks exist only in the process that makes
// them, and this machine has no uinput). The library takes one command a
// line from a FIFO ("attach", "button a 1", "axis leftx 20000", "detach")
// and answers each on the program's standard error ("tour pad: ...").
#pragma once

#include "../cli/CliTestSupport.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

namespace streamtour {

class PadDriver {
public:
    PadDriver() = default;
    ~PadDriver()
    {
        if (commands_ >= 0) {
            close(commands_);
        }
    }
    PadDriver(const PadDriver&) = delete;
    PadDriver& operator=(const PadDriver&) = delete;

    // Makes the FIFO in dir and lays the variables that load the library
    // over env; empty on success, else what failed. The sanitizer's runtime
    // would insist on being the first library loaded: asanOptions are the
    // program's own, the link-order check switched off.
    std::string prepare(const std::string& libraryPath, const std::string& dir, const QString& asanOptions,
                        std::map<QString, QString>& env)
    {
        fifo_ = dir + "/pad-commands";
        if (mkfifo(fifo_.c_str(), 0600) != 0) {
            return "mkfifo " + fifo_;
        }
        // Read and write: opening waits for no reader, and a write never
        // fails while the program is gone.
        commands_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        if (commands_ < 0) {
            return "open " + fifo_;
        }
        const QString preload = qEnvironmentVariable("LD_PRELOAD");
        env["LD_PRELOAD"] = QString::fromStdString(libraryPath) + (preload.isEmpty() ? QString() : " " + preload);
        env["QV_TOUR_PAD_FIFO"] = QString::fromStdString(fifo_);
        env["ASAN_OPTIONS"] = asanOptions + ":verify_asan_link_order=0";
        return {};
    }

    // One command to the pad inside the program; true once the program
    // wrote the answer within the limit.
    bool send(clitest::Program& program, const std::string& command, const std::string& answer,
              std::chrono::milliseconds limit)
    {
        if (commands_ < 0) {
            return false;
        }
        const size_t before = program.err().toStdString().size();
        const std::string line = command + "\n";
        if (write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        return tour::waitUntil(
            [&] {
                // Reads what the program wrote as it waits a moment.
                program.running();
                return program.err().toStdString().find("tour pad: " + answer, before) != std::string::npos;
            },
            limit, std::chrono::milliseconds(50));
    }

private:
    std::string fifo_;
    int commands_ = -1;
};

} // namespace streamtour
