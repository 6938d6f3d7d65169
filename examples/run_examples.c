/* Runs the worked examples of docs/semantics.md through a cullkit library and checks every byte
 * they expect. A host in plain C11 with the public header alone: it reads each example file (the
 * format is described in docs/semantics.md, "Worked examples"), lays the visibility record from
 * it, runs the job on one worker and compares the three output bytes per instance key, the mesh
 * LOD byte lists and the failures with the file's expectations.
 *   run_examples PATH-TO-libcullkit.so|cullkit.dll EXAMPLE-FILE...
 * Prints one line per file ("ok FILE" or "FAIL FILE" with the reasons) and exits 0 when every
 * expectation of every file holds, 1 when one does not, 2 on a usage or file error. */
#include <setjmp.h>
#include <stdarg.h>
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

/* Sizes of the example scenes: small on purpose. */
enum {
    kMaxInstances = 64,
    kMaxKeys = 1024,
    kMaxShared = 16,
    kMaxSplits = 8,
    kMaxPlanesPerSplit = 16,
    kMaxSpheres = 8,
    kMaxReceivers = 4,
    kMaxGroups = 8,
    kPacketLanes = 4
};

/* Output bytes start as this value before every run: a byte the run did not write still holds it. */
#define UNTOUCHED 0xAB
/* Every view is issued with this version; its version word holds it too unless a file says otherwise.
 * Bits 0-2 of a version are clear: the host keeps them for flags (see "Safety handles"). */
#define VIEW_VERSION 8u

/* ---- Host functions: one worker thread (this one) runs every job ---- */
static void* g_head; /* frame chain head cell of our only worker */
static jmp_buf g_resume;
static int g_failed;
static char g_failureType[128], g_failureMessage[1024];
static int32_t g_next, g_count, g_rangeSize;
static int g_narrowOutputs;
static long g_checkCalls;
static uint8_t g_sharedA[CULLKIT_SHARED_BLOCK_A_SIZE], g_sharedB[CULLKIT_SHARED_BLOCK_B_SIZE];

static CULLKIT_CALL void** FrameHead(void) { return &g_head; }
static int g_lengthInFront; /* the u16 before the message equals its length */
static CULLKIT_CALL void Abort(const char* type, const char* message) {
    g_failed = 1;
    /* A text built at the failure carries its length in the two bytes before it (read here, while
     * the library's buffer still stands); for a constant text those bytes mean nothing. */
    uint16_t length;
    memcpy(&length, message - 2, sizeof length);
    g_lengthInFront = length == strlen(message);
    snprintf(g_failureType, sizeof g_failureType, "%s", type);
    snprintf(g_failureMessage, sizeof g_failureMessage, "%s", message);
    longjmp(g_resume, 1); /* the library has popped its frame: resume where the job was called */
}
static CULLKIT_CALL uint8_t GetRange(void* state, int32_t worker, int32_t* begin, int32_t* end) {
    (void)state, (void)worker;
    if (g_next >= g_count) return 0;
    *begin = g_next;
    g_next = g_count - g_next > g_rangeSize ? g_next + g_rangeSize : g_count;
    *end = g_next;
    return 1;
}
/* Narrows the three output views to the range when a run asks for it: the mistake the failure
 * example shows (outputs are written at instance keys, not at job indices). */
static CULLKIT_CALL void Patch(void* data, void* record, int32_t begin, int32_t count) {
    (void)data;
    if (!g_narrowOutputs) return;
    CullkitInstanceVisibilityJob* job = (CullkitInstanceVisibilityJob*)record;
    CullkitRangedBufferView* outputs[3] = {&job->visibilityMasks, &job->meshLodLevels, &job->crossFadeValues};
    for (int k = 0; k < 3; ++k) {
        outputs[k]->minIndex = begin;
        outputs[k]->maxIndex = begin + count - 1;
    }
}
/* The examples never change a version word during a run, so a call here means the library saw a
 * stale handle where none is: counted and reported as a failed expectation. */
