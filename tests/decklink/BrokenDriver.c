/* Driver libraries the bridge must refuse: one without the entry point, and one whose entry point
 * hands back a table with the wrong magic (TARVEL_WRONG_MAGIC). */
#include "decklink/bridge/DeckLinkDriverABI.h"

#ifdef TARVEL_WRONG_MAGIC
static const QXDLDriver table = {0x12345678u, sizeof(QXDLDriver), QXDL_DRIVER_VERSION};
__attribute__((visibility("default"))) const QXDLDriver* TarvelDeckLinkDriver_v1(void) { return &table; }
#else
__attribute__((visibility("default"))) int tarvelNotADriver(void) { return 42; }
#endif
