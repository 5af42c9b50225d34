// The host side of PIN pairing for the loopback control host: the five
// "pair" stages and "unpair", written from what the client sends and
// expects. The host checks everything the client proves (its PIN proof, its
// signature) and can be told to misbehave at any stage.
#pragma once

#include "ControlHost.h"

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

    ControlHost& host_;
    mutable std::mutex mutex_;
    std::string pin_ = "1234";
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
