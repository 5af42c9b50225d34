/*
 * Plays a streaming host for tests: it answers HTTP pairing, app and launch requests, runs the
 * RTSP handshake and sends a prepared clip, audio and control messages to the client. A launch
 * stores the key, OPTIONS makes sure an idle session with bound ports exists, SETUP names those
 * ports, ANNOUNCE fixes the stream and starts loading the clip, and PLAY starts the senders. One
 * worker thread creates and ends sessions; other threads hand it work through post() or call().
 * mutex_ guards the session, launch, app and totals state, and box art and the clip cache have
 * locks of their own. Session ids let late callbacks and clip loads notice that their session has
 * been replaced.
 */
#include "StreamHost.h"

#include "InputDecoder.h"
#include "SenderSupport.h"

#include <Quorvalen.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>

namespace testhost {

namespace {

// SETUP replies carry this same value for each stream and session, so it cannot be used to tell
// sessions apart.
constexpr const char* kSessionHeader = "DEADBEEFCAFE;timeout = 90";
// A client that played the stream but never opened its control connection is given up after this.
constexpr auto kControlConnectTimeout = std::chrono::seconds(30);

// Opus layouts the host offers for surround sound (the 2-channel layout is fixed).
struct SurroundLayout {
    // A coupled Opus stream carries two channels and the others one, so channels equals streams
    // plus coupled: 4 + 2 = 6 and 5 + 3 = 8.
    int channels;
    int streams;
    int coupled;
    // Only the first `channels` entries count; the 6-channel layout leaves the last two at zero.
    std::array<uint8_t, 8> mapping;
};
// Both the DESCRIBE offer and the audio sender set up by PLAY read this table, so what is offered
// and what is sent stay the same.
constexpr SurroundLayout kSurround[] = {
    {6, 4, 2, {0, 1, 4, 5, 2, 3}},
    {8, 5, 3, {0, 1, 4, 5, 6, 7, 2, 3}},
};

// The 4:4:4 bit is tested apart from the codec, so an HEVC 4:4:4 format gives "hevc-444". A format
// with neither the AV1 nor the HEVC bits is named as H.264.
std::string codecName(int format)
{
    const std::string chroma = (format & VIDEO_MASK_444) ? "-444" : "";
    if (format & VIDEO_MASK_AV1) {
        return "av1" + chroma;
    }
    if (format & VIDEO_MASK_HEVC) {
        return "hevc" + chroma;
    }
    return "h264" + chroma;
}

// HDR mode on and the display's metadata as the open-source host sends them:
// BT.2020 primaries and D65 white in units of 0.00002, 1000 cd/m2 peak,
// 0.005 cd/m2 black, MaxCLL 1000 and MaxFALL 400, little-endian after the
// enable byte.
std::vector<uint8_t> hdrModePayload()
{
    // The primaries come as x,y pairs in the order red, green, blue, then white: 35400 * 0.00002 =
    // 0.708 is red x. Black is in units of 0.0001, so 50 means 0.005. Thirteen values make 26
    // bytes after the enable byte, 27 in all.
    const uint16_t values[] = {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450, 1000, 50, 1000, 400, 0};
    std::vector<uint8_t> payload = {1};
    for (uint16_t v : values) {
        // Low byte first: 35400 is 0x8A48 and goes out as 48 8A.
        payload.push_back(static_cast<uint8_t>(v));
        payload.push_back(static_cast<uint8_t>(v >> 8));
    }
    return payload;
}

// Accepts text only when all of it is one decimal number that fits; "60x", "" and "-" fail. On
// failure *value is left as it was, so callers must look at the result first.
bool parseNumber(const std::string& text, long long* value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    *value = v;
    return true;
}

// Takes exactly 32 hex digits of either case, two per byte with the high digit first: "1f" gives 1
// * 16 + 15 = 31. A bad digit late in the text leaves the earlier bytes of key already written, so
// the key is to be used only after true.
bool parseHexKey(const std::string& text, unsigned char key[16])
{
    if (text.size() != 32) {
        return false;
    }
    for (int i = 0; i < 16; i++) {
        unsigned value = 0;
        for (int j = 0; j < 2; j++) {
            char c = text[static_cast<size_t>(2 * i + j)];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                              : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        key[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// A missing parameter and an empty one look the same to callers; parseNumber and parseHexKey then
// reject both.
std::string param(const HttpRequest& request, const std::string& name)
{
    auto it = request.params.find(name);
    return it != request.params.end() ? it->second : std::string();
}

// Protocol errors travel in the status_code attribute of the XML root; the HTTP status stays at
// the default of HttpReply.
HttpReply xmlReply(const std::string& body)
{
    HttpReply reply;
    reply.body = body;
    return reply;
}

HttpReply notPaired()
{
    return xmlReply("<root status_code=\"401\" status_message=\"The client is not authorized. Certificate "
                    "verification failed.\"/>");
}

// Reads exactly eight bytes, so the caller must have checked the length. It goes from the last
// byte down: 05 01 followed by six zeros gives 0x105, or 261.
uint64_t le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

void putBigEndian32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// Bitwise CRC-32 as PNG uses it, over data from offset `from` to the end, so putChunk can leave
// out the length field it has already written.
uint32_t crc32Of(const std::string& data, size_t from)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < data.size(); i++) {
        crc ^= static_cast<uint8_t>(data[i]);
        for (int bit = 0; bit < 8; bit++) {
            // 0 - 1 is all ones and 0 - 0 is zero, which makes the low bit a mask: the polynomial
            // is mixed in only when the bit shifted out was set.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// Appends length, type, data and CRC. The length counts the data alone while the CRC covers type
// and data, which is why typeAt is taken after the length is written. type must be the four-letter
// chunk name.
void putChunk(std::string& png, const char* type, const std::string& data)
{
    putBigEndian32(png, static_cast<uint32_t>(data.size()));
    const size_t typeAt = png.size();
    png += type;
    png += data;
    putBigEndian32(png, crc32Of(png, typeAt));
}

// The mask drops a possible top byte, so six digits and the terminator fit the buffer; 255 gives
// "0000ff".
std::string hex6(uint32_t rgb)
{
    char text[8];
    snprintf(text, sizeof(text), "%06x", rgb & 0xFFFFFFu);
    return text;
}

} // namespace

// Builds a whole PNG in memory: signature, IHDR, one IDAT and IEND. Sizes outside 1..4096 give an
// empty string. That limit keeps the pixel data near 50 MB at most, well within the 32-bit chunk
// length.
std::string solidPng(int width, int height, uint32_t rgb)
{
    if (width < 1 || height < 1 || width > 4096 || height > 4096) {
        return {};
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBigEndian32(header, static_cast<uint32_t>(width));
    putBigEndian32(header, static_cast<uint32_t>(height));
    // The length is given because the zero bytes would otherwise end the string after the second
    // byte.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    putChunk(png, "IHDR", header);

    // Each row: filter type 0, then the pixels.
    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; y++) {
        raw += '\0';
        for (int x = 0; x < width; x++) {
            raw += static_cast<char>((rgb >> 16) & 0xFF);
            raw += static_cast<char>((rgb >> 8) & 0xFF);
            raw += static_cast<char>(rgb & 0xFF);
        }
    }
    // A zlib stream of stored (uncompressed) blocks: no library needed.
    std::string zlib = "\x78\x01";
    // A stored block holds at most 65535 bytes, so larger images need several. A 200x200 image has
    // 200 * 601 = 120200 raw bytes, split into 65535 and 54665.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t length = std::min<size_t>(raw.size() - at, 65535);
        const bool last = at + length == raw.size();
        // Stored blocks end on a byte boundary, so the header bits fill one whole byte here: 1 for
        // the final block, 0 for the others.
        zlib += static_cast<char>(last ? 1 : 0);
        zlib += static_cast<char>(length & 0xFF);
        zlib += static_cast<char>(length >> 8);
        // The length is followed by its complement, both low byte first; a decoder rejects the
        // block when they disagree. 54665 is 0xD589, sent as 89 D5 76 2A.
        zlib += static_cast<char>(~length & 0xFF);
        zlib += static_cast<char>((~length >> 8) & 0xFF);
        zlib.append(raw, at, length);
        at += length;
        if (last) {
            break;
        }
    }
    // Adler-32 of the raw bytes, not of the blocks around them; zlib wants it big-endian at the
    // end of the stream. One black pixel is four zero bytes, giving a = 1, b = 4 and the trailer
    // 00 04 00 01.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putBigEndian32(zlib, (b << 16) | a);
    putChunk(png, "IDAT", zlib);
    putChunk(png, "IEND", "");
    return png;
}

// The text that appAsset prints after "reply=", so a test can tell what was served, such as
// "png:600x800:0000ff".
std::string ArtReply::describe() const
{
    switch (kind) {
    case Kind::Png:
        return "png:" + std::to_string(width) + "x" + std::to_string(height) + ":" + hex6(color);
    case Kind::Garbage:
        return "garbage";
    case Kind::Missing:
        return "404";
    case Kind::None:
        break;
    }
    return "none";
}

// yuv444 adds the 4:4:4 modes only of codecs that are enabled; alone, with all three codecs off,
// it gives 0.
int codecModeSupport(bool h264, bool hevc, bool av1, bool yuv444)
{
    int modes = (h264 ? CODEC_MODE_H264 : 0) | (hevc ? CODEC_MODE_HEVC : 0) | (av1 ? CODEC_MODE_AV1 : 0);
    if (yuv444) {
        modes |= (h264 ? CODEC_MODE_H264_444 : 0) | (hevc ? CODEC_MODE_HEVC_444 : 0) | (av1 ? CODEC_MODE_AV1_444 : 0);
    }
    return modes;
}

// Collects the attributes first, then checks them, so their order in the body does not matter.
// *stream is written only on success; on failure *error names the first attribute that failed.
// When the configured bitrate is present but bad the request fails, without falling back to the
// initial bitrate.
bool parseAnnounce(const std::string& sdp, AnnouncedStream* stream, std::string* error)
{
    // "a=<name>:<value> " lines; the first of a repeated name counts.
    std::map<std::string, std::string> attributes;
    std::istringstream lines(sdp);
    std::string line;
    while (std::getline(lines, line)) {
        // Values may end in a space and a carriage return; left in place, they would make
        // parseNumber reject "60 \r".
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.compare(0, 2, "a=") != 0) {
            continue;
        }
        // The name ends at the first colon, so a value may hold colons of its own.
        size_t colon = line.find(':', 2);
        if (colon == std::string::npos) {
            continue;
        }
        attributes.emplace(line.substr(2, colon - 2), line.substr(colon + 1));
    }
    // Absent and malformed look alike here, so an optional attribute that does not parse leaves
    // the default in place.
    auto number = [&](const char* name, long long* value) {
        auto it = attributes.find(name);
        return it != attributes.end() && parseNumber(it->second, value);
    };
    // The range is checked while the value is still a long long, so the cast to int cannot cut it
    // off.
    auto required = [&](const char* name, long long low, long long high, int* out) {
        long long value;
        if (!number(name, &value) || value < low || value > high) {
            *error = std::string("missing or bad ") + name;
            return false;
        }
        *out = static_cast<int>(value);
        return true;
    };

    AnnouncedStream s;
    if (!required("x-nv-video[0].clientViewportWd", 16, 8192, &s.width) ||
        !required("x-nv-video[0].clientViewportHt", 16, 8192, &s.height) ||
        !required("x-nv-video[0].maxFPS", 1, 1000, &s.fps) ||
        !required("x-nv-video[0].packetSize", 64, 65535, &s.packetSize)) {
        return false;
    }
    // The open-source host is told the configured bitrate; others get the encoder's share of it.
    if (!required(attributes.count("x-qv-video.configuredBitrateKbps") ? "x-qv-video.configuredBitrateKbps"
                                                                        : "x-nv-video[0].initialBitrateKbps",
                  1, 1000000, &s.bitrateKbps)) {
        return false;
    }
    long long value;
    // H.264 is the fallback for a missing or unknown format number. The codec must be settled
    // before the chroma check below, which turns it into its 4:4:4 variant.
    s.format = VIDEO_H264;
    if (number("x-nv-vqos[0].bitStreamFormat", &value)) {
        s.format = value == 2 ? VIDEO_AV1 : value == 1 ? VIDEO_HEVC : VIDEO_H264;
    }
    if (number("x-ss-video[0].chromaSamplingType", &value) && value == 1) {
        s.format = s.format == VIDEO_AV1 ? VIDEO_AV1_444 : s.format == VIDEO_HEVC ? VIDEO_HEVC_444 : VIDEO_H264_444;
    }
    // Two separate bits: 1 asks for the v2 control encryption and 2 for encrypted video, so 3 sets
    // both.
    if (number("x-ss-general.encryptionEnabled", &value)) {
        s.controlV2 = (value & 0x1) != 0;
        s.videoEncrypted = (value & 0x2) != 0;
    }
    // Audio encryption is the 0x20 bit of the general feature flags (167 rather than 135).
    if (number("x-nv-general.featureFlags", &value)) {
        s.audioEncrypted = (value & 0x20) != 0;
    }
    if (number("x-nv-audio.surround.numChannels", &value)) {
        if (value != 2 && value != 6 && value != 8) {
            *error = "unsupported channel count " + std::to_string(value);
            return false;
        }
        s.channels = static_cast<int>(value);
    }
    if (number("x-nv-aqos.packetDuration", &value)) {
        if (value != 5 && value != 10) {
            *error = "unsupported audio packet duration " + std::to_string(value);
            return false;
        }
        s.packetDurationMs = static_cast<int>(value);
    }
    *stream = s;
    return true;
}

// Starts no thread; start() does that. The callbacks run on several threads, among them the worker
// and the clip loaders, and print is sometimes called with mutex_ or artMutex_ held, so it must
// not call back into methods that take these locks.
StreamHost::StreamHost(HostOptions options, LineFn print, LineFn frame)
    : options_(std::move(options)), print_(std::move(print)), frame_(std::move(frame))
{
}

StreamHost::~StreamHost()
{
    shutdown();
}

// The two kinds of host differ only in the last number, 0 or -1; the quad is handed to the video
// sender as its host version.
std::array<int, 4> StreamHost::versionQuad() const
{
    return options_.gfe ? std::array<int, 4>{7, 1, 431, 0} : std::array<int, 4>{7, 1, 431, -1};
}

// Brings up the worker, a first session, RTSP and then HTTP. On false the parts already started
// keep running until shutdown(). A failed UDP bind does not fail the start: it is printed, and the
// next OPTIONS tries to prepare a session again.
bool StreamHost::start(std::string* error)
{
    // The worker must exist before the first call(), which would otherwise wait forever for its
    // task.
    worker_ = std::thread([this] { workerLoop(); });
    call([this] { prepareSession(); });

    // RTSP first: a launch reply names its port.
    RtspHostConfig config;
    config.bindAddress = options_.address;
    // rtspReply returns an answer for each request, so the replies RtspHost would build itself are
    // not used.
    config.overrideReply = [this](const RtspRequest& r) { return rtspReply(r); };
    rtsp_ = std::make_unique<RtspHost>(config);
    if (!rtsp_->start()) {
        *error = "cannot listen for RTSP on " + options_.address;
        return false;
    }

    http_.setBindAddress(options_.address, options_.httpPort, options_.httpsPort);
    http_.setGeneration(options_.gfe ? HostGeneration::Gfe : HostGeneration::Sunshine);
    {
        // With no apps configured the list is a single "Desktop" with id 1.
        std::lock_guard<std::mutex> lock(mutex_);
        apps_ = options_.apps.empty() ? std::vector<HostApp>{{1, "Desktop", false}} : options_.apps;
        http_.setApps(apps_);
        runningGame_ = options_.runningGame;
    }
    for (const std::string& pem : options_.pairedCerts) {
        http_.addPairedClient(pem);
    }
    pairing_ = std::make_unique<PairingHost>(http_);
    pairing_->setPin(options_.pin);
    pairing_->setMajorVersion(7);
    pairing_->setHoldForPin(options_.holdPairingForPin);
    pairing_->setReporter(print_);
    pairing_->setFault(options_.pairingFault, options_.pairingFaultStage);
    // The handlers are in place before http_.start(), so the first request already finds them.
    http_.setCommandHandler("serverinfo", [this](const HttpRequest& r) { return serverInfo(r); });
    http_.setCommandHandler("launch", [this](const HttpRequest& r) { return launch(r, false); });
    http_.setCommandHandler("resume", [this](const HttpRequest& r) { return launch(r, true); });
    http_.setCommandHandler("cancel", [this](const HttpRequest& r) { return cancel(r); });
    http_.setCommandHandler("appasset", [this](const HttpRequest& r) { return appAsset(r); });
    if (!http_.start()) {
        *error = "cannot serve HTTP/HTTPS: " + http_.startError();
        return false;
    }
    return true;
}

// Stops things in the order of who waits for whom: held requests are released, the servers stop,
// the worker ends the stream and leaves, and the clip loaders are joined last. A second call
// returns at once.
void StreamHost::shutdown()
{
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    // A pairing held for its PIN would keep the control host from stopping.
    if (pairing_) {
        pairing_->releaseWaits();
    }
    // Nor would a held box-art request.
    {
        // Set under the lock so a request that has just tested its wait condition cannot go to
        // sleep and miss the notification.
        std::lock_guard<std::mutex> lock(artMutex_);
        artShutDown_ = true;
    }
    artReleased_.notify_all();
    // No new requests while the stream ends.
    http_.stop();
    // The worker is still running at this point because an OPTIONS request may be waiting in
    // call() for it to finish a task.
    if (rtsp_) {
        rtsp_->stop();
    }
    if (worker_.joinable()) {
        call([this] {
            endStream("quit", true);
            std::lock_guard<std::mutex> lock(mutex_);
            session_.reset();
        });
        {
            // The worker looks at this flag only when its queue is empty, so tasks queued before
            // it are still run.
            std::lock_guard<std::mutex> lock(workMutex_);
            workerStopping_ = true;
        }
        workChanged_.notify_all();
        worker_.join();
    }
    // RTSP has stopped, so no new loaders appear. Joining waits for a clip still being encoded;
    // the task it then posts stays in the queue, since the worker is gone.
    std::vector<std::thread> loaders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loaders.swap(loaders_);
    }
    for (std::thread& t : loaders) {
        t.join();
    }
    pairing_.reset();
}

// Queues a task and returns at once. Tasks run one at a time, in the order they were posted.
void StreamHost::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        work_.push_back(std::move(task));
    }
    workChanged_.notify_all();
}

// Runs a task on the worker and waits for it. It must not be used from the worker itself, which
// would wait for its own queue, nor with mutex_ held, since the tasks take that lock.
void StreamHost::call(std::function<void()> task)
{
    // std::function needs a copyable task and a promise cannot be copied, so the promise is
    // shared.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([task = std::move(task), done] {
        task();
        done->set_value();
    });
    finished.wait();
}

