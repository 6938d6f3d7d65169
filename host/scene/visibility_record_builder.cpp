// Lays a CullkitInstanceVisibilityJob from plain scene data, and the geometry helpers of scene.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"
#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

// Bytes the library must never read (reserved stretches of the record, unread bytes of shared
// elements, host data of views) carry this filler, so a misread shows up as a wrong answer.
constexpr uint8_t kUnreadFiller = 0xA5;

// Tags are offset so that a handle of one of these buffers is told apart from a default tag of 0.
constexpr uint32_t kHostTagBase = 0x100;

// A plane through `point` with the inward normal `normal` (normalised here).
WorldPlane PlaneThrough(Vec3 normal, Vec3 point) {
    // Normalising first puts the plane in the form dot(n, x) + distance, which is zero on the
    // plane and positive on the kept side. For example, normal (0, 0, 2) through (0, 0, 5) gives n
    // = (0, 0, 1) and distance -5, so the point (0, 0, 7) scores 2 and is kept.
    const Vec3 n = Normalize(normal);
    return {n, -Dot(n, point)};
}

// The index arrays of a sparse set over `keys` (dense order): sparse sized max key + 1 with -1 for
// every index that is not a member.
void LaySparseSet(const std::vector<int32_t>& keys, std::vector<int32_t>& sparse, std::vector<int32_t>& dense,
                  const char* what) {
    // Starting at -1 makes an empty key list give an empty sparse array. A negative key throws
    // before anything is written.
    int32_t maxKey = -1;
    for (int32_t key : keys) {
        if (key < 0) throw std::invalid_argument(std::string(what) + " key " + std::to_string(key) + " is negative");
        maxKey = std::max(maxKey, key);
    }
    // The sparse array grows with the largest key, not with the number of keys. For keys {4, 1} it
    // is {-1, 1, -1, -1, 0}, and dense is {4, 1}. With a duplicate key, the later dense position
    // overwrites the earlier entry in sparse, while dense keeps both.
    sparse.assign(static_cast<size_t>(maxKey) + 1, -1);
    dense = keys;
    for (size_t d = 0; d < keys.size(); ++d) sparse[static_cast<size_t>(keys[d])] = static_cast<int32_t>(d);
}

// Packs one flag per instance into 64-bit words, with instance i at bit i % 64 of word i / 64. For
// example, 65 instances need two words, and instance 64 sets bit 0 of word 1.
std::vector<uint64_t> BitWords(const std::vector<InstanceInput>& instances, bool InstanceInput::*bit) {
    std::vector<uint64_t> words((instances.size() + 63) / 64, 0);
    for (size_t i = 0; i < instances.size(); ++i)
        if (instances[i].*bit) words[i / 64] |= uint64_t{1} << (i % 64);
    return words;
}

}  // namespace

// ---- Geometry -------------------------------------------------------------------------------------

CullkitAABB MakeBox(Vec3 center, Vec3 extents) {
    return CullkitAABB{{center.x, center.y, center.z}, {extents.x, extents.y, extents.z}};
}

// The normal and distance carry over unchanged, so a receiver plane keeps the same sign convention
// as a WorldPlane.
CullkitReceiverPlane ToReceiverPlane(const WorldPlane& plane) {
    return CullkitReceiverPlane{{plane.normal.x, plane.normal.y, plane.normal.z}, plane.distance};
}

std::vector<WorldPlane> FrustumPlanes(const Camera& camera) {
    return FrustumPlanes(camera, camera.nearDistance, camera.farDistance);
}

CameraBasis BasisOf(const Camera& camera) {
    CameraBasis basis;
    // The right axis comes from camera.up, and up is then rebuilt from forward and right. This
    // keeps the basis orthonormal even when camera.up is not perpendicular to forward.
    basis.forward = Normalize(camera.forward);
    basis.right = Normalize(Cross(camera.up, basis.forward));
    basis.up = Cross(basis.forward, basis.right);
    // tanX scales tanY by the aspect ratio. A 90-degree vertical field of view gives tanY = 1, and
    // an aspect of 2 then gives tanX = 2.
    basis.tanY = std::tan(0.5f * camera.verticalFovDegrees * 3.14159265358979f / 180.0f);
    basis.tanX = basis.tanY * camera.aspect;
    return basis;
}