static CULLKIT_CALL void SafetyCheck(CullkitSafetyHandle* handle) { (void)handle, ++g_checkCalls; }
static CULLKIT_CALL uint8_t Occlusion(uint64_t context, const CullkitAABB* box) {
    (void)context, (void)box;
    return 1; /* the examples draw without occluders */
}
static CULLKIT_CALL void* Malloc(int64_t size, int32_t align, int32_t label, int32_t skip, uint64_t reserved) {
    (void)align, (void)label, (void)skip, (void)reserved;
    return malloc(size > 0 ? (size_t)size : 1);
}
static CULLKIT_CALL void Free(void* block, int32_t label) { (void)label, free(block); }
static CULLKIT_CALL void* SharedMemory(const void* key, uint32_t size, uint32_t align) {
    (void)size, (void)align;
    uint64_t k;
    memcpy(&k, key, 8);
    return k == CULLKIT_SHARED_BLOCK_A_KEY ? (void*)g_sharedA : (void*)g_sharedB;
}
static CULLKIT_CALL void* Resolve(const char* name) {
    static const struct { const char* name; void* function; } table[] = {
        {CULLKIT_HOST_ABORT, (void*)Abort},
        {CULLKIT_HOST_GET_WORK_STEALING_RANGE, (void*)GetRange},
        {CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES, (void*)Patch},
        {CULLKIT_HOST_OCCLUSION_TEST_AABB, (void*)Occlusion},
        {CULLKIT_HOST_CHECK_READ, (void*)SafetyCheck},
        {CULLKIT_HOST_CHECK_WRITE, (void*)SafetyCheck},
        {CULLKIT_HOST_FREE_TRACKED, (void*)Free},
        {CULLKIT_HOST_MALLOC_TRACKED, (void*)Malloc},
        {CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY, (void*)SharedMemory}};
    for (size_t k = 0; k < sizeof table / sizeof table[0]; ++k)
        if (strcmp(table[k].name, name) == 0) return table[k].function;
    return NULL;
}

/* ---- One example scene, as the file describes it ---- */
typedef struct {
    int32_t key, sharedKey;
    CullkitAABB box;
    uint64_t sceneMask;
    int extraBit, viewBit;
    CullkitMeshLodSettings meshLod;
    uint8_t lastLevel, fadeState; /* the host's persistent mesh LOD bytes, by job index */
} Instance;

typedef struct {
    int32_t key;
    uint8_t flags, layer;
    uint32_t lodWord;
    CullkitMeshLodInfo meshLod;
} SharedRenderer;

typedef struct {
    CullkitInstanceVisibilityJob job; /* the scalar fields; the views are laid at each run */
    Instance instances[kMaxInstances];
    int instanceCount;
    SharedRenderer shared[kMaxShared];
    int sharedCount;
    float planes[kMaxSplits][kMaxPlanesPerSplit][4];
    int planeCount[kMaxSplits];
    int splitCount;
    CullkitSplitSphere spheres[kMaxSpheres];
    int sphereCount;
    CullkitReceiverPlane receivers[kMaxReceivers];
    int receiverCount;
    CullkitLodGroupRecord groups[kMaxGroups];
    int groupCount;
    int32_t outputLength; /* 0: largest instance key + 1 */
    uint32_t versionWord;

    /* The buffers the record's views point at, rebuilt before every run. */
    int32_t sparse[kMaxKeys], dense[kMaxInstances], values[kMaxInstances];
    int32_t sharedSparse[kMaxKeys], sharedDense[kMaxShared];
    CullkitAABB bounds[kMaxInstances];
    uint64_t sceneMasks[kMaxInstances];
    uint64_t extraBits[(kMaxInstances + 63) / 64], viewBits[(kMaxInstances + 63) / 64];
    CullkitMeshLodSettings meshLodSettings[kMaxInstances];
    uint8_t rendererFlags[kMaxShared][2];
    uint32_t lodWords[kMaxShared];
    CullkitMeshLodInfo meshLodInfo[kMaxShared];
    uint8_t layers[kMaxShared][4];
    CullkitPlanePacket packets[kMaxSplits * (kMaxPlanesPerSplit / kPacketLanes)];
    int32_t packetCounts[kMaxSplits];
    CullkitListView groupList, lastLevelList, fadeStateList;
    uint8_t lastLevels[kMaxInstances], fadeStates[kMaxInstances];
    uint8_t visibility[kMaxKeys], levels[kMaxKeys], fades[kMaxKeys];
} Scene;

/* ---- Reporting ---- */
static const char* g_file;
static int g_line;
static int g_errors;

static void Error(const char* format, ...);
/* Reports a malformed statement and leaves the statement's function. */
#define FAIL(...)             \
    do {                      \
        Error(__VA_ARGS__);   \
        return;               \
    } while (0)

static void Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("  %s:%d: ", g_file, g_line);
    vprintf(format, args);
    printf("\n");
    va_end(args);
    ++g_errors;
}