void StreamHost::workerLoop()
{
    std::unique_lock<std::mutex> lock(workMutex_);
    while (true) {
        // The timeout makes the worker look for an abandoned stream every half second even when
        // nothing is posted.
        workChanged_.wait_for(lock, std::chrono::milliseconds(500), [&] { return workerStopping_ || !work_.empty(); });
        if (!work_.empty()) {
            std::function<void()> task = std::move(work_.front());
            work_.pop_front();
            // Released while the task runs, so other threads, and callbacks set off by the task,
            // can post meanwhile.
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (workerStopping_) {
            return;
        }
        lock.unlock();
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // A client that sent PLAY and has no control connection after 30 seconds is dropped at
            // the next idle check, about half a second later at most when no tasks are queued.
            abandoned = session_ && session_->playing && !session_->controlConnected &&
                        std::chrono::steady_clock::now() - session_->playedAt > kControlConnectTimeout;
        }
        if (abandoned) {
            // Both locks are free here; endStream takes mutex_ itself and may run for a while.
            endStream("no control connection", false);
        }
        lock.lock();
    }
}

// Worker thread only. Builds a session whose UDP ports are already bound, so SETUP can name them
// before any sender starts. If a bind fails the half-built session is dropped and session_ stays
// empty, which SETUP answers with 503.
void StreamHost::prepareSession()
{
    auto session = std::make_unique<Session>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callbacks below keep this id rather than a pointer, so one that arrives after its
        // session was replaced is recognised and ignored.
        session->id = nextSessionId_++;
    }
    const uint64_t id = session->id;
    session->video = std::make_unique<VideoSender>();
    session->audio = std::make_unique<AudioSender>();
    session->control = std::make_unique<ControlStreamHost>();
    if (!session->video->bind(options_.address.c_str()) || !session->audio->bind(options_.address.c_str()) ||
        !session->control->bind(options_.address.c_str())) {
        print_("ERROR cannot bind the stream's UDP ports on " + options_.address);
        return;
    }
    session->control->setGarbage(options_.garbage, options_.seed, options_.garbageSeconds);
    ControlStreamHost::Events events;
    // session_ is set only at the end of prepareSession, so an event before that would find no
    // match. Clients learn the control port from SETUP, which needs session_ to be set.
    events.connected = [this, id] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ && session_->id == id) {
            session_->controlConnected = true;
            print_("CONTROL connected");
            if (options_.hdr) {
                session_->control->send(kCtrlHdrMode, hdrModePayload());
                print_("HDR on");
            }
        }
    };
    events.message = [this, id](uint16_t type, const std::vector<uint8_t>& payload) {
        onControlMessage(id, type, payload);
    };
    events.error = [this](const std::string& text) { print_("ERROR control: " + text); };
    // Posted instead of run here, because ending the stream stops the very control host that is
    // making this callback.
    events.disconnected = [this, id] { post([this, id] { endStreamIf(id, "client disconnected"); }); };
    session->control->start(std::move(events));
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
}