std::array<Vec3, 8> ViewVolumeCorners(const Camera& camera, float nearDistance, float farDistance) {
    const CameraBasis b = BasisOf(camera);
    std::array<Vec3, 8> corners;
    size_t k = 0;
    // The corners come out with the four near ones first (0 to 3) and the four far ones next (4 to
    // 7). Within each group, sx is the outer loop and sy the inner one: (-,-), (-,+), (+,-),
    // (+,+). At d = 10, tanX = 2 and tanY = 1, a corner sits 10 ahead, 20 to the side and 10 up or
    // down.
    for (float d : {nearDistance, farDistance})
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f})
                corners[k++] = Add(camera.position, Add(Scale(b.forward, d), Add(Scale(b.right, sx * d * b.tanX),
                                                                               Scale(b.up, sy * d * b.tanY))));
    return corners;
}

std::vector<WorldPlane> FrustumPlanes(const Camera& camera, float nearDistance, float farDistance) {
    const CameraBasis basis = BasisOf(camera);
    // The four side planes all pass through the eye, and only the near and far planes use the
    // distances given. The six planes come out in a fixed order, which PackSplitPlanes turns into
    // one full packet and one half-full packet.
    const Vec3 f = basis.forward, r = basis.right, u = basis.up;
    const float tanX = basis.tanX, tanY = basis.tanY;
    const Vec3 p = camera.position;
    // In camera coordinates (x right, y up, z forward) a side plane keeps x >= -z*tanX and so on.
    std::vector<WorldPlane> planes = {
        PlaneThrough(Add(r, Scale(f, tanX)), p),          // left
        PlaneThrough(Add(Negate(r), Scale(f, tanX)), p),  // right
        PlaneThrough(Add(u, Scale(f, tanY)), p),          // bottom
        PlaneThrough(Add(Negate(u), Scale(f, tanY)), p),  // top
        PlaneThrough(f, Add(p, Scale(f, nearDistance))),  // near
        PlaneThrough(Negate(f), Add(p, Scale(f, farDistance))),  // far
    };
    return planes;
}

std::vector<std::vector<WorldPlane>> CascadeSplitPlanes(const Camera& camera, int splitCount, float logWeight) {
    if (splitCount < 1) throw std::invalid_argument("a cascade needs at least one split");
    const float n = camera.nearDistance, f = camera.farDistance;
    // Each cascade end blends a uniform split with a logarithmic one by logWeight, where 0 is
    // fully uniform and 1 fully logarithmic. With near 1, far 100, two splits and weight 0.5, the
    // middle end is 50.5 + (10 - 50.5) * 0.5 = 30.25.
    std::vector<float> ends(static_cast<size_t>(splitCount) + 1);
    for (int i = 0; i <= splitCount; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(splitCount);
        const float uniform = n + (f - n) * t;
        const float logarithmic = n * std::pow(f / n, t);
        ends[static_cast<size_t>(i)] = uniform + (logarithmic - uniform) * logWeight;
    }
    // pow can round away from the exact distances, so the first and last ends are pinned. This way
    // the cascades cover exactly the camera's near-to-far range.
    ends.front() = n;
    ends.back() = f;
    std::vector<std::vector<WorldPlane>> splits;
    for (int i = 0; i < splitCount; ++i)
        splits.push_back(FrustumPlanes(camera, ends[static_cast<size_t>(i)], ends[static_cast<size_t>(i) + 1]));
    return splits;
}