/* ---- Laying the record ---- */
static CullkitBufferView View(Scene* s, void* data, uint32_t length) {
    CullkitBufferView v;
    memset(&v, 0, sizeof v);
    v.data = data;
    v.length = length;
    v.safety.versionNode = &s->versionWord;
    v.safety.version = VIEW_VERSION;
    return v;
}
static CullkitRangedBufferView Ranged(Scene* s, void* data, int32_t length) {
    CullkitRangedBufferView v;
    memset(&v, 0, sizeof v);
    v.data = data;
    v.length = length;
    v.minIndex = 0;
    v.maxIndex = length - 1; /* the whole buffer: a view with nothing in it has the range [0, -1] */
    v.safety.versionNode = &s->versionWord;
    v.safety.version = VIEW_VERSION;
    return v;
}
static CullkitBitSetView Bits(Scene* s, uint64_t* words, int32_t count) {
    CullkitBitSetView v;
    memset(&v, 0, sizeof v);
    v.words = words;
    v.bitCount = count;
    v.safety.versionNode = &s->versionWord;
    v.safety.version = VIEW_VERSION;
    return v;
}
static CullkitListView List(void* data, uint32_t length) {
    CullkitListView v;
    memset(&v, 0, sizeof v);
    v.data = data;
    v.length = length;
    return v;
}

static int JobIndexOfKey(const Scene* s, int32_t key) {
    for (int i = 0; i < s->instanceCount; ++i)
        if (s->instances[i].key == key) return i;
    return -1;
}

/* Planes of each split, four per packet in structure-of-arrays form with the absolute normals
 * beside them; the last packet of a split is padded with all-zero lanes, which never reject. */
static void PackSplitPlanes(Scene* s) {
    int packet = 0;
    memset(s->packets, 0, sizeof s->packets);
    for (int split = 0; split < s->splitCount; ++split) {
        const int count = (s->planeCount[split] + kPacketLanes - 1) / kPacketLanes;
        for (int k = 0; k < s->planeCount[split]; ++k) {
            CullkitPlanePacket* p = &s->packets[packet + k / kPacketLanes];
            const float* plane = s->planes[split][k];
            const int lane = k % kPacketLanes;
            p->normalX[lane] = plane[0];
            p->normalY[lane] = plane[1];
            p->normalZ[lane] = plane[2];
            p->distance[lane] = plane[3];
            p->absNormalX[lane] = plane[0] < 0 ? -plane[0] : plane[0];
            p->absNormalY[lane] = plane[1] < 0 ? -plane[1] : plane[1];
            p->absNormalZ[lane] = plane[2] < 0 ? -plane[2] : plane[2];
        }
        s->packetCounts[split] = count;
        packet += count;
    }
}

static int32_t LargestKey(const Scene* s) {
    int32_t largest = -1;
    for (int i = 0; i < s->instanceCount; ++i)
        if (s->instances[i].key > largest) largest = s->instances[i].key;
    return largest;
}