// Drops a disconnect that belongs to an earlier session. session_ cannot change between the check
// and endStream, since only the worker replaces it and this runs on the worker.
void StreamHost::endStreamIf(uint64_t id, const std::string& reason)
{
    bool current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = session_ && session_->id == id;
    }
    if (current) {
        endStream(reason, true);
    }
}

// Worker thread only. Ends the current session, if there is one, adds its counts to the totals and
// prepares the next one. The reason is printed and also steers the code: "quit" is the one that
// leaves no new session behind.
void StreamHost::endStream(const std::string& reason, bool graceful)
{
    std::unique_ptr<Session> s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but stopped without it: control callbacks take mutex_, and
        // stopping with it held could leave both sides waiting. From here on such callbacks find
        // no session and return.
        s = std::move(session_);
    }
    if (s) {
        s->video->stop();
        s->audio->stop();
        s->control->stop(graceful);
        // Read after the senders have stopped, so the counts are final.
        VideoSendStats v = s->video->stats();
        AudioSendStats a = s->audio->stats();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            totals_.add(v, a, s->inputs);
        }
        // A session that never reached PLAY ends silently.
        if (s->playing) {
            print_("AUDIO packets=" + std::to_string(a.packets) + " lost=" + std::to_string(a.lost));
            print_("ENDED " + reason);
        }
    }
    if (reason != "quit") {
        prepareSession();
    }
}