// Each plane takes one lane of the packet, stored as separate arrays for each component. The
// absolute normals are stored alongside, so a reader need not take them per test. A fifth plane
// throws instead of being dropped.
CullkitPlanePacket PackPlanes(std::span<const WorldPlane> planes) {
    if (planes.size() > 4) throw std::invalid_argument("a plane packet holds at most four planes");
    CullkitPlanePacket packet{};  // unused lanes stay all zero: they never reject
    for (size_t k = 0; k < planes.size(); ++k) {
        const WorldPlane& plane = planes[k];
        packet.normalX[k] = plane.normal.x;
        packet.normalY[k] = plane.normal.y;
        packet.normalZ[k] = plane.normal.z;
        packet.distance[k] = plane.distance;
        packet.absNormalX[k] = std::fabs(plane.normal.x);
        packet.absNormalY[k] = std::fabs(plane.normal.y);
        packet.absNormalZ[k] = std::fabs(plane.normal.z);
    }
    return packet;
}

PackedSplits PackSplitPlanes(const std::vector<std::vector<WorldPlane>>& splits) {
    PackedSplits packed;
    // Each split becomes ceil(planes / 4) consecutive packets, and packetCounts gets one entry per
    // split so a reader can find where each split begins. Six camera planes give a count of 2, and
    // five light planes also give 2. An empty split adds a count of 0 and no packets.
    for (const std::vector<WorldPlane>& planes : splits) {
        int32_t count = 0;
        for (size_t first = 0; first < planes.size(); first += 4, ++count) {
            const size_t n = std::min<size_t>(4, planes.size() - first);
            packed.packets.push_back(PackPlanes(std::span<const WorldPlane>(planes).subspan(first, n)));
        }
        packed.packetCounts.push_back(count);
    }
    return packed;
}

std::array<float, 9> IdentityLightFrame() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

std::array<float, 9> LightFrameLookingAlong(Vec3 direction) {
    const Vec3 z = Normalize(direction);
    // Near a vertical direction, crossing with the up axis would give an almost zero vector. The x
    // axis is used as the helper instead from |y| >= 0.99 onwards.
    const Vec3 helper = std::fabs(z.y) < 0.99f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
    // x and y are both perpendicular to z and to each other. LightView in scene_views reads the
    // light's x axis back as m[0], m[3], m[6].
    const Vec3 x = Normalize(Cross(helper, z));
    const Vec3 y = Cross(z, x);
    // Rows x, y, z of the rotation; the record stores its columns.
    return {x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z};
}

// ---- Buffers ----------------------------------------------------------------------------------------

const char* JobBufferName(JobBuffer buffer) {
    const int index = static_cast<int>(buffer);
    // Any value outside the enum's range, including Count itself, names "unknown" rather than
    // indexing past the table.
    return index >= 0 && index < static_cast<int>(JobBuffer::Count) ? kVisibilityViews[index].name : "unknown";
}

// Buffer index 3, for example, gets the tag 0x103.
uint32_t HostTagOf(JobBuffer buffer) { return kHostTagBase + static_cast<uint32_t>(buffer); }

JobBuffer BufferOfHostTag(uint32_t hostTag) {
    // Any tag outside [base, base + Count) maps to Count, which callers can take as "no buffer".
    if (hostTag < kHostTagBase || hostTag >= kHostTagBase + static_cast<uint32_t>(JobBuffer::Count))
        return JobBuffer::Count;
    return static_cast<JobBuffer>(hostTag - kHostTagBase);
}

