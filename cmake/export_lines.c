/* Read by cmake/ExportFiles.cmake through the C preprocessor: one line per export of the protocol
 * header's list, "CK_EXPORT_LINE <name literals> = <C identifier> CK_EXPORT_END". */
#include "cullkit/cullkit.h"
#include "frame/export_symbols.h"

#define CK_EXPORT_ROW(kind, job, name) CK_EXPORT_LINE name = CK_EXPORT_SYMBOL(kind, job) CK_EXPORT_END
CULLKIT_EXPORT_LIST(CK_EXPORT_ROW)