// Does nothing before start() has created the pairing side or after shutdown() has removed it.
void StreamHost::enterPin(const std::string& pin)
{
    if (pairing_) {
        pairing_->enterPin(pin);
    }
}

// Sends the termination reason, gives the client time to leave and then ends the stream, even when
// the message could not be sent. The caller is blocked until all of this is done.
void StreamHost::terminate(uint32_t code)
{
    call([this, code] {
        ControlStreamHost* control = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!session_ || !session_->playing) {
                print_("ERROR no stream to terminate");
                return;
            }
            // The pointer stays valid after the lock is released because only worker tasks destroy
            // a session, and this is one.
            control = session_->control.get();
        }
        // The reason travels big-endian in four bytes.
        const bool sent =
            control->sendNow(kCtrlTermination,
                             {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                              static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)},
                             5000);
        print_(sent ? "TERMINATION sent" : "ERROR termination not sent");
        // The client drops its connection when it reads the message.
        control->waitForDisconnect(2000);
        endStream("terminate", true);
    });
}

// Ends the stream without a graceful control disconnect, as if the host had dropped off the
// network.
void StreamHost::vanish()
{
    call([this] {
        bool playing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            playing = session_ && session_->playing;
        }
        if (!playing) {
            print_("ERROR no stream to vanish from");
            return;
        }
        endStream("vanish", false);
    });
}