static void LayRecord(Scene* s) {
    CullkitInstanceVisibilityJob* job = &s->job;
    const int n = s->instanceCount;

    /* instanceMap: instance keys, in job order, each with its shared renderer's key. */
    for (int k = 0; k < kMaxKeys; ++k) s->sparse[k] = -1;
    memset(s->extraBits, 0, sizeof s->extraBits);
    memset(s->viewBits, 0, sizeof s->viewBits);
    for (int i = 0; i < n; ++i) {
        const Instance* in = &s->instances[i];
        s->sparse[in->key] = i;
        s->dense[i] = in->key;
        s->values[i] = in->sharedKey;
        s->bounds[i] = in->box;
        s->sceneMasks[i] = in->sceneMask;
        s->meshLodSettings[i] = in->meshLod;
        if (in->extraBit) s->extraBits[i / 64] |= 1ull << (i % 64);
        if (in->viewBit) s->viewBits[i / 64] |= 1ull << (i % 64);
    }
    const uint32_t keySpace = (uint32_t)(LargestKey(s) + 1);
    job->instanceMap.sparse = View(s, s->sparse, keySpace);
    job->instanceMap.dense = View(s, s->dense, (uint32_t)n);
    job->instanceMap.values = View(s, s->values, (uint32_t)n);
    job->instanceBounds = View(s, s->bounds, (uint32_t)n);
    job->instanceSceneMasks = View(s, s->sceneMasks, (uint32_t)n);
    job->instanceMeshLodSettings = View(s, s->meshLodSettings, (uint32_t)n);
    job->instanceExtraBits = Bits(s, s->extraBits, n);
    job->instanceViewBits = Bits(s, s->viewBits, n);

    /* sharedSet: shared renderer keys; dense position d indexes the four shared arrays. */
    int32_t largestShared = -1;
    for (int k = 0; k < kMaxKeys; ++k) s->sharedSparse[k] = -1;
    for (int d = 0; d < s->sharedCount; ++d) {
        const SharedRenderer* sh = &s->shared[d];
        s->sharedSparse[sh->key] = d;
        s->sharedDense[d] = sh->key;
        s->rendererFlags[d][0] = 0;
        s->rendererFlags[d][1] = sh->flags; /* byte 1 holds the RendererFlags */
        s->lodWords[d] = sh->lodWord;
        s->meshLodInfo[d] = sh->meshLod;
        memset(s->layers[d], 0, 4);
        s->layers[d][0] = sh->layer; /* byte 0 holds the layer */
        if (sh->key > largestShared) largestShared = sh->key;
    }
    const uint32_t m = (uint32_t)s->sharedCount;
    job->sharedSet.sparse = View(s, s->sharedSparse, (uint32_t)(largestShared + 1));
    job->sharedSet.dense = View(s, s->sharedDense, m);
    job->sharedRendererFlags = View(s, s->rendererFlags, m);
    job->sharedLodMasks = View(s, s->lodWords, m);
    job->sharedMeshLodInfo = View(s, s->meshLodInfo, m);
    job->sharedLayers = View(s, s->layers, m);

    /* Splits, shadow spheres and receivers. */
    PackSplitPlanes(s);
    int packets = 0;
    for (int split = 0; split < s->splitCount; ++split) packets += s->packetCounts[split];
    job->splitPlanePackets = Ranged(s, s->packets, packets);
    job->splitPacketCounts = Ranged(s, s->packetCounts, s->splitCount);
    job->splitSpheres = Ranged(s, s->spheres, s->sphereCount);
    job->receiverPlanes = Ranged(s, s->receivers, s->receiverCount);

    /* LOD groups: a checked list view in front of a list header. */
    s->groupList = List(s->groups, (uint32_t)s->groupCount);
    memset(&job->lodGroups, 0, sizeof job->lodGroups);
    job->lodGroups.safety.versionNode = &s->versionWord;
    job->lodGroups.safety.version = VIEW_VERSION;
    job->lodGroups.list = &s->groupList;

    /* The persistent mesh LOD bytes, by job index. */
    for (int i = 0; i < n; ++i) {
        s->lastLevels[i] = s->instances[i].lastLevel;
        s->fadeStates[i] = s->instances[i].fadeState;
    }
    job->meshLodLastLevels = List(s->lastLevels, (uint32_t)n);
    job->meshLodFadeStates = List(s->fadeStates, (uint32_t)n);

    /* Outputs, by instance key. */
    const int32_t outputs = s->outputLength > 0 ? s->outputLength : (int32_t)keySpace;
    memset(s->visibility, UNTOUCHED, sizeof s->visibility);
    memset(s->levels, UNTOUCHED, sizeof s->levels);
    memset(s->fades, UNTOUCHED, sizeof s->fades);
    job->visibilityMasks = Ranged(s, s->visibility, outputs);
    job->meshLodLevels = Ranged(s, s->levels, outputs);
    job->crossFadeValues = Ranged(s, s->fades, outputs);
}

/* ---- Parsing ---- */
static char* NextWord(char** cursor) {
    char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return NULL;
    char* word = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (*p) *p++ = '\0';
    *cursor = p;
    return word;
}

static int ParseInt(const char* text, long long* out) {
    char* end;
    *out = strtoll(text, &end, 0);
    return end != text && *end == '\0';
}
static int ParseFloat(const char* text, float* out) {
    char* end;
    *out = strtof(text, &end);
    return end != text && *end == '\0';
}
/* "a,b,c" into up to `max` floats; answers how many, or -1 on a bad number. */
static int ParseFloats(char* text, float* out, int max) {
    int n = 0;
    for (char* part = strtok(text, ","); part; part = strtok(NULL, ",")) {
        if (n == max || !ParseFloat(part, &out[n])) return -1;
        ++n;
    }
    return n;
}
static int ParseInts(char* text, long long* out, int max) {
    int n = 0;
    for (char* part = strtok(text, ","); part; part = strtok(NULL, ",")) {
        if (n == max || !ParseInt(part, &out[n])) return -1;
        ++n;
    }
    return n;
}

/* "name=value" into its two halves. */
static int SplitPair(char* word, char** name, char** value) {
    char* eq = strchr(word, '=');
    if (!eq) return 0;
    *eq = '\0';
    *name = word;
    *value = eq + 1;
    return 1;
}

