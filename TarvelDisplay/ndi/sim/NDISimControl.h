/* Switches and counters of the simulated NDI runtime, for tests and demos. Reached with dlsym on
 * the same library the program loaded (dlopen of the same path gives the same handle).
 *
 * Thread rules: every function is safe from any thread. */
#ifndef TARVEL_NDI_SIM_CONTROL_H
#define TARVEL_NDI_SIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable TARVEL_NDI_SIM_MACHINE names the machine of every sender ("SIMHOST"
 * without it); TARVEL_NDI_SIM_LOAD_MARK names a file that the entry point creates when called.
 *
 * Sets a switch; unknown names are ignored. Switches, all 0 after a reset:
 *   "initializeFails"   initialize answers false
 *   "refuseSender", "refuseFinder", "refuseReceiver"   the create calls answer null
 *   "hideSenderName"    send_get_source_name answers null
 *   "nullNameAt"        1 + the index of a finder list entry whose name is null (0: none)
 *   "captureErrors"     the next N captures answer an error
 *   "captureChanges"    the next N captures answer a status change
 *   "claimHugeFrames"   the next N video frames captured claim 536870911 x 2147483647 BGRX pixels
 *                       while lending only the bytes of the frame sent
 *   "passUYVY"          receivers get UYVY frames as sent instead of BGRX
 *   "connections"       added to every sender's receiver count
 *   "stallSends"        sends (and flushes) wait until the switch is 0 again */
void TarvelNDISimSet(const char* name, int64_t value);
/* Reads a counter: "initializeCalls", "held" (frames lent to receivers now), "freed",
 * "capturesWhileHeld" (captures made while that receiver still held a frame), "senders",
 * "receivers", "finders", "framesCommitted". Unknown names give -1. */
int64_t TarvelNDISimGet(const char* name);
/* Lists a source that sends nothing (name and URL as given; a null URL lists none). */
void TarvelNDISimAddSource(const char* name, const char* url);
/* Hides (1) or shows again (0) every source of that full name: finders no longer list it and
 * receivers connected to it lose it. */
void TarvelNDISimHide(const char* name, int hidden);
/* Clears switches, counters, listed and hidden sources; open instances stay as they are. */
void TarvelNDISimReset(void);

#ifdef __cplusplus
}
#endif

#endif