// False unless a stream is playing and its control connection is up. The message is sent with
// mutex_ held, so the worker cannot take the session away in between.
bool StreamHost::sendHostMessage(uint16_t type, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_ || !session_->playing || !session_->controlConnected) {
        return false;
    }
    session_->control->send(type, payload);
    return true;
}

void StreamHost::printStats()
{
    Totals t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // totals_ holds ended streams only, so the running one is added to a copy. With 300 frames
        // ended and 120 running this prints 420 while totals_ stays at 300, and nothing is counted
        // twice when the stream ends.
        t = totals_;
        if (session_) {
            t.add(session_->video->stats(), session_->audio->stats(), session_->inputs);
        }
    }
    print_("STATS frames=" + std::to_string(t.frames) + " keyframes=" + std::to_string(t.keyFrames) +
           " lostframes=" + std::to_string(t.lostFrames) + " audio=" + std::to_string(t.audio) +
           " audiolost=" + std::to_string(t.audioLost) + " inputs=" + std::to_string(t.inputs) +
           " datagrams=" + std::to_string(t.datagrams) + " dropped=" + std::to_string(t.dropped));
}

void StreamHost::printGame()
{
    int running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = runningGame_;
    }
    print_("GAME current=" + std::to_string(running));
}

HttpReply StreamHost::serverInfo(const HttpRequest& request)
{
    // The control host keeps every request; this one is polled all the time.
    http_.clearRequests();
    // Over plain HTTP, or without a verified certificate, the client is told it is not paired,
    // whatever it did before.
    const bool paired = request.https && request.clientVerified;
    int running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = runningGame_;
    }
    std::string xml = ControlHost::serverInfoFor(options_.gfe ? HostGeneration::Gfe : HostGeneration::Sunshine, "",
                                                 paired, running, http_.httpsPort());
    // Swaps the text between the first opening and closing tag of that name; when either is
    // missing the XML stays as it is.
    auto replaceElement = [&xml](const std::string& name, const std::string& value) {
        const std::string open = "<" + name + ">";
        const std::string close = "</" + name + ">";
        size_t start = xml.find(open);
        size_t end = xml.find(close);
        if (start != std::string::npos && end != std::string::npos) {
            xml.replace(start + open.size(), end - start - open.size(), value);
        }
    };
    replaceElement("ServerCodecModeSupport",
                   std::to_string(codecModeSupport(options_.h264, options_.hevc, options_.av1, options_.yuv444)));
    if (!options_.hostName.empty()) {
        replaceElement("hostname", options_.hostName);
    }
    return xmlReply(xml);
}