/* `view FIELD VALUE...`: a scalar field of the record. */
static void SetViewField(Scene* s, char* cursor) {
    CullkitInstanceVisibilityJob* job = &s->job;
    char* field = NextWord(&cursor);
    char* value = NextWord(&cursor);
    if (!field || !value) FAIL("view needs a field and a value");
    long long v = 0;
    float f[9];
    const int isInt = ParseInt(value, &v);
    if (strcmp(field, "cameraPosition") == 0 || strcmp(field, "lightFrame") == 0) {
        const int want = field[0] == 'c' ? 3 : 9;
        if (ParseFloats(value, f, want) != want) FAIL("%s needs %d numbers a,b,c...", field, want);
        memcpy(field[0] == 'c' ? job->cameraPosition : job->lightFrame, f, sizeof(float) * (size_t)want);
        return;
    }
    if (strcmp(field, "meshLodDistanceScale") == 0 || strcmp(field, "lodDistanceScale") == 0 ||
        strcmp(field, "sizeCullFactor") == 0) {
        if (!ParseFloat(value, &f[0])) FAIL("%s needs a number", field);
        if (field[0] == 'm') job->meshLodDistanceScale = f[0];
        else if (field[0] == 'l') job->lodDistanceScale = f[0];
        else job->sizeCullFactor = f[0];
        return;
    }
    if (!isInt) FAIL("%s needs an integer", field);
    if (strcmp(field, "appendCrossFadeBit") == 0) job->appendCrossFadeBit = (uint8_t)v;
    else if (strcmp(field, "appendInstanceBit") == 0) job->appendInstanceBit = (uint8_t)v;
    else if (strcmp(field, "viewType") == 0) job->viewType = (int32_t)v;
    else if (strcmp(field, "isOrthographic") == 0) job->isOrthographic = (uint8_t)v;
    else if (strcmp(field, "rejectFlag0Renderers") == 0) job->rejectFlag0Renderers = (uint8_t)v;
    else if (strcmp(field, "maxLodLevel") == 0) job->maxLodLevel = (int32_t)v;
    else if (strcmp(field, "cullingLayerMask") == 0) job->cullingLayerMask = (uint32_t)v;
    else if (strcmp(field, "sceneCullingMask") == 0) job->sceneCullingMask = (uint64_t)v;
    else if (strcmp(field, "meshLodCrossFade") == 0) job->meshLodCrossFade = (uint8_t)v;
    else if (strcmp(field, "occlusionTestHandle") == 0) job->occlusionTestHandle = (uint64_t)v;
    else if (strcmp(field, "outputLength") == 0) s->outputLength = (int32_t)v;
    else Error("unknown view field %s", field);
}

static void AddShared(Scene* s, char* cursor) {
    if (s->sharedCount == kMaxShared) FAIL("too many shared records");
    long long key;
    char* word = NextWord(&cursor);
    if (!word || !ParseInt(word, &key) || key < 0 || key >= kMaxKeys) FAIL("shared needs a key 0..%d", kMaxKeys - 1);
    SharedRenderer sh;
    memset(&sh, 0, sizeof sh);
    sh.key = (int32_t)key;
    sh.lodWord = CULLKIT_NO_LOD_GROUP;
    sh.meshLod.levelCount = 1;
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        long long v[3];
        float f[3];
        if (!SplitPair(word, &name, &value)) FAIL("expected name=value, got %s", word);
        if (strcmp(name, "flags") == 0 && ParseInt(value, &v[0])) sh.flags = (uint8_t)v[0];
        else if (strcmp(name, "layer") == 0 && ParseInt(value, &v[0])) sh.layer = (uint8_t)v[0];
        else if (strcmp(name, "lod") == 0 && strcmp(value, "none") == 0) sh.lodWord = CULLKIT_NO_LOD_GROUP;
        else if (strcmp(name, "lod") == 0 && strchr(value, ':')) {
            /* group:levelMask, e.g. 0:0x03 for group 0, levels 0 and 1 */
            char* colon = strchr(value, ':');
            *colon = '\0';
            if (!ParseInt(value, &v[0]) || !ParseInt(colon + 1, &v[1])) FAIL("lod=GROUP:MASK");
            sh.lodWord = ((uint32_t)v[0] << 8) | ((uint32_t)v[1] & 0xFFu);
        } else if (strcmp(name, "meshLod") == 0 && ParseFloats(value, f, 3) == 3) {
            sh.meshLod.levelCount = (int32_t)f[0];
            sh.meshLod.lodSlope = f[1];
            sh.meshLod.lodBias = f[2];
        } else FAIL("bad shared field %s=%s", name, value);
    }
    s->shared[s->sharedCount++] = sh;
}

