// The RTSP module's record.
#include "RtspState.h"

RTSP_STATE RtspState;

void resetRtspState(void)
{
    RtspState.learned = RTSP_LEARNED{};
    RtspState.handshake = RTSP_HANDSHAKE{};
    // Value initialization leaves this at 0, but numbering starts at 1.
    RtspState.handshake.currentSeqNumber = 1;
}