VisibilityJobBuffers::VisibilityJobBuffers(const VisibilityJobInput& input) {
    // Every buffer gets its version node before LayRecord runs, because LayRecord issues a handle
    // from each node.
    for (uint32_t*& node : versionNodes_) node = NewVersionNode();

    // Each instance fills one slot in every per-instance array in input order. Its position in the
    // list is its dense index, and values_ holds its shared key.
    const std::vector<InstanceInput>& instances = input.instances;
    std::vector<int32_t> instanceKeys;
    int32_t maxKey = -1;
    for (const InstanceInput& instance : instances) {
        instanceKeys.push_back(instance.key);
        values_.push_back(instance.sharedKey);
        bounds_.push_back(instance.bounds);
        sceneMasks_.push_back(instance.sceneMask);
        meshLodSettings_.push_back(instance.meshLod);
        maxKey = std::max(maxKey, instance.key);
    }
    LaySparseSet(instanceKeys, instanceSparse_, dense_, "instance");
    extraBits_ = BitWords(instances, &InstanceInput::extraBit);
    viewBits_ = BitWords(instances, &InstanceInput::viewBit);

    std::vector<int32_t> sharedKeys;
    for (const SharedRendererInput& shared : input.sharedRenderers) {
        sharedKeys.push_back(shared.key);
        // Each shared renderer takes two flag bytes, a filler byte followed by its flags.
        rendererFlags_.push_back(kUnreadFiller);
        rendererFlags_.push_back(shared.flags);
        lodMasks_.push_back(shared.lodWord);
        meshLodInfo_.push_back(shared.meshLod);
        layers_.push_back(shared.layer);
        // Each shared renderer's layer takes four bytes: the layer, then three filler bytes.
        layers_.insert(layers_.end(), 3, kUnreadFiller);
    }
    LaySparseSet(sharedKeys, sharedSparse_, sharedDense_, "shared renderer");

    lodGroups_ = input.lodGroups;

    packets_ = input.splits.packets;
    packetCounts_ = input.splits.packetCounts;
    receiverPlanes_ = input.receiverPlanes;
    splitSpheres_ = input.splitSpheres;

    meshLodLastLevels_ = input.meshLodLastLevels;
    // The mesh LOD state defaults to NONE per instance only when the input gives none. A non-empty
    // input vector is used as it stands, with no length check here.
    if (meshLodLastLevels_.empty()) meshLodLastLevels_.assign(instances.size(), CULLKIT_MESH_LOD_NONE);
    meshLodFadeStates_ = input.meshLodFadeStates;
    if (meshLodFadeStates_.empty()) meshLodFadeStates_.assign(instances.size(), CULLKIT_MESH_LOD_NONE);

    // Outputs are indexed by instance key, not dense index. Keys {4, 1} give five bytes, and bytes
    // 0, 2 and 3 keep initialOutputByte. With no instances, maxKey stays -1 and the outputs are
    // empty.
    const size_t outputLength = static_cast<size_t>(maxKey) + 1;  // covers every instance key
    visibilityMasks_.assign(outputLength, input.initialOutputByte);
    meshLodLevels_.assign(outputLength, input.initialOutputByte);
    crossFadeValues_.assign(outputLength, input.initialOutputByte);

    // The record stores the data() pointers of these vectors, so it is laid only after every
    // vector has its final size. Growing any of them later can move its storage away from the
    // pointer in the record.
    LayRecord(input);
}

CullkitSafetyHandle VisibilityJobBuffers::Handle(JobBuffer buffer) const {
    // MakeStale below acts on the same per-buffer version node that this handle is issued from.
    return IssueHandle(versionNode(buffer), HostTagOf(buffer));
}

void VisibilityJobBuffers::MakeStale(JobBuffer buffer) { cullkit_host::MakeStale(versionNode(buffer)); }

namespace {

// Elements of a view over `bytes` bytes of its buffer.
uint32_t ElementsOf(const RecordView& view, size_t bytes) {
    // The byte count must be a whole number of elements; for example, 48 bytes of 16-byte elements
    // give 3. The cap at INT32_MAX exists because ranged views keep their length as a signed
    // 32-bit value.
    if (bytes % view.elementSize != 0) throw std::logic_error(std::string(view.name) + ": a partial element");
    const size_t elements = bytes / view.elementSize;
    if (elements > static_cast<size_t>(INT32_MAX)) throw std::length_error("buffer too long for a 32-bit view");
    return static_cast<uint32_t>(elements);
}

template <class View>
View Filled() {
    View view;
    // Every byte starts as filler, so any field the caller does not set afterwards keeps the
    // filler value.
    std::memset(&view, kUnreadFiller, sizeof view);  // host data and reserved bytes: the host's own
    return view;
}

template <class View>
void Store(uint8_t* record, const RecordView& row, const View& view) {
    // The view's bytes go to its row's offset inside the raw record, so the record's layout is
    // whatever ViewOf's table says.
    std::memcpy(record + row.offset, &view, sizeof view);
}

}  // namespace

