/* The C identifier of each export's function: cullkit_<kind><job>, from a row of the protocol
 * header's export list (CULLKIT_EXPORT_LIST). The library defines its exports under these names,
 * and the build writes them into the module-definition file (Windows), so the two agree by
 * construction. Plain C: the build reads this file through the C preprocessor. */
#ifndef CULLKIT_FRAME_EXPORT_SYMBOLS_H
#define CULLKIT_FRAME_EXPORT_SYMBOLS_H

#define CK_EXPORT_SYMBOL(kind, job) cullkit_##kind##job

#endif
