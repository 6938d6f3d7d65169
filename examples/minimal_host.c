/* A whole host in plain C11: loads the cullkit library, binds it with its own host functions,
 * lays a 1,000-instance visibility record with the public header alone, runs the job on one
 * worker and prints how many instances are visible.
 *   minimal_host PATH-TO-libcullkit.so | PATH-TO-cullkit.dll */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cullkit/cullkit.h"

#if defined(_WIN32)
#include <windows.h>
#define OPEN(path) ((void*)LoadLibraryA(path))
#define FIND(lib, name) ((void*)GetProcAddress((HMODULE)(lib), name))
#else
#include <dlfcn.h>
#define OPEN(path) dlopen(path, RTLD_NOW)
#define FIND(lib, name) dlsym(lib, name)
#endif

enum { kInstances = 1000, kRange = 128 };

/* ---- Host functions (one worker thread, so plain globals do) ---- */
static void* g_head;  /* the frame chain head cell of our only worker */
static jmp_buf g_resume;
static const char* g_failure;
static int32_t g_next;
static uint8_t g_sharedA[CULLKIT_SHARED_BLOCK_A_SIZE], g_sharedB[CULLKIT_SHARED_BLOCK_B_SIZE];

static CULLKIT_CALL void** FrameHead(void) { return &g_head; }
static CULLKIT_CALL void Abort(const char* type, const char* message) {
    static char text[512];
    snprintf(text, sizeof text, "%s: %s", type, message);
    g_failure = text;
    longjmp(g_resume, 1); /* resume the host; the library has popped its frame */
}
static CULLKIT_CALL uint8_t GetRange(void* state, int32_t worker, int32_t* begin, int32_t* end) {
    (void)state, (void)worker;
    if (g_next >= kInstances) return 0;
    *begin = g_next;
    g_next += kRange;
    *end = g_next < kInstances ? g_next : kInstances;
    return 1;
}
static CULLKIT_CALL void Patch(void* data, void* record, int32_t begin, int32_t count) {
    (void)data, (void)record, (void)begin, (void)count; /* ranges stay unrestricted */
}
static CULLKIT_CALL void SafetyCheck(CullkitSafetyHandle* handle) {
    (void)handle; /* our version words never change, so this is never called */
}
static CULLKIT_CALL uint8_t Occlusion(uint64_t context, const CullkitAABB* box) {
    (void)context;
    return box->center[0] < 90.0f; /* a wall hides everything beyond x = 90 */
}
static CULLKIT_CALL void* Malloc(int64_t size, int32_t align, int32_t label, int32_t skip, uint64_t reserved) {
    (void)align, (void)label, (void)skip, (void)reserved;
    return malloc(size > 0 ? (size_t)size : 1); /* the visibility job never allocates */
}
static CULLKIT_CALL void Free(void* block, int32_t label) { (void)label, free(block); }
static CULLKIT_CALL void* Shared(const void* key, uint32_t size, uint32_t align) {
    (void)size, (void)align;
    uint64_t k;
    memcpy(&k, key, 8);
    return k == CULLKIT_SHARED_BLOCK_A_KEY ? (void*)g_sharedA : (void*)g_sharedB;
}
static CULLKIT_CALL void* Resolve(const char* name) {
    static const struct { const char* name; void* function; } table[] = {
        {CULLKIT_HOST_ABORT, (void*)Abort},       {CULLKIT_HOST_GET_WORK_STEALING_RANGE, (void*)GetRange},
        {CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES, (void*)Patch},
        {CULLKIT_HOST_OCCLUSION_TEST_AABB, (void*)Occlusion},
        {CULLKIT_HOST_CHECK_READ, (void*)SafetyCheck}, {CULLKIT_HOST_CHECK_WRITE, (void*)SafetyCheck},
        {CULLKIT_HOST_FREE_TRACKED, (void*)Free}, {CULLKIT_HOST_MALLOC_TRACKED, (void*)Malloc},
        {CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY, (void*)Shared}};
    for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k)
        if (strcmp(table[k].name, name) == 0) return table[k].function;
    return NULL;
}

