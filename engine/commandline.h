// The day texts that zarn-export reads (ParseDay, StartBoundOf, EndBoundOf)
// are in platform/civiltime.h, the dialog's options in ui/commandline.h. This
// header stays only until zarn-export includes platform/civiltime.h itself.
#pragma once

#include "platform/civiltime.h"
