// Placeholder until the visibility driver lands: takes ranges and processes nothing.
#include "frame/job_entry.h"

namespace cullkit {

void InstanceVisibilityJobBody(void* jobRecord, void*, void* rangePatchData, void* workStealingState,
                               int32 workerIndex) {
    int32 begin = 0, end = 0;
    while (g_hostTable.GetWorkStealingRange(workStealingState, workerIndex, &begin, &end) != 0)
        g_hostTable.PatchBufferMinMaxRanges(rangePatchData, jobRecord, begin, end - begin);
}

}  // namespace cullkit
