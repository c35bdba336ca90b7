// libmoru: the shared library of the device programs.
#ifndef MORU_H
#define MORU_H

#include "devpath.h"
#include "process.h"
#include "spawner.h"

#endif