// Serves both launch and resume. It stores the key for the coming handshake and names the RTSP
// address; no stream starts until ANNOUNCE and PLAY.
HttpReply StreamHost::launch(const HttpRequest& request, bool resume)
{
    if (!(request.https && request.clientVerified)) {
        return notPaired();
    }
    Launch launch;
    long long appId = 0;
    long long keyId = 0;
    // Checked before the configured refusal, so a malformed request gets 400 even on a host set to
    // refuse launches.
    if (!parseNumber(param(request, "appid"), &appId) || !parseHexKey(param(request, "rikey"), launch.key) ||
        !parseNumber(param(request, "rikeyid"), &keyId)) {
        print_("ERROR " + std::string(resume ? "resume" : "launch") + " without appid, rikey or rikeyid: " +
               request.query);
        return xmlReply("<root status_code=\"400\" status_message=\"Missing or bad launch parameters\"/>");
    }
    if (options_.launchRefuse != 0) {
        print_("LAUNCH refused verb=" + std::string(resume ? "resume" : "launch"));
        return xmlReply("<root status_code=\"" + std::to_string(options_.launchRefuse) +
                        "\" status_message=\"Launch refused by the test host\"/>");
    }
    // The key id may arrive as a negative number; the cast keeps its low 32 bits, so -1 becomes
    // 0xFFFFFFFF.
    launch.keyId = static_cast<uint32_t>(keyId);
    launch.valid = true;
    print_("LAUNCH verb=" + std::string(resume ? "resume" : "launch") + " appid=" + std::to_string(appId) +
           " mode=" + param(request, "mode") + " sops=" + param(request, "sops") +
           " localaudio=" + param(request, "localAudioPlayMode") +
           " gamepads=" + param(request, "remoteControllersBitmap"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        launch_ = launch;
        // A resume keeps the game that is already running, whatever appid it names, and sets one
        // only when none runs.
        if (!resume || runningGame_ == 0) {
            runningGame_ = static_cast<int>(appId);
        }
    }
    std::string url = "rtsp://" + options_.address + ":" + std::to_string(rtsp_->port());
    return xmlReply("<root status_code=\"200\"><sessionUrl0>" + url + "</sessionUrl0>" +
                    (resume ? "<resume>1</resume>" : "<gamesession>1</gamesession>") + "</root>");
}

// Clears the running game only; a stream that is playing goes on.
HttpReply StreamHost::cancel(const HttpRequest& request)
{
    if (!(request.https && request.clientVerified)) {
        return notPaired();
    }
    // The client is told the cancel worked while runningGame_ keeps its value, so the next
    // serverinfo still shows the game.
    if (options_.cancelIgnored) {
        print_("CANCEL ignored");
        return xmlReply("<root status_code=\"200\"><cancel>1</cancel></root>");
    }
    // Reported once done: a test that reads the line and then asks for the
    // running game must see none.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runningGame_ = 0;
    }
    print_("CANCEL");
    return xmlReply("<root status_code=\"200\"><cancel>1</cancel></root>");
}

// Replaces the app with the same id in place, or adds it at the end, and returns the new count.
// The whole list is handed on under the lock, so two changes cannot reach http_ in the wrong
// order.
size_t StreamHost::setApp(const HostApp& app)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto same = std::find_if(apps_.begin(), apps_.end(), [&app](const HostApp& a) { return a.id == app.id; });
    if (same != apps_.end()) {
        *same = app;
    }
    else {
        apps_.push_back(app);
    }
    http_.setApps(apps_);
    return apps_.size();
}

size_t StreamHost::clearApps()
{
    std::lock_guard<std::mutex> lock(mutex_);
    apps_.clear();
    http_.setApps(apps_);
    return 0;
}

void StreamHost::setRunningGame(int appId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    runningGame_ = appId;
}

// Replaces any earlier answer for the app. A held request looks its answer up after release, so
// art set during the stall is what it gets.
void StreamHost::setArt(int appId, const ArtReply& reply)
{
    std::lock_guard<std::mutex> lock(artMutex_);
    art_[appId] = reply;
}

void StreamHost::stallArt(int appId)
{
    std::lock_guard<std::mutex> lock(artMutex_);
    // emplace keeps an existing entry, so stalling an app twice does not lose the count of
    // requests already held.
    stalled_.emplace(appId, 0);
}

// Ends the stall and wakes the held requests, returning how many there were; 0 when the app was
// not stalled.
int StreamHost::releaseArt(int appId)
{
    int held = 0;
    {
        std::lock_guard<std::mutex> lock(artMutex_);
        auto it = stalled_.find(appId);
        if (it != stalled_.end()) {
            held = it->second;
            stalled_.erase(it);
            // A counter, not a flag: if the app is stalled again before a held request wakes, that
            // request still sees the number has changed and goes on.
            releases_[appId]++;
        }
    }
    artReleased_.notify_all();
    return held;
}

HttpReply StreamHost::appAsset(const HttpRequest& request)
{
    if (!(request.https && request.clientVerified)) {
        return notPaired();
    }
    long long appId = 0;
    // The range check makes the cast to int below exact.
    if (!parseNumber(param(request, "appid"), &appId) || appId < INT32_MIN || appId > INT32_MAX) {
        print_("ERROR appasset without appid: " + request.query);
        HttpReply reply;
        reply.httpStatus = 404;
        return reply;
    }
    const int id = static_cast<int>(appId);
    ArtReply art;
    {
        std::unique_lock<std::mutex> lock(artMutex_);
        auto stalled = stalled_.find(id);
        if (stalled != stalled_.end() && !artShutDown_) {
            stalled->second++;
            // Read under the same lock that releaseArt takes, so a release cannot slip in between
            // this reading and the wait.
            const uint64_t releasesBefore = releases_[id];
            print_("ASSET appid=" + std::to_string(id) + " held");
            artReleased_.wait(lock, [&] { return artShutDown_ || releases_[id] != releasesBefore; });
        }
        // Looked up only now, after any wait. An app without an entry keeps the default ArtReply.
        auto it = art_.find(id);
        if (it != art_.end()) {
            art = it->second;
        }
    }
    print_("ASSET appid=" + std::to_string(id) + " reply=" + art.describe());
    HttpReply reply;
    reply.contentType = "image/png";
    switch (art.kind) {
    case ArtReply::Kind::Png:
        reply.body = solidPng(art.width, art.height, art.color);
        break;
    case ArtReply::Kind::Garbage:
        reply.body = "This is no image, only text where a PNG belongs.";
        break;
    case ArtReply::Kind::Missing:
        reply.httpStatus = 404;
        reply.contentType = "text/plain";
        break;
    // An empty body with the PNG content type and the default status.
    case ArtReply::Kind::None:
        break;
    }
    return reply;
}