void WriteViewSettings(CullkitInstanceVisibilityJob& r, const ViewSettings& view) {
    // Flags become 0 or 1 in the record. Both LayRecord and ApplyView use this, so a reused job
    // gets its settings written the same way.
    r.appendCrossFadeBit = view.appendCrossFadeBit ? 1 : 0;
    r.appendInstanceBit = view.appendInstanceBit ? 1 : 0;
    r.viewType = view.viewType;
    r.cameraPosition[0] = view.cameraPosition.x;
    r.cameraPosition[1] = view.cameraPosition.y;
    r.cameraPosition[2] = view.cameraPosition.z;
    r.meshLodDistanceScale = view.meshLodDistanceScale;
    r.lodDistanceScale = view.lodDistanceScale;
    r.sizeCullFactor = view.sizeCullFactor;
    r.isOrthographic = view.isOrthographic ? 1 : 0;
    r.rejectFlag0Renderers = view.rejectFlag0Renderers ? 1 : 0;
    r.maxLodLevel = view.maxLodLevel;
    r.cullingLayerMask = view.cullingLayerMask;
    r.sceneCullingMask = view.sceneCullingMask;
    r.meshLodCrossFade = view.meshLodCrossFade ? 1 : 0;
}

VisibilityJobBuffers::Backing VisibilityJobBuffers::BackingOf(JobBuffer buffer) {
    // sizeof(v[0]) is not evaluated, so an empty vector yields a null or dangling data pointer
    // with 0 bytes rather than a read. Count, or any value without a case, falls through to the
    // throw.
    const auto of = [](auto& v) { return Backing{v.data(), v.size() * sizeof(v[0])}; };
    switch (buffer) {
        case JobBuffer::SplitPlanePackets: return of(packets_);
        case JobBuffer::SplitPacketCounts: return of(packetCounts_);
        case JobBuffer::ReceiverPlanes: return of(receiverPlanes_);
        case JobBuffer::SplitSpheres: return of(splitSpheres_);
        case JobBuffer::InstanceSparse: return of(instanceSparse_);
        case JobBuffer::InstanceDense: return of(dense_);
        case JobBuffer::InstanceValues: return of(values_);
        case JobBuffer::InstanceBounds: return of(bounds_);
        case JobBuffer::InstanceExtraBits: return of(extraBits_);
        case JobBuffer::InstanceSceneMasks: return of(sceneMasks_);
        case JobBuffer::InstanceViewBits: return of(viewBits_);
        case JobBuffer::InstanceMeshLodSettings: return of(meshLodSettings_);
        case JobBuffer::SharedSparse: return of(sharedSparse_);
        case JobBuffer::SharedDense: return of(sharedDense_);
        case JobBuffer::SharedRendererFlags: return of(rendererFlags_);
        case JobBuffer::SharedLodMasks: return of(lodMasks_);
        case JobBuffer::SharedMeshLodInfo: return of(meshLodInfo_);
        case JobBuffer::SharedLayers: return of(layers_);
        case JobBuffer::LodGroups: return of(lodGroups_);
        case JobBuffer::MeshLodLastLevels: return of(meshLodLastLevels_);
        case JobBuffer::MeshLodFadeStates: return of(meshLodFadeStates_);
        case JobBuffer::VisibilityMasks: return of(visibilityMasks_);
        case JobBuffer::MeshLodLevels: return of(meshLodLevels_);
        case JobBuffer::CrossFadeValues: return of(crossFadeValues_);
        case JobBuffer::Count: break;
    }
    throw std::logic_error("no buffer behind this view");
}

