// Motion detection and OSD. Placeholder until they land: nothing is set up.
#include "mdosd.h"

#include "process.h"

int InitMd(const ProfileHandle *)
{
    trace_print("InitMd(): no motion detection in this build\n");
    return 0;
}

int InitOsd(const ProfileHandle *)
{
    trace_print("InitOsd(): no OSD in this build\n");
    return 0;
}

int UninitMdOsd(void) { return 0; }

MD_CTX_S *MdGetContext(void)
{
    static MD_CTX_S s_Ctx;
    return &s_Ctx;
}
