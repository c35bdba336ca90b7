// libmoru: the shared library of the device programs. One header per module;
// this one pulls in every module that is built.
#ifndef MORU_H
#define MORU_H

#include "devpath.h"
#include "process.h"
#include "spawner.h"

#if __has_include("inifile.h")
#include "inifile.h"
#endif
#if __has_include("easyqueue.h")
#include "easyqueue.h"
#endif
#if __has_include("md5.h")
#include "md5.h"
#endif
#if __has_include("s_sock.h")
#include "s_sock.h"
#endif
#if __has_include("sig_handler.h")
#include "sig_handler.h"
#endif
#if __has_include("thrd.h")
#include "thrd.h"
#endif
#if __has_include("linkedlist.h")
#include "linkedlist.h"
#endif
#if __has_include("thread.h")
#include "thread.h"
#endif
#if __has_include("task.h")
#include "task.h"
#endif
#if __has_include("cmdline.h")
#include "cmdline.h"
#endif
#if __has_include("librtsp.h")
#include "librtsp.h"
#endif
#if __has_include("rtp.h")
#include "rtp.h"
#endif
#if __has_include("knet.h")
#include "knet.h"
#endif
#if __has_include("cgiqueue.h")
#include "cgiqueue.h"
#endif
#if __has_include("console.h")
#include "console.h"
#endif
#if __has_include("upnp.h")
#include "upnp.h"
#endif

#if __has_include("rvfile.h")
#include "rvformat.h"
#include "rvfdecode.h"
#include "rvfile.h"
#include "rvfrtp.h"
#include "storage.h"
#endif

#endif
