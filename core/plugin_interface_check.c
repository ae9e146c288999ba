/* Compiles the plugin header as C, so nothing C++-only slips into it. */
#include "core/plugin_interface.h"

int KorvidPluginInterfaceCheck(void);
int KorvidPluginInterfaceCheck(void) { return (int)sizeof(EventRecord); }
