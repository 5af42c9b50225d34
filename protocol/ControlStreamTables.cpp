// The control stream's message tables: type codes and lengths per host
// generation, and the choice of tables a host profile makes.
#include "ControlStreamState.h"

namespace {

// Indexed by CTRL_IDX_*; CTRL_TYPE_NONE where a generation lacks the message.
const uint16_t kTypesG3[CTRL_IDX_COUNT] = {
    0x1407, 0x1410, 0x1404, 0x140C, 0x1417, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
const uint16_t kTypesG4[CTRL_IDX_COUNT] = {
    0x0606, 0x0609, 0x0604, 0x060A, 0x0611, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
const uint16_t kTypesG5[CTRL_IDX_COUNT] = {
    0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
const uint16_t kTypesG7[CTRL_IDX_COUNT] = {
    0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B,
    0x0100, 0x010E, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
const uint16_t kTypesG7E[CTRL_IDX_COUNT] = {
    0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B,
    0x0109, 0x010E, 0x5500, 0x5501, 0x5502, 0x5503,
};

const int16_t kLengthsG3[CTRL_IDX_COUNT] = {2, 16, 24, 32, 64, -1, -1, -1, -1, -1, -1, -1, -1};
const int16_t kLengthsG4[CTRL_IDX_COUNT] = {2, 1, 24, 32, 64, -1, -1, -1, -1, -1, -1, -1, -1};
const int16_t kLengthsLater[CTRL_IDX_COUNT] = {2, 1, 24, 32, 80, -1, -1, -1, -1, -1, -1, -1, -1};

const uint8_t kStartBG3[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0};
const uint8_t kStartBLater[1] = {0};

} // namespace

const uint8_t kStartAPayload[2] = {0, 0};

ControlProfile defaultControlProfile(void)
{
    return {CTRL_GEN_7, kTypesG7, kLengthsLater, kStartBLater, false, false, false, false};
}

ControlProfile controlProfileFor(const HOST_PROFILE* host)
{
    ControlProfile p = {};
    p.generation = host->controlGeneration;

    switch (p.generation) {
    case CTRL_GEN_3:
        p.types = kTypesG3;
        p.lengths = kLengthsG3;
        p.startB = kStartBG3;
        break;
    case CTRL_GEN_4:
        p.types = kTypesG4;
        p.lengths = kLengthsG4;
        p.startB = kStartBLater;
        break;
    case CTRL_GEN_5:
        p.types = kTypesG5;
        p.lengths = kLengthsLater;
        p.startB = kStartBLater;
        break;
    case CTRL_GEN_7:
        p.types = kTypesG7;
        p.lengths = kLengthsLater;
        p.startB = kStartBLater;
        break;
    case CTRL_GEN_7E:
        p.types = kTypesG7E;
        p.lengths = kLengthsLater;
        p.startB = kStartBLater;
        break;
    }

    p.encrypted = host->controlEncrypted;
    p.idrUsesStartA = host->controlIdrUsesStartA;
    p.pingMode = host->controlPeriodicPing;
    p.useTcp = host->controlOverTcp;
    return p;
}
