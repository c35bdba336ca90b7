// libmoru: the shared library of the device programs. One header per module,
// in a folder per concern under src/; this one pulls in the modules that most
// programs use.
#ifndef MORU_H
#define MORU_H

#include "auth/md5.h"
#include "console/console.h"
#include "containers/easyqueue.h"
#include "containers/linkedlist.h"
#include "ini/inifile.h"
#include "net/cgiqueue.h"
#include "net/knet.h"
#include "net/s_sock.h"
#include "recording/rvfdecode.h"
#include "recording/rvfile.h"
#include "recording/rvformat.h"
#include "recording/rvfrtp.h"
#include "recording/storage.h"
#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"
#include "sys/cmdline.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/sig_handler.h"
#include "sys/spawner.h"
#include "sys/task.h"
#include "sys/barethread.h"
#include "sys/thread.h"
#include "upnp/upnp.h"

#endif
