// The call table of the linked player library.
#include "mediaplayer.h"

const PlayerApi *VistrelPlayerApi(void)
{
    static const PlayerApi s_api = {
        PlayerCreate, PlayerSetNotify, PlayerOpen, PlayerPlay, PlayerStop, PlayerSetVideoPos, PlayerZoomVideo,
        PlayerResizeVideo, PlayerDiscardMedia, PlayerGetStreamFormat, PlayerGetStatistics, PlayerExtProc,
    };
    return &s_api;
}