/* ---- Views over our arrays: one version word, never bumped ---- */
static uint32_t g_version;
static CullkitBufferView View(void* data, uint32_t length) {
    CullkitBufferView v = {data, length, 0, {&g_version, 0, 0}};
    return v;
}
static CullkitRangedBufferView Ranged(void* data, int32_t length) {
    CullkitRangedBufferView v = {data, length, 0, length - 1, 0, {&g_version, 0, 0}, {0}};
    return v;
}

int main(int argc, char** argv) {
    if (argc < 2) return fprintf(stderr, "usage: minimal_host LIBRARY\n"), 2;
    void* lib = OPEN(argv[1]);
    if (!lib) return fprintf(stderr, "cannot load %s\n", argv[1]), 1;
    CullkitInitializeFn initialize = (CullkitInitializeFn)FIND(lib, CULLKIT_EXPORT_INITIALIZE);
    CullkitSetupExtraFn setupExtra = (CullkitSetupExtraFn)FIND(lib, CULLKIT_EXPORT_SETUP_EXTRA);
    CullkitJobEntryFn visibility = (CullkitJobEntryFn)FIND(lib, CULLKIT_JOB_INSTANCE_VISIBILITY);
    if (!initialize || !setupExtra || !visibility) return fprintf(stderr, "missing exports\n"), 1;
    if (setjmp(g_resume)) return fprintf(stderr, "initialisation failed: %s\n", g_failure), 1;
    initialize(Resolve);
    setupExtra(FrameHead);

    /* A row of 1,000 unit boxes along x, one shared renderer, instance key = job index. */
    static int32_t sparse[kInstances], dense[kInstances], values[kInstances];
    static CullkitAABB bounds[kInstances];
    static uint64_t sceneMasks[kInstances];
    static int32_t sharedSparse[1] = {0}, sharedDense[1] = {0};
    static uint16_t rendererFlags[1] = {0};
    static uint32_t lodWords[1] = {CULLKIT_NO_LOD_GROUP}, layers[1] = {0};
    static uint8_t visible[kInstances], levels[kInstances], fades[kInstances];
    for (int i = 0; i < kInstances; ++i) {
        sparse[i] = dense[i] = i;
        values[i] = 0;
        CullkitAABB box = {{i * 0.2f, 0.0f, 10.0f}, {0.5f, 0.5f, 0.5f}};
        bounds[i] = box;
        sceneMasks[i] = 1;
    }
    /* Split 0: the half-spaces x >= 0 and x <= 150 (lanes 2 and 3 are zero padding). */
    static CullkitPlanePacket packet = {{1, -1, 0, 0}, {0}, {0}, {0, 150, 0, 0}, {1, 1, 0, 0}, {0}, {0}};
    static int32_t packetCounts[1] = {1};

    static CullkitInstanceVisibilityJob job; /* zero: no appended bits, view type 0, perspective */
    job.cullingLayerMask = 1;
    job.sceneCullingMask = ~0ull;
    job.splitPlanePackets = Ranged(&packet, 1);
    job.splitPacketCounts = Ranged(packetCounts, 1);
    job.lightFrame[0] = job.lightFrame[4] = job.lightFrame[8] = 1.0f;
    job.instanceMap.sparse = View(sparse, kInstances);
    job.instanceMap.dense = View(dense, kInstances);
    job.instanceMap.values = View(values, kInstances);
    job.instanceBounds = View(bounds, kInstances);
    job.instanceSceneMasks = View(sceneMasks, kInstances);
    job.sharedSet.sparse = View(sharedSparse, 1);
    job.sharedSet.dense = View(sharedDense, 1);
    job.sharedRendererFlags = View(rendererFlags, 1);
    job.sharedLodMasks = View(lodWords, 1);
    job.sharedLayers = View(layers, 1);
    job.occlusionTestHandle = 1; /* any nonzero context turns the occlusion test on */
    job.visibilityMasks = Ranged(visible, kInstances);
    job.meshLodLevels = Ranged(levels, kInstances);
    job.crossFadeValues = Ranged(fades, kInstances);

    if (setjmp(g_resume)) return fprintf(stderr, "job failed: %s\n", g_failure), 1;
    visibility(&job, NULL, NULL, NULL, 0);

    int count = 0;
    for (int i = 0; i < kInstances; ++i) count += visible[i] != 0;
    printf("%d of %d instances visible\n", count, kInstances);
    return 0;
}