std::string StreamHost::describeBody() const
{
    std::string extra;
    if (!options_.gfe) {
        // Touch, pen and controller motion reach this host; it can encrypt control (v2), video and audio.
        extra += "a=x-ss-general.featureFlags:3\r\n";
        extra += "a=x-ss-general.encryptionSupported:7\r\n";
        extra += "a=x-ss-general.encryptionRequested:0\r\n";
    }
    for (const SurroundLayout& layout : kSurround) {
        // The numbers are joined without separators, which works because each is a single digit.
        // The two layouts give 642014523 and 85301456723: channels, streams, coupled, then the
        // mapping.
        extra += "a=fmtp:97 surround-params=" + std::to_string(layout.channels) + std::to_string(layout.streams) +
                 std::to_string(layout.coupled);
        for (int i = 0; i < layout.channels; i++) {
            extra += std::to_string(layout.mapping[static_cast<size_t>(i)]);
        }
        extra += "\r\n";
    }
    return describeBodyFor(options_.hevc, options_.av1, true, extra);
}

// Answers the handshake and moves the session through its states: OPTIONS clears an old
// announcement, ANNOUNCE sets it, and PLAY needs it. Whatever changes or replaces a session goes
// through call(), made with mutex_ released.
std::optional<std::string> StreamHost::rtspReply(const RtspRequest& request)
{
    const std::string* cseqHeader = request.header("CSeq");
    const std::string cseq = cseqHeader != nullptr ? *cseqHeader : "0";
    if (options_.rtspDelayMs > 0) {
        // A slow host: the client sees no answer for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.rtspDelayMs));
    }
    if (options_.rtspRefuse != 0) {
        return "RTSP/1.0 " + std::to_string(options_.rtspRefuse) + " Refused\r\nCSeq: " + cseq + "\r\n\r\n";
    }
    // Ends after the CSeq line, so each branch adds its own headers and the blank line that closes
    // them.
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
    const std::string& command = request.command;

    if (command == "OPTIONS") {
        // A new handshake: a stream still running belongs to a client that is gone.
        bool replace, missing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replace = session_ && session_->playing;
            missing = !session_;
            if (session_ && !replace) {
                // An idle session is reused with its ports, but PLAY must wait for a new ANNOUNCE.
                session_->announced = false;
            }
        }
        // endStream prepares a fresh session before call() returns, so the SETUP that follows gets
        // new ports.
        if (replace) {
            call([this] { endStream("replaced", true); });
        }
        else if (missing) {
            call([this] {
                bool none;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Checked again on the worker: a task ahead in the queue may have prepared a
                    // session since the first look.
                    none = !session_;
                }
                if (none) {
                    prepareSession();
                }
            });
        }
        return ok + "\r\n";
    }
    if (command == "DESCRIBE") {
        std::string body = describeBody();
        return ok + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    if (command == "SETUP") {
        // Zero stands for having no session and becomes a 503. A target naming neither audio nor
        // video gets the control port.
        uint16_t port = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (session_) {
                port = request.target.find("audio") != std::string::npos   ? session_->audio->port()
                       : request.target.find("video") != std::string::npos ? session_->video->port()
                                                                           : session_->control->port();
            }
        }
        if (port == 0) {
            return "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        return ok + "Session: " + kSessionHeader + "\r\nTransport: server_port=" + std::to_string(port) + "\r\n\r\n";
    }
    if (command == "ANNOUNCE") {
        AnnouncedStream stream;
        std::string error;
        if (!parseAnnounce(request.body, &stream, &error)) {
            print_("ERROR ANNOUNCE: " + error);
            return "RTSP/1.0 400 Bad Request\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_) {
            return "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        // Only reported; the handshake goes on with the default contents of launch_.
        if (!launch_.valid) {
            print_("ERROR stream set up without a launch: no key");
        }
        session_->announced = true;
        session_->stream = stream;
        // Copied, so a later launch with another key does not change the stream already announced.
        session_->launch = launch_;
        // Hosts from 7.1.431 on put every control message in the envelope.
        session_->control->setEnvelope(true, stream.controlV2, launch_.key);
        ClipSpec spec;
        spec.format = stream.format;
        spec.width = stream.width;
        spec.height = stream.height;
        spec.fps = stream.fps;
        spec.bitrateKbps = stream.bitrateKbps;
        spec.seconds = options_.clipSeconds;
        spec.cacheDir = options_.cacheDir;
        // Encoding may take a while; the reply must not wait for it.
        const uint64_t id = session_->id;
        // The thread keeps the session id, so a clip that finishes after the session was replaced
        // is dropped. Finished threads stay in loaders_ until shutdown() joins them.
        loaders_.emplace_back([this, id, spec] { loadClipFor(id, spec); });
        return ok + "\r\n";
    }
    if (command == "PLAY") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_ || !session_->announced) {
            return "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        Session& s = *session_;
        // A repeated PLAY is answered the same way but starts nothing twice.
        if (s.playing) {
            return ok + "\r\n";
        }
        s.playing = true;
        s.playedAt = std::chrono::steady_clock::now();
        const AnnouncedStream& st = s.stream;
        print_("STREAM codec=" + codecName(st.format) + " width=" + std::to_string(st.width) +
               " height=" + std::to_string(st.height) + " fps=" + std::to_string(st.fps) +
               " bitrate=" + std::to_string(st.bitrateKbps) + " packetsize=" + std::to_string(st.packetSize) +
               " fec=" + std::to_string(options_.fecPercent) + " videoenc=" + (st.videoEncrypted ? "1" : "0") +
               " audioenc=" + (st.audioEncrypted ? "1" : "0") + " controlenc=1 channels=" +
               std::to_string(st.channels));

        AudioSendParams audio;
        audio.channels = st.channels;
        // Stereo matches no entry, so the sender keeps its default stream counts and mapping.
        for (const SurroundLayout& layout : kSurround) {
            if (layout.channels == st.channels) {
                audio.streams = layout.streams;
                audio.coupledStreams = layout.coupled;
                audio.mapping = layout.mapping;
            }
        }
        audio.packetDurationMs = st.packetDurationMs;
        audio.encrypt = st.audioEncrypted;
        memcpy(audio.key, s.launch.key, 16);
        audio.keyId = s.launch.keyId;
        audio.lossPercent = options_.lossPercent;
        audio.reorder = options_.reorder;
        // One off from the video seed, so the two senders do not start from the same random
        // sequence.
        audio.seed = options_.seed + 1;
        audio.garbage = options_.garbage;
        audio.garbageSeconds = options_.garbageSeconds;
        audio.log = options_.audioLog;
        // The failure is only printed; PLAY still succeeds and video can run without audio.
        if (!s.audio->start(audio)) {
            print_("ERROR cannot start the audio sender");
        }
        // Starts video only if the clip has already loaded; otherwise the loader's task does it
        // later.
        maybeStartVideo(s);
        return ok + "\r\n";
    }
    return "RTSP/1.0 501 Not Implemented\r\nCSeq: " + cseq + "\r\n\r\n";
}

