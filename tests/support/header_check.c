/* deferred.h compiles as C: its layout checks run here too. */
#include "deferred/deferred.h"

int (*const df_header_check_functions[])(void) = {df_attach, df_flush};
