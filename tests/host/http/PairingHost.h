// The host side of PIN pairing for the loopback control host: the five
// "pair" stages and "unpair", written from what the client sends and
// expects. The host checks everything the client proves (its PIN proof, its
// signature) and can be told to misbehave at any stage.
#pragma once

#include "ControlHost.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace testhost {

class PairingHost {
public:
    enum class Fault {
        None,
        // Answers stage 1 without its certificate: busy with another pairing.
        Busy,
        // Answers "paired" 0 at the stage given to setFault.
        RefuseStage,
        // Stage 1 sends something that is not a certificate.
        GarbagePlaincert,
        // Stage 2 sends a challenge response one block too short.
        ShortChallengeResponse,
        // Stage 3 sends its secret without a signature.
        ShortPairingSecret,
        // Stage 3 signs its secret with a key that is not the certificate's.
        ForgedSignature,
        // Stage 1 never answers, like a host whose user never types the PIN.
        SilentStage1,
    };

    // Serves "pair" and "unpair" on the given host until destroyed; stop
    // the host before destroying this.
    explicit PairingHost(ControlHost& host);
    ~PairingHost();
    PairingHost(const PairingHost&) = delete;
    PairingHost& operator=(const PairingHost&) = delete;

    // The PIN the user "types" on the host.
    void setPin(std::string pin);
    // Like a real host, stage 1 waits until someone types the PIN on the
    // host (enterPin) and pairs with what was typed. Off: stage 1 answers at
    // once with the PIN set beforehand.
    void setHoldForPin(bool hold);
    // Types a PIN on the host: the stage 1 waiting for it, or else the next
    // one, pairs with it. Each PIN typed serves one attempt.
    void enterPin(std::string pin);
    // Ends every wait for a PIN (the stage answers "paired" 0); stage 1 no
    // longer waits afterwards. Call before stopping the host, whose stop
    // waits for the requests being served.
    void releaseWaits();
    // Gets a line when pairing makes progress: "PAIRING waiting for pin",
    // "PAIRING pin entered", "PAIRED", "PAIRING refused: <why>", "UNPAIRED".
    void setReporter(std::function<void(const std::string& line)> reporter);
    // SHA-256 from major version 7 on, SHA-1 before.
    void setMajorVersion(int major);
    void setFault(Fault fault, int stage = 0);

    int unpairCount() const;
    // Whether the client's proof and signature checked out at stage 4.
    bool clientProofVerified() const;
    // The certificate the client sent at stage 1.
    std::string clientCertPem() const;
    // What the host refused, if anything, as a short reason.
    std::string lastRefusal() const;

private:
    HttpReply pair(const HttpRequest& request);
    HttpReply unpair(const HttpRequest& request);
    HttpReply refuse(const std::string& reason);
    void report(const std::string& line);

    ControlHost& host_;
    mutable std::mutex mutex_;
    std::condition_variable pinTyped_;
    std::function<void(const std::string& line)> reporter_;
    std::string pin_ = "1234";
    bool holdForPin_ = false;
    bool released_ = false;
    bool waitingForPin_ = false;
    // Typed on the host and not yet used by a stage 1.
    std::string typedPin_;
    bool pinWasTyped_ = false;
    int major_ = 7;
    Fault fault_ = Fault::None;
    int faultStage_ = 0;

    // The exchange in progress.
    int stage_ = 0;
    std::string aesKey_;
    std::string clientCert_;
    std::string serverSecret_;
    std::string serverChallenge_;
    std::string clientHash_;
    bool proofVerified_ = false;
    int unpairs_ = 0;
    std::string lastRefusal_;
};

} // namespace testhost