// Runs on a loader thread. It takes the clip from memory when an earlier stream used the same one,
// else loads it, and hands it to the worker. On failure it prints the error and the stream stays
// without video.
void StreamHost::loadClipFor(uint64_t id, ClipSpec spec)
{
    const std::string name = spec.cacheDir + "/" + clipCacheName(spec);
    std::shared_ptr<const std::vector<ClipFrame>> clip;
    {
        // Held only around the map, so a slow encode does not block other loaders. Two loads of
        // the same clip may overlap; the later one simply replaces the entry.
        std::lock_guard<std::mutex> lock(clipMutex_);
        auto it = clips_.find(name);
        if (it != clips_.end()) {
            clip = it->second;
        }
    }
    std::string error;
    if (!clip) {
        auto frames = std::make_shared<std::vector<ClipFrame>>();
        if (loadClip(spec, frames.get(), &error) && !frames->empty()) {
            clip = frames;
            std::lock_guard<std::mutex> lock(clipMutex_);
            clips_[name] = clip;
        }
        else if (error.empty()) {
            // A load that succeeds with no frames sets no error text, so one is supplied here.
            error = "empty clip";
        }
    }
    if (!clip) {
        print_("ERROR clip: " + error);
        return;
    }
    post([this, id, clip] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ && session_->id == id) {
            session_->clip = clip;
            maybeStartVideo(*session_);
        }
    });
}

// Called with mutex_ held from PLAY and from the clip task. Video needs both, and whichever comes
// second starts it.
void StreamHost::maybeStartVideo(Session& s)
{
    if (!s.playing || !s.clip || s.videoStarted) {
        return;
    }
    // Set before the start is tried, so a failed start is reported once and not tried again.
    s.videoStarted = true;
    VideoSendParams video;
    video.format = s.stream.format;
    video.fps = s.stream.fps;
    video.packetSize = s.stream.packetSize;
    video.fecPercent = options_.fecPercent;
    video.hostVersion = versionQuad();
    video.encrypt = s.stream.videoEncrypted;
    memcpy(video.key, s.launch.key, 16);
    video.keyId = s.launch.keyId;
    video.lossPercent = options_.lossPercent;
    video.reorder = options_.reorder;
    video.seed = options_.seed;
    video.garbage = options_.garbage;
    video.garbageSeconds = options_.garbageSeconds;
    video.corruptFrames = options_.corruptVideoFrames;
    video.notice = print_;
    video.clip = s.clip;
    video.report = frame_;
    if (!s.video->start(video)) {
        print_("ERROR cannot start the video sender");
    }
}

// Called for messages on the control connection; those of an ended or replaced session are dropped
// by their id.
void StreamHost::onControlMessage(uint64_t id, uint16_t type, const std::vector<uint8_t>& payload)
{
    // Taken before the lock, so waiting for it is not counted as transit.
    const uint64_t arrivedNs = options_.inputTimes ? monotonicNs() : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_ || session_->id != id) {
        return;
    }
    Session& s = *session_;
    switch (type) {
    case kCtrlStartA:
        // The first one opens the stream; every later one asks for an IDR frame.
        if (!s.startASeen) {
            s.startASeen = true;
            break;
        }
        print_("IDR-REQUEST");
        s.video->requestIdr();
        break;
    case kCtrlInvalidateRefs:
        // The two frame numbers take 16 bytes. A shorter message prints nothing but still leads to
        // a key frame.
        if (payload.size() >= 16) {
            print_("INVALIDATE first=" + std::to_string(le64(payload.data())) +
                   " last=" + std::to_string(le64(payload.data() + 8)));
        }
        // This host cannot re-encode from an older reference: a key frame repairs the loss.
        s.video->requestIdr();
        break;
    case kCtrlInput:
        s.inputs++;
        print_("INPUT " + describeInputPacket(payload.data(), payload.size()) +
               (options_.inputTimes ? " at=" + std::to_string(arrivedNs) : std::string()));
        break;
    default:
        break;
    }
}

} // namespace testhost