static void AddInstance(Scene* s, char* cursor) {
    if (s->instanceCount == kMaxInstances) FAIL("too many instances");
    long long key;
    char* word = NextWord(&cursor);
    if (!word || !ParseInt(word, &key) || key < 0 || key >= kMaxKeys) FAIL("instance needs a key 0..%d", kMaxKeys - 1);
    Instance in;
    memset(&in, 0, sizeof in);
    in.key = (int32_t)key;
    in.sceneMask = 1;
    in.meshLod.forcedLevel = -1;
    in.lastLevel = CULLKIT_MESH_LOD_NONE;
    in.fadeState = CULLKIT_MESH_LOD_NONE;
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        long long v;
        if (!SplitPair(word, &name, &value)) FAIL("expected name=value, got %s", word);
        if (strcmp(name, "shared") == 0 && ParseInt(value, &v)) in.sharedKey = (int32_t)v;
        else if (strcmp(name, "center") == 0 && ParseFloats(value, in.box.center, 3) == 3) {
        } else if (strcmp(name, "extents") == 0 && ParseFloats(value, in.box.extents, 3) == 3) {
        } else if (strcmp(name, "scene") == 0 && ParseInt(value, &v)) in.sceneMask = (uint64_t)v;
        else if (strcmp(name, "extraBit") == 0 && ParseInt(value, &v)) in.extraBit = v != 0;
        else if (strcmp(name, "viewBit") == 0 && ParseInt(value, &v)) in.viewBit = v != 0;
        else if (strcmp(name, "forcedLevel") == 0 && ParseInt(value, &v)) in.meshLod.forcedLevel = (int32_t)v;
        else if (strcmp(name, "levelBias") == 0 && ParseFloat(value, &in.meshLod.levelBias)) {
        } else if (strcmp(name, "lastLevel") == 0 && ParseInt(value, &v)) in.lastLevel = (uint8_t)v;
        else if (strcmp(name, "fadeState") == 0 && ParseInt(value, &v)) in.fadeState = (uint8_t)v;
        else FAIL("bad instance field %s=%s", name, value);
    }
    if (JobIndexOfKey(s, in.key) >= 0) FAIL("instance key %d appears twice", in.key);
    s->instances[s->instanceCount++] = in;
}

static void AddLodGroup(Scene* s, char* cursor) {
    if (s->groupCount == kMaxGroups) FAIL("too many LOD groups");
    CullkitLodGroupRecord g;
    memset(&g, 0, sizeof g);
    char* word;
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        long long v[8];
        if (!SplitPair(word, &name, &value)) FAIL("expected name=value, got %s", word);
        if (strcmp(name, "referencePoint") == 0 && ParseFloats(value, g.referencePoint, 3) == 3) {
        } else if (strcmp(name, "levelEndsSq") == 0 && ParseFloats(value, g.levelEndsSq, 8) > 0) {
        } else if (strcmp(name, "levelFadeWidths") == 0 && ParseFloats(value, g.levelFadeWidths, 8) > 0) {
        } else if (strcmp(name, "firstLevelStart") == 0 && ParseFloat(value, &g.firstLevelStart)) {
        } else if (strcmp(name, "levelProgressFlags") == 0) {
            const int n = ParseInts(value, v, 8);
            if (n <= 0) FAIL("levelProgressFlags=a,b,...");
            for (int k = 0; k < n; ++k) g.levelProgressFlags[k] = (uint8_t)v[k];
        } else if (strcmp(name, "forcedLodMask") == 0 && ParseInt(value, &v[0])) g.forcedLodMask = (uint8_t)v[0];
        else FAIL("bad lodgroup field %s=%s", name, value);
    }
    s->groups[s->groupCount++] = g;
}

static int ParseSplit(const char* word) {
    long long split;
    if (!word || !ParseInt(word, &split) || split < 0 || split >= kMaxSplits) return -1;
    return (int)split;
}

static void AddPlane(Scene* s, char* cursor) {
    const int split = ParseSplit(NextWord(&cursor));
    if (split < 0) FAIL("plane needs a split 0..%d", kMaxSplits - 1);
    if (s->planeCount[split] == kMaxPlanesPerSplit) FAIL("too many planes in split %d", split);
    float* plane = s->planes[split][s->planeCount[split]];
    char* numbers = NextWord(&cursor);
    if (!numbers || ParseFloats(numbers, plane, 4) != 4) FAIL("plane SPLIT nx,ny,nz,distance");
    ++s->planeCount[split];
    if (split + 1 > s->splitCount) s->splitCount = split + 1;
}

/* `split S`: split S exists even without planes (a split without packets passes every box). */
static void AddSplit(Scene* s, char* cursor) {
    const int split = ParseSplit(NextWord(&cursor));
    if (split < 0) FAIL("split needs a number 0..%d", kMaxSplits - 1);
    if (split + 1 > s->splitCount) s->splitCount = split + 1;
}

static void AddSphere(Scene* s, char* cursor) {
    if (s->sphereCount == kMaxSpheres) FAIL("too many spheres");
    float f[5];
    char* numbers = NextWord(&cursor);
    if (!numbers || ParseFloats(numbers, f, 5) != 5) FAIL("sphere cx,cy,cz,radius,innerRadiusScale");
    CullkitSplitSphere* sp = &s->spheres[s->sphereCount++];
    memcpy(sp->center, f, sizeof sp->center);
    sp->radius = f[3];
    sp->innerRadiusScale = f[4];
}

