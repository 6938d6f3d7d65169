// Placeholder until the block merge lands.
#include "frame/job_entry.h"

namespace cullkit {

void BlockMergeJobBody(void*, void*, void*, void*, int32) {}

}  // namespace cullkit
