// Entry points of other modules that a configuration merge calls for its
// "at once" effects: overlay items and motion areas (mdosd.h), the alarm
// accounts and running alarm settings (alarm.h), input switching (gpio.h).
#ifndef PUSHER_MERGEHOOKS_H
#define PUSHER_MERGEHOOKS_H

#include "alarms/alarm.h"
#include "hw/gpio.h"
#include "media/mdosd.h"

#endif
