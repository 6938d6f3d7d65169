// The record of the block sort and block merge jobs: the protocol header's, which both jobs only
// read (values, length, blockWidth; the comparer byte is never read).
#pragma once

#include "frame/platform.h"

namespace cullkit {

using BlockSortRecord = CullkitBlockSortRecord;

}  // namespace cullkit