static void AddReceiver(Scene* s, char* cursor) {
    if (s->receiverCount == kMaxReceivers) FAIL("too many receiver planes");
    float f[4];
    char* numbers = NextWord(&cursor);
    if (!numbers || ParseFloats(numbers, f, 4) != 4) FAIL("receiver nx,ny,nz,distance");
    CullkitReceiverPlane* r = &s->receivers[s->receiverCount++];
    memcpy(r->normal, f, sizeof r->normal);
    r->distance = f[3];
}

/* `host KEY lastLevel=N fadeState=N`: what the host writes into the mesh LOD bytes between runs. */
static void HostWrite(Scene* s, char* cursor) {
    long long key, v;
    char* word = NextWord(&cursor);
    if (!word || !ParseInt(word, &key)) FAIL("host needs an instance key");
    const int i = JobIndexOfKey(s, (int32_t)key);
    if (i < 0) FAIL("no instance with key %lld", key);
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        if (!SplitPair(word, &name, &value) || !ParseInt(value, &v)) FAIL("expected name=number");
        if (strcmp(name, "lastLevel") == 0) s->instances[i].lastLevel = (uint8_t)v;
        else if (strcmp(name, "fadeState") == 0) s->instances[i].fadeState = (uint8_t)v;
        else FAIL("host writes lastLevel or fadeState, not %s", name);
    }
}

/* ---- Running and checking ---- */
typedef struct {
    CullkitJobEntryFn visibility;
} Library;

static int g_ran, g_failureChecked;

static void Run(Scene* s, const Library* lib, char* cursor) {
    char* word;
    g_rangeSize = 64;
    g_narrowOutputs = 0;
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        long long v;
        if (!SplitPair(word, &name, &value)) FAIL("run options are name=value");
        if (strcmp(name, "range") == 0 && ParseInt(value, &v) && v > 0) g_rangeSize = (int32_t)v;
        else if (strcmp(name, "narrow") == 0 && strcmp(value, "outputs") == 0) g_narrowOutputs = 1;
        else FAIL("bad run option %s=%s", name, value);
    }
    LayRecord(s);
    g_next = 0;
    g_count = s->instanceCount;
    g_failed = 0;
    g_checkCalls = 0;
    g_ran = 1;
    g_failureChecked = 0;
    if (setjmp(g_resume) == 0) lib->visibility(&s->job, NULL, NULL, NULL, 0);
    if (g_head != NULL) Error("the frame chain is not empty after the run");
    if (g_checkCalls) Error("the library called a safety check %ld times; every handle is current", g_checkCalls);
    /* The host's persistent bytes are whatever the run left in them. */
    for (int i = 0; i < s->instanceCount; ++i) {
        s->instances[i].lastLevel = s->lastLevels[i];
        s->instances[i].fadeState = s->fadeStates[i];
    }
}

/* A failure nobody expected, found at the next run or at the end of the file. */
static void CheckNoUnexpectedFailure(void) {
    if (g_ran && g_failed && !g_failureChecked)
        Error("the run failed: %s: %s", g_failureType, g_failureMessage);
    g_failureChecked = 1;
}

/* "-" means the run did not write the byte; otherwise a number. */
static void CheckByte(const char* what, int32_t key, const char* expected, uint8_t actual) {
    long long v;
    if (strcmp(expected, "-") == 0) {
        if (actual != UNTOUCHED) Error("key %d: %s was written (0x%02X), expected untouched", key, what, actual);
        return;
    }
    if (!ParseInt(expected, &v)) FAIL("%s=%s is not a number or -", what, expected);
    if (actual != (uint8_t)v) Error("key %d: %s is %u (0x%02X), expected %s", key, what, actual, actual, expected);
}

static void Expect(Scene* s, char* cursor) {
    long long key;
    char* word = NextWord(&cursor);
    if (!g_ran) FAIL("expect before any run");
    if (!word || !ParseInt(word, &key) || key < 0 || key >= kMaxKeys) FAIL("expect needs an instance key");
    while ((word = NextWord(&cursor)) != NULL) {
        char *name, *value;
        if (!SplitPair(word, &name, &value)) FAIL("expected name=value, got %s", word);
        const int k = (int)key;
        if (strcmp(name, "visibility") == 0) CheckByte(name, k, value, s->visibility[k]);
        else if (strcmp(name, "level") == 0) CheckByte(name, k, value, s->levels[k]);
        else if (strcmp(name, "crossFade") == 0) CheckByte(name, k, value, s->fades[k]);
        else if (strcmp(name, "lastLevel") == 0 || strcmp(name, "fadeState") == 0) {
            const int i = JobIndexOfKey(s, k);
            long long v;
            if (i < 0) FAIL("no instance with key %d", k);
            const uint8_t actual = name[0] == 'l' ? s->lastLevels[i] : s->fadeStates[i];
            if (!ParseInt(value, &v) || actual != (uint8_t)v)
                Error("key %d: %s is %u, expected %s", k, name, actual, value);
        } else FAIL("expect checks visibility, level, crossFade, lastLevel or fadeState, not %s", name);
    }
}