void VisibilityJobBuffers::LayRecord(const VisibilityJobInput& input) {
    CullkitInstanceVisibilityJob& r = record_;
    // Filling the whole record first leaves filler in every byte that the settings and views below
    // do not overwrite.
    std::memset(&r, kUnreadFiller, sizeof r);  // reserved stretches: the host's own bytes

    WriteViewSettings(r, input.view);
    std::copy(input.lightFrame.begin(), input.lightFrame.end(), r.lightFrame);
    r.occlusionTestHandle = input.occlusionTestHandle;

    auto* base = reinterpret_cast<uint8_t*>(&r);
    // Buffers are laid in enum order. Each one writes the view type its row names at the row's
    // offset, with the length measured from the backing vector.
    for (int v = 0; v < static_cast<int>(JobBuffer::Count); ++v) {
        const JobBuffer buffer = static_cast<JobBuffer>(v);
        const RecordView& row = ViewOf(buffer);
        const Backing backing = BackingOf(buffer);
        const uint32_t elements = ElementsOf(row, backing.bytes);
        switch (row.kind) {
            case ViewKind::Buffer: {
                auto view = Filled<CullkitBufferView>();
                view.data = backing.data;
                view.length = elements;
                view.safety = Handle(buffer);
                Store(base, row, view);
                break;
            }
            case ViewKind::Ranged: {  // unrestricted: [0, length - 1] (empty for an empty buffer)
                auto view = Filled<CullkitRangedBufferView>();
                view.data = backing.data;
                view.length = static_cast<int32_t>(elements);
                view.minIndex = 0;
                view.maxIndex = view.length - 1;
                view.safety = Handle(buffer);
                Store(base, row, view);
                break;
            }
            case ViewKind::BitSet: {  // one bit per job index
                auto view = Filled<CullkitBitSetView>();
                view.words = static_cast<uint64_t*>(backing.data);
                // The bit count is the instance count, not words times 64. For example, 65
                // instances give two words but 65 valid bits.
                view.bitCount = instanceCount();
                view.safety = Handle(buffer);
                Store(base, row, view);
                break;
            }
            case ViewKind::List: {
                auto view = Filled<CullkitListView>();
                view.data = backing.data;
                view.length = elements;
                // A plain list view carries no safety handle, unlike the other kinds.
                Store(base, row, view);
                break;
            }
            case ViewKind::CheckedList: {  // the list header lives beside the record
                // The header is a member of this object rather than part of the record, so the
                // pointer stored in the record stays valid for as long as this object's storage
                // does.
                lodGroupList_ = Filled<CullkitListView>();
                lodGroupList_.data = backing.data;
                lodGroupList_.length = elements;
                auto view = Filled<CullkitCheckedListView>();
                view.safety = Handle(buffer);
                view.list = &lodGroupList_;
                Store(base, row, view);
                break;
            }
            // A Values row belongs to a sort record, so finding one here means the view table does
            // not match this record.
            case ViewKind::Values: throw std::logic_error("a sort record view in the visibility record");
        }
    }
}

// at() throws for any key past the output length. A negative key turns into a huge size_t and
// throws too.
uint8_t VisibilityJobBuffers::visibilityMask(int32_t key) const { return visibilityMasks_.at(static_cast<size_t>(key)); }
uint8_t VisibilityJobBuffers::meshLodLevel(int32_t key) const { return meshLodLevels_.at(static_cast<size_t>(key)); }
uint8_t VisibilityJobBuffers::crossFadeValue(int32_t key) const { return crossFadeValues_.at(static_cast<size_t>(key)); }

// Sizes stay the same, so the data pointers held by the record remain valid between runs.
void VisibilityJobBuffers::FillOutputs(uint8_t value) {
    std::fill(visibilityMasks_.begin(), visibilityMasks_.end(), value);
    std::fill(meshLodLevels_.begin(), meshLodLevels_.end(), value);
    std::fill(crossFadeValues_.begin(), crossFadeValues_.end(), value);
}

}  // namespace cullkit_host
