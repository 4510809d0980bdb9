// The window layer in one include.
#pragma once

#include "app.h"
#include "controls.h"
#include "cstring.h"
#include "datetime.h"
#include "filedialog.h"
#include "gdi.h"
#include "messages.h"
#include "resources.h"
#include "sheet.h"
#include "thread.h"
#include "winmsg.h"
#include "wnd.h"