/* `failure [built] TYPE MESSAGE`: the last run raised TYPE with MESSAGE (\n stands for a line
 * feed); `built`: a text composed at the failure, with its u16 length in front. */
static void ExpectFailure(char* cursor) {
    char* type = NextWord(&cursor);
    if (!g_ran) FAIL("failure before any run");
    const int built = type && strcmp(type, "built") == 0;
    if (built) type = NextWord(&cursor);
    if (!type) FAIL("failure needs a type and a message");
    while (*cursor == ' ') ++cursor;
    char message[1024];
    size_t n = 0;
    for (const char* p = cursor; *p && n + 1 < sizeof message; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            message[n++] = '\n';
            ++p;
        } else {
            message[n++] = *p;
        }
    }
    message[n] = '\0';
    g_failureChecked = 1;
    if (!g_failed) FAIL("the run did not fail; expected %s", type);
    if (strcmp(type, g_failureType) != 0) Error("failure type %s, expected %s", g_failureType, type);
    if (strcmp(message, g_failureMessage) != 0)
        Error("failure message\n    \"%s\"\n  expected\n    \"%s\"", g_failureMessage, message);
    else if (built && !g_lengthInFront)
        Error("the message has no u16 length in front of it; expected a built text");
}

static int RunFile(const char* path, const Library* lib) {
    FILE* file = fopen(path, "r");
    if (!file) {
        printf("FAIL %s: cannot open\n", path);
        return 2;
    }
    static Scene scene;
    memset(&scene, 0, sizeof scene);
    scene.versionWord = VIEW_VERSION;
    g_file = path;
    g_line = 0;
    g_errors = 0;
    g_ran = 0;
    g_failed = 0;
    int expectations = 0;
    char line[2048];
    while (fgets(line, sizeof line, file)) {
        ++g_line;
        line[strcspn(line, "\r\n")] = '\0';
        char* cursor = line;
        char* word = NextWord(&cursor);
        if (!word || word[0] == '#') continue;
        if (strcmp(word, "view") == 0) SetViewField(&scene, cursor);
        else if (strcmp(word, "shared") == 0) AddShared(&scene, cursor);
        else if (strcmp(word, "instance") == 0) AddInstance(&scene, cursor);
        else if (strcmp(word, "lodgroup") == 0) AddLodGroup(&scene, cursor);
        else if (strcmp(word, "plane") == 0) AddPlane(&scene, cursor);
        else if (strcmp(word, "split") == 0) AddSplit(&scene, cursor);
        else if (strcmp(word, "sphere") == 0) AddSphere(&scene, cursor);
        else if (strcmp(word, "receiver") == 0) AddReceiver(&scene, cursor);
        else if (strcmp(word, "host") == 0) HostWrite(&scene, cursor);
        else if (strcmp(word, "run") == 0) {
            CheckNoUnexpectedFailure();
            Run(&scene, lib, cursor);
        } else if (strcmp(word, "expect") == 0) {
            Expect(&scene, cursor);
            ++expectations;
        } else if (strcmp(word, "failure") == 0) {
            ExpectFailure(cursor);
            ++expectations;
        } else Error("unknown statement %s", word);
    }
    fclose(file);
    CheckNoUnexpectedFailure();
    if (expectations == 0) Error("the file expects nothing");
    printf("%s %s (%d expectations)\n", g_errors ? "FAIL" : "ok  ", path, expectations);
    return g_errors ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return fprintf(stderr, "usage: run_examples LIBRARY EXAMPLE-FILE...\n"), 2;
    void* lib = OPEN(argv[1]);
    if (!lib) return fprintf(stderr, "cannot load %s\n", argv[1]), 2;
    CullkitInitializeFn initialize = (CullkitInitializeFn)FIND(lib, CULLKIT_EXPORT_INITIALIZE);
    CullkitSetupExtraFn setupExtra = (CullkitSetupExtraFn)FIND(lib, CULLKIT_EXPORT_SETUP_EXTRA);
    Library library;
    library.visibility = (CullkitJobEntryFn)FIND(lib, CULLKIT_JOB_INSTANCE_VISIBILITY);
    if (!initialize || !setupExtra || !library.visibility) return fprintf(stderr, "missing exports\n"), 2;
    if (setjmp(g_resume)) return fprintf(stderr, "initialisation failed: %s\n", g_failureMessage), 2;
    initialize(Resolve);
    setupExtra(FrameHead);

    int worst = 0;
    for (int k = 2; k < argc; ++k) {
        const int result = RunFile(argv[k], &library);
        if (result > worst) worst = result;
    }
    return worst;
}
