// The control stream's message tables: type codes and lengths per host
// generation, and the choice of tables a host profile makes.
#include "ControlStreamState.h"

#include <iterator>

namespace {

// Indexed by CTRL_IDX_*; CTRL_TYPE_NONE where a generation lacks the message.
const uint16_t kTypesG3[CTRL_IDX_COUNT] = {
    0x1407, 0x1410, 0x1404, 0x140C, 0x1417, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
// Same gaps as kTypesG3: only the first five messages have a code.
const uint16_t kTypesG4[CTRL_IDX_COUNT] = {
    0x0606, 0x0609, 0x0604, 0x060A, 0x0611, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
const uint16_t kTypesG5[CTRL_IDX_COUNT] = {
    0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, CTRL_TYPE_NONE,
    CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
// Against kTypesG5, position 5 changes from 0x0207 to 0x0206 and positions 6 to 8 are filled.
const uint16_t kTypesG7[CTRL_IDX_COUNT] = {
    0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B,
    0x0100, 0x010E, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE, CTRL_TYPE_NONE,
};
// Differs from kTypesG7 at positions 0 and 7 and fills the last four.
const uint16_t kTypesG7E[CTRL_IDX_COUNT] = {
    0x0302, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 0x010B,
    0x0109, 0x010E, 0x5500, 0x5501, 0x5502, 0x5503,
};

// The value -1 means no length is given here; passed on as a length it is refused by
// payloadUsable.
const int16_t kLengthsG3[CTRL_IDX_COUNT] = {2, 16, 24, 32, 64, -1, -1, -1, -1, -1, -1, -1, -1};
const int16_t kLengthsG4[CTRL_IDX_COUNT] = {2, 1, 24, 32, 64, -1, -1, -1, -1, -1, -1, -1, -1};
const int16_t kLengthsLater[CTRL_IDX_COUNT] = {2, 1, 24, 32, 80, -1, -1, -1, -1, -1, -1, -1, -1};

// Its 16 bytes match position 1 of kLengthsG3; the one-byte kStartBLater matches the 1 there in
// the other length tables.
const uint8_t kStartBG3[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0};
const uint8_t kStartBLater[1] = {0};

// Indexed by ControlGeneration.
struct GenerationTables {
    const uint16_t* types;
    const int16_t* lengths;
    const uint8_t* startB;
};
// The generation is used directly as the row number, so the rows must keep the enum's order; the
// assertion below checks only their count.
const GenerationTables kGenerationTables[] = {
    {kTypesG3, kLengthsG3, kStartBG3},        // CTRL_GEN_3
    {kTypesG4, kLengthsG4, kStartBLater},     // CTRL_GEN_4
    {kTypesG5, kLengthsLater, kStartBLater},  // CTRL_GEN_5
    {kTypesG7, kLengthsLater, kStartBLater},  // CTRL_GEN_7
    {kTypesG7E, kLengthsLater, kStartBLater}, // CTRL_GEN_7E
};
static_assert(std::size(kGenerationTables) == CTRL_GEN_7E + 1,
              "one row per control generation");

} // namespace

// A const at namespace scope stays private to its file unless declared extern before, so other
// files can use this only through a header declaration.
const uint8_t kStartAPayload[2] = {0, 0};

ControlProfile defaultControlProfile(void)
{
    // Positional: the values must follow the member order of ControlProfile.
    return {CTRL_GEN_7, kTypesG7, kLengthsLater, kStartBLater, false, false, false, false};
}

ControlProfile controlProfileFor(const HOST_PROFILE* host)
{
    ControlProfile p = {};
    p.generation = host->controlGeneration;

    // The cast turns a negative value into a huge one, so one comparison covers both ends of the
    // range.
    const size_t row = static_cast<size_t>(p.generation);
    // For a generation outside the table the three pointers stay null from the empty initialiser.
    if (row < std::size(kGenerationTables)) {
        const GenerationTables& tables = kGenerationTables[row];
        p.types = tables.types;
        p.lengths = tables.lengths;
        p.startB = tables.startB;
    }

    // These come from the host and not from the generation, so hosts of one generation can differ
    // in them.
    p.encrypted = host->controlEncrypted;
    p.idrUsesStartA = host->controlIdrUsesStartA;
    p.pingMode = host->controlPeriodicPing;
    p.useTcp = host->controlOverTcp;
    return p;
}
