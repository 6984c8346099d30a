/* Libraries the bridge must not take for Desktop Video: one without the DeckLink API's factories,
 * and one whose factories give no object (TARVEL_NO_INFORMATION). */
#include <stddef.h>

#ifdef TARVEL_NO_INFORMATION
__attribute__((visibility("default"))) void* CreateDeckLinkAPIInformationInstance_0001(void) { return NULL; }
__attribute__((visibility("default"))) void* CreateDeckLinkIteratorInstance_0004(void) { return NULL; }
#else
__attribute__((visibility("default"))) int tarvelNotADriver(void) { return 42; }
#endif
