/**
 * Added to the loader for the deferred module's tests (not part of the
 * original 2ine, whose VIOCALLS needs ncurses; see ../README.md).
 *
 * An empty VIOCALLS, so that programs linked with Open Watcom's runtime,
 * which imports VioWrtTTY for its console, load.  The runtime writes
 * through DosWrite; a call to VioWrtTTY itself ends the program with the
 * loader's "missing entry point" message.
 */
#include "os2native.h"

static APIRET lxVioNothing(void) { return 1; }

LX_NATIVE_MODULE_DEINIT({})

LX_NATIVE_MODULE_INIT({})
    LX_NATIVE_EXPORT(lxVioNothing, 0)
LX_NATIVE_MODULE_INIT_END()
