// The generated city: a grid of blocks, their contents, the shared renderer catalogue, the LOD
// groups of the hierarchically drawn blocks, the towers that occlude, and the camera's path.
#include "cullkit_host/scene_generator.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

constexpr float kPi = 3.14159265358979f;

// Uniform numbers from the standard's fully specified Mersenne Twister, converted here and not by
// the standard distributions, whose results differ between standard libraries.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    // [0, 1) with 24 random bits: every value is exact in a float.
    float Unit() { return static_cast<float>(engine_() >> 8) * (1.0f / 16777216.0f); }
    float Range(float low, float high) { return low + (high - low) * Unit(); }
    // [0, n) for n >= 1.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>((uint64_t{engine_()} * n) >> 32); }
    // [low, high], both inclusive.
    int Between(int low, int high) { return low + static_cast<int>(Below(static_cast<uint32_t>(high - low + 1))); }
    bool Chance(float p) { return Unit() < p; }

private:
    std::mt19937 engine_;
};

template <class T>
void Shuffle(std::vector<T>& values, Random& random) {
    for (size_t k = values.size(); k > 1; --k) std::swap(values[k - 1], values[random.Below(static_cast<uint32_t>(k))]);
}

// The first `count` numbers of a shuffled [0, space): distinct keys with gaps between them.
std::vector<int32_t> GappedKeys(size_t count, size_t space, Random& random) {
    std::vector<int32_t> keys(space);
    std::iota(keys.begin(), keys.end(), 0);
    Shuffle(keys, random);
    keys.resize(count);
    return keys;
}

// ---- The avenue the camera flies along -----------------------------------------------------------

// A north-running street a little west of the city's centre; the camera flies along it at
// roof height from near the southern edge to a little past the centre.
struct Avenue {
    float x = 0.0f;
    float zStart = 0.0f;
    float zEnd = 0.0f;
};

constexpr float kCameraHeight = 32.0f;
constexpr float kCameraPitchDegrees = 6.0f;  // looking slightly down
// The heading sweeps from this many degrees west of north to as many east of it along the path.
constexpr float kCameraYawSweepDegrees = 22.0f;

float PitchOf(const SceneParameters& p) { return p.blockSize + p.streetWidth; }

Avenue AvenueOf(float worldSize, int32_t blocksPerSide, float pitch) {
    const int32_t street = static_cast<int32_t>(std::lround(static_cast<double>(blocksPerSide) * 0.42));
    return {-0.5f * worldSize + static_cast<float>(street) * pitch, -0.45f * worldSize, 0.10f * worldSize};
}

// ---- Blocks ----------------------------------------------------------------------------------------

enum class BlockType : uint8_t { Plain, Lod, Park, Tower };

struct Block {
    BlockType type = BlockType::Plain;
    uint64_t sceneMask = kMainSceneBit;
};

// A shared renderer of the catalogue with the size of its typical instance.
struct Model {
    int32_t shared = 0;
    Vec3 extents;
    InstanceKind kind = InstanceKind::Prop;
    bool flat = false;          // lies on the ground (decals, leaves)
    bool alongStreet = false;   // parked along the kerb
};

struct Catalogue {
    std::vector<Model> buildings, towers, trees, props, vehicles, clutter, decals, helpers;
};

// Shares of a block's instances left after its structures, by content.
struct ContentShares {
    float trees, props, vehicles, decals, helpers;  // clutter takes the rest
};
constexpr ContentShares kBuiltContent{0.18f, 0.22f, 0.10f, 0.08f, 0.01f};
constexpr ContentShares kParkContent{0.40f, 0.15f, 0.0f, 0.05f, 0.01f};

// A building covers this share of its lot's side, at least and at most.
constexpr float kMinLotCover = 0.55f, kMaxLotCover = 0.9f;
// Occluder boxes are the towers' boxes shrunk by this factor about the tower's foot.
constexpr float kOccluderShrink = 0.97f;

class CityBuilder {
public:
    CityBuilder(const SceneParameters& parameters, GeneratedScene& scene)
        : p_(parameters), scene_(scene), random_(parameters.seed), pitch_(PitchOf(parameters)) {}

    void Build() {
        const int64_t n = p_.instanceCount;
        const int32_t side = std::max<int32_t>(
            1, static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(n) / p_.instancesPerBlock))));
        scene_.blocksPerSide = side;
        scene_.worldSize = static_cast<float>(side) * pitch_;
        avenue_ = AvenueOf(scene_.worldSize, side, pitch_);
        scene_.instances.reserve(static_cast<size_t>(n));
        scene_.kinds.reserve(static_cast<size_t>(n));
        scene_.sharedIndices.reserve(static_cast<size_t>(n));

        BuildCatalogue();
        PlanBlocks();
        const int64_t blockCount = static_cast<int64_t>(side) * side;
        for (int64_t b = 0; b < blockCount; ++b) {
            // Every block gets its share of the instances; the shares add up to exactly n.
            const int64_t budget = n * (b + 1) / blockCount - n * b / blockCount;
            FillBlock(static_cast<int32_t>(b % side), static_cast<int32_t>(b / side), budget);
        }
        AssignKeys();
    }

private:
    // ---- Shared renderer records -------------------------------------------------------------------

    int32_t AddShared(uint8_t flags, uint8_t layer, uint32_t lodWord, CullkitMeshLodInfo meshLod) {
        SharedRendererInput shared;
        shared.flags = flags;
        shared.layer = layer;
        shared.lodWord = lodWord;
        shared.meshLod = meshLod;
        scene_.sharedRenderers.push_back(shared);
        return static_cast<int32_t>(scene_.sharedRenderers.size() - 1);
    }

    // Mesh LOD info of a mesh with between `fewest` and `most` levels: about one level per doubling
    // of the distance in box diagonals, the first change two to six diagonals away.
    CullkitMeshLodInfo MeshLod(int fewest, int most) {
        const int32_t levels = random_.Between(fewest, most);
        const float slope = random_.Range(0.9f, 1.4f);
        const float bias = random_.Range(-2.5f, -1.0f);
        return {levels, slope, bias};
    }

    void AddModels(std::vector<Model>& list, InstanceKind kind, uint8_t flags, uint8_t layer,
                   std::initializer_list<Vec3> sizes, int meshLodFewest = 0, int meshLodMost = 0, bool flat = false,
                   bool alongStreet = false) {
        for (Vec3 extents : sizes) {
            const CullkitMeshLodInfo meshLod =
                (flags & CULLKIT_RENDERER_HAS_MESH_LOD) ? MeshLod(meshLodFewest, meshLodMost) : CullkitMeshLodInfo{0, 0, 0};
            list.push_back({AddShared(flags, layer, CULLKIT_NO_LOD_GROUP, meshLod), extents, kind, flat, alongStreet});
        }
    }

    void BuildCatalogue() {
        constexpr uint8_t kMeshLod = CULLKIT_RENDERER_HAS_MESH_LOD;
        constexpr uint8_t kSizeFade = CULLKIT_RENDERER_SIZE_FADE;
        constexpr uint8_t kNoShadow = CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1;
        constexpr uint8_t kNoReflection = CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2;
        constexpr uint8_t kEditorOnly = CULLKIT_RENDERER_REJECT_FLAG0;
        Catalogue& c = catalogue_;
        // Building extents are set per lot; these only name the variants. Glass facades stay out of
        // reflection views.
        for (int v = 0; v < 10; ++v)
            AddModels(c.buildings, InstanceKind::Building, v < 3 ? kMeshLod | kNoReflection : kMeshLod, kLayerDefault,
                      {{1, 1, 1}}, 4, 6);
        AddModels(c.towers, InstanceKind::Tower, kMeshLod, kLayerDefault, {{1, 1, 1}, {1, 1, 1}}, 5, 6);
        AddModels(c.trees, InstanceKind::Tree, kMeshLod, kLayerVegetation,
                  {{3.5f, 6.0f, 3.5f}, {2.5f, 4.5f, 2.5f}, {4.0f, 7.0f, 4.0f}, {2.0f, 5.5f, 2.0f}, {3.0f, 4.0f, 3.0f}},
                  3, 4);
        AddModels(c.trees, InstanceKind::Tree, kMeshLod | kSizeFade, kLayerVegetation,
                  {{0.9f, 0.8f, 0.9f}, {1.2f, 1.0f, 1.2f}}, 3, 3);  // shrubs
        AddModels(c.props, InstanceKind::Prop, kMeshLod | kSizeFade, kLayerProps,
                  {{0.2f, 3.5f, 0.2f}, {1.5f, 1.4f, 1.2f}}, 3, 3);  // lamp post, kiosk
        AddModels(c.props, InstanceKind::Prop, kSizeFade, kLayerProps,
                  {{1.0f, 0.45f, 0.35f}, {0.3f, 0.5f, 0.3f}, {0.2f, 0.4f, 0.2f}, {0.4f, 1.4f, 0.1f},
                   {0.15f, 0.5f, 0.15f}});  // bench, bin, hydrant, sign, bollard
        AddModels(c.vehicles, InstanceKind::Vehicle, kMeshLod | kSizeFade, kLayerProps,
                  {{2.2f, 0.75f, 0.9f}, {2.6f, 1.1f, 1.0f}, {6.0f, 1.6f, 1.25f}, {0.9f, 0.55f, 0.3f}}, 3, 5, false,
                  true);  // car, van, bus, bicycle
        AddModels(c.clutter, InstanceKind::Clutter, kSizeFade, kLayerDetail,
                  {{0.04f, 0.12f, 0.04f}, {0.3f, 0.25f, 0.3f}, {0.25f, 0.1f, 0.2f}, {0.18f, 0.35f, 0.18f}});
        AddModels(c.clutter, InstanceKind::Clutter, kSizeFade | kNoShadow, kLayerDetail,
                  {{0.4f, 0.02f, 0.4f}, {0.2f, 0.01f, 0.15f}}, 0, 0, true);  // leaves, newspaper
        AddModels(c.decals, InstanceKind::Decal, kSizeFade | kNoShadow, kLayerDetail,
                  {{1.5f, 0.01f, 1.0f}, {2.0f, 0.01f, 0.3f}, {1.2f, 0.01f, 2.5f}}, 0, 0, true);
        AddModels(c.helpers, InstanceKind::Helper, kEditorOnly, kLayerEditor, {{0.5f, 0.5f, 0.5f}});
        AddModels(c.helpers, InstanceKind::Helper, kEditorOnly, kLayerDefault, {{0.5f, 0.5f, 0.5f}});
    }

    // ---- Block plan ----------------------------------------------------------------------------------

    void PlanBlocks() {
        const int32_t side = scene_.blocksPerSide;
        blocks_.assign(static_cast<size_t>(side) * static_cast<size_t>(side), Block{});
        const float half = 0.5f * scene_.worldSize;

        // Towers in the blocks beside the avenue ahead of the camera, alternating sides.
        const float pathLength = avenue_.zEnd - avenue_.zStart + 0.3f * scene_.worldSize;
        for (int32_t o = 0; o < p_.occluderCount; ++o) {
            const float slot = random_.Range(0.2f, 0.8f);
            const float ahead = random_.Range(80.0f, 200.0f);
            const float along =
                avenue_.zStart + pathLength * (static_cast<float>(o) + slot) / static_cast<float>(p_.occluderCount) + ahead;
            const float lateral = (o % 2 == 0 ? 1.0f : -1.0f) * random_.Range(0.55f, 2.4f) * pitch_;
            Block* block = BlockAt(avenue_.x + lateral, along);
            if (block != nullptr) block->type = BlockType::Tower;
        }

        // A district that is still streaming in: a square of blocks in the northern half.
        const int32_t blockCount = side * side;
        const int32_t radius = std::max<int32_t>(0, static_cast<int32_t>(std::lround(
            (std::sqrt(static_cast<double>(p_.streamedBlockShare) * blockCount) - 1.0) * 0.5)));
        const float districtX = random_.Range(-0.3f, 0.3f) * scene_.worldSize;
        const float districtZ = random_.Range(0.0f, 0.35f) * scene_.worldSize;
        const bool hasDistrict = p_.streamedBlockShare > 0.0f && blockCount > 1;
        const int32_t cx = static_cast<int32_t>(std::floor((districtX + half) / pitch_));
        const int32_t cz = static_cast<int32_t>(std::floor((districtZ + half) / pitch_));

        for (int32_t bz = 0; bz < side; ++bz) {
            for (int32_t bx = 0; bx < side; ++bx) {
                Block& block = blocks_[static_cast<size_t>(bz) * static_cast<size_t>(side) + static_cast<size_t>(bx)];
                if (hasDistrict && std::abs(bx - cx) <= radius && std::abs(bz - cz) <= radius)
                    block.sceneMask = kStreamingSceneBit;
                if (block.type == BlockType::Tower) continue;
                if (random_.Chance(p_.parkShare))
                    block.type = BlockType::Park;
                else if (random_.Chance(p_.lodBlockShare))
                    block.type = BlockType::Lod;
            }
        }
    }

    Block* BlockAt(float x, float z) {
        const float half = 0.5f * scene_.worldSize;
        const int32_t side = scene_.blocksPerSide;
        const int32_t bx = std::clamp(static_cast<int32_t>(std::floor((x + half) / pitch_)), 0, side - 1);
        const int32_t bz = std::clamp(static_cast<int32_t>(std::floor((z + half) / pitch_)), 0, side - 1);
        return &blocks_[static_cast<size_t>(bz) * static_cast<size_t>(side) + static_cast<size_t>(bx)];
    }

    // ---- Block contents -------------------------------------------------------------------------------

    void Emit(InstanceKind kind, int32_t shared, Vec3 center, Vec3 extents, uint64_t sceneMask) {
        InstanceInput instance;
        instance.bounds = MakeBox(center, extents);
        instance.sceneMask = sceneMask;
        instance.extraBit = kind == InstanceKind::Vehicle;  // moving things: the host's per-instance bit
        instance.viewBit = true;
        // A few hero objects keep their finest mesh; some are biased towards coarser or finer meshes.
        instance.meshLod.forcedLevel = random_.Chance(0.005f) ? 0 : -1;
        instance.meshLod.levelBias = random_.Chance(0.2f) ? random_.Range(-0.5f, 0.75f) : 0.0f;
        scene_.instances.push_back(instance);
        scene_.kinds.push_back(kind);
        scene_.sharedIndices.push_back(shared);
        --budget_;
    }

    void FillBlock(int32_t bx, int32_t bz, int64_t budget) {
        const Block& block = blocks_[static_cast<size_t>(bz) * static_cast<size_t>(scene_.blocksPerSide) +
                                     static_cast<size_t>(bx)];
        budget_ = budget;
        x0_ = -0.5f * scene_.worldSize + static_cast<float>(bx) * pitch_ + 0.5f * p_.streetWidth;
        z0_ = -0.5f * scene_.worldSize + static_cast<float>(bz) * pitch_ + 0.5f * p_.streetWidth;
        switch (block.type) {
            case BlockType::Plain: PlainBuildings(block); break;
            case BlockType::Lod: LodBuildings(block); break;
            case BlockType::Tower: Tower(block); break;
            case BlockType::Park: break;
        }
        Contents(block, block.type == BlockType::Park ? kParkContent : kBuiltContent);
    }

    // Height of a building at (x, z): taller towards the centre of the city.
    float BuildingHeight(float x, float z) {
        const float r = std::sqrt(x * x + z * z) / (0.5f * scene_.worldSize);
        // One draw per statement: the order of two draws in one expression is unspecified.
        const float spread = random_.Range(0.35f, 1.0f);
        const float base = random_.Range(0.0f, 12.0f);
        return 9.0f + 110.0f * std::exp(-3.0f * r * r) * spread + base;
    }

    // The eight lots around the block's courtyard: footprint centre and half sizes of a building.
    struct Lot {
        float x, z, halfX, halfZ;
    };
    std::vector<Lot> Lots() {
        std::vector<Lot> lots;
        const float lot = p_.blockSize / 3.0f;
        for (int lz = 0; lz < 3; ++lz) {
            for (int lx = 0; lx < 3; ++lx) {
                if (lx == 1 && lz == 1) continue;  // the courtyard
                const float halfX = 0.5f * lot * random_.Range(kMinLotCover, kMaxLotCover);
                const float halfZ = 0.5f * lot * random_.Range(kMinLotCover, kMaxLotCover);
                const float x = x0_ + (static_cast<float>(lx) + 0.5f) * lot + random_.Range(-1.0f, 1.0f) * (0.5f * lot - halfX);
                const float z = z0_ + (static_cast<float>(lz) + 0.5f) * lot + random_.Range(-1.0f, 1.0f) * (0.5f * lot - halfZ);
                lots.push_back({x, z, halfX, halfZ});
            }
        }
        return lots;
    }

    void PlainBuildings(const Block& block) {
        for (const Lot& lot : Lots()) {
            if (budget_ < 1) return;
            const float height = BuildingHeight(lot.x, lot.z);
            const Model& model = catalogue_.buildings[random_.Below(static_cast<uint32_t>(catalogue_.buildings.size()))];
            Emit(InstanceKind::Building, model.shared, {lot.x, 0.5f * height, lot.z}, {lot.halfX, 0.5f * height, lot.halfZ},
                 block.sceneMask);
        }
    }

    // A block drawn through one LOD group: level 0 the detailed facades, level 1 the simple shells,
    // roofs in both, then one impostor box over the block, and in four-level groups a low far box.
    void LodBuildings(const Block& block) {
        const bool fourLevels = random_.Chance(0.5f);
        const int levels = fourLevels ? 4 : 3;
        const uint32_t group = static_cast<uint32_t>(scene_.lodGroups.size());
        const auto word = [group](uint32_t mask) { return (group << 8) | mask; };
        const int32_t facade = AddShared(CULLKIT_RENDERER_HAS_MESH_LOD, kLayerDefault, word(0x1), MeshLod(3, 4));
        const int32_t shell = AddShared(0, kLayerDefault, word(0x2), {0, 0, 0});
        const int32_t roof = AddShared(0, kLayerDefault, word(0x3), {0, 0, 0});
        const int32_t impostor = AddShared(0, kLayerDefault, word(0x4), {0, 0, 0});
        const int32_t far = fourLevels ? AddShared(0, kLayerDefault, word(0x8), {0, 0, 0}) : -1;

        std::vector<Lot> lots = Lots();
        std::vector<float> heights;
        float tallest = 0.0f, heightSum = 0.0f;
        for (const Lot& lot : lots) {
            heights.push_back(BuildingHeight(lot.x, lot.z));
            tallest = std::max(tallest, heights.back());
            heightSum += heights.back();
        }
        const float cx = x0_ + 0.5f * p_.blockSize, cz = z0_ + 0.5f * p_.blockSize;
        const float halfBlock = 0.5f * p_.blockSize;

        CullkitLodGroupRecord record{};
        record.referencePoint[0] = cx;
        record.referencePoint[1] = 0.5f * heightSum / static_cast<float>(lots.size());
        record.referencePoint[2] = cz;
        // Level ends grow by about 2.2x per level; the fade band is 10-20% of the level's length.
        float end = random_.Range(120.0f, 200.0f) * (p_.blockSize / 90.0f);
        float start = 0.0f;
        for (int level = 0; level < 8; ++level) {
            if (level < levels) {
                record.levelEndsSq[level] = end * end;
                record.levelFadeWidths[level] = (end - start) * random_.Range(0.1f, 0.2f);
                record.levelProgressFlags[level] = random_.Chance(0.15f) ? 1 : 0;
                start = end;
                end *= random_.Range(1.8f, 2.6f);
            } else {
                // Unused levels repeat the last end: the ends stay ascending.
                record.levelEndsSq[level] = record.levelEndsSq[levels - 1];
                record.levelFadeWidths[level] = 0.0f;
            }
        }
        record.firstLevelStart = 0.0f;
        // Now and then a block is pinned to its shells (a construction site).
        record.forcedLodMask = random_.Chance(0.02f) ? 0x2 : 0;
        scene_.lodGroups.push_back(record);

        if (budget_ >= 1)
            Emit(InstanceKind::BlockImpostor, impostor, {cx, 0.5f * tallest, cz}, {halfBlock, 0.5f * tallest, halfBlock},
                 block.sceneMask);
        if (far >= 0 && budget_ >= 1)
            Emit(InstanceKind::BlockImpostor, far, {cx, 0.35f * tallest, cz},
                 {halfBlock, 0.35f * tallest, halfBlock}, block.sceneMask);
        for (size_t k = 0; k < lots.size() && budget_ >= 3; ++k) {
            const Lot& lot = lots[k];
            const float h = heights[k];
            Emit(InstanceKind::BuildingPart, facade, {lot.x, 0.5f * h, lot.z}, {lot.halfX, 0.5f * h, lot.halfZ},
                 block.sceneMask);
            Emit(InstanceKind::BuildingPart, shell, {lot.x, 0.5f * h - 0.5f, lot.z},
                 {lot.halfX - 0.5f, 0.5f * h - 0.5f, lot.halfZ - 0.5f}, block.sceneMask);
            Emit(InstanceKind::BuildingPart, roof, {lot.x, h + 1.5f, lot.z}, {0.6f * lot.halfX, 1.5f, 0.6f * lot.halfZ},
                 block.sceneMask);
        }
    }

    void Tower(const Block&) {
        if (budget_ < 1) return;
        const float half = 0.5f * p_.blockSize * random_.Range(0.6f, 0.9f);
        const float height = random_.Range(140.0f, 260.0f);
        const float cx = x0_ + 0.5f * p_.blockSize, cz = z0_ + 0.5f * p_.blockSize;
        const Model& model = catalogue_.towers[random_.Below(static_cast<uint32_t>(catalogue_.towers.size()))];
        // Towers stand in every scene: the skyline does not stream.
        Emit(InstanceKind::Tower, model.shared, {cx, 0.5f * height, cz}, {half, 0.5f * height, half}, ~uint64_t{0});
        const float occluderHalfHeight = 0.5f * height * kOccluderShrink;
        scene_.occluders.push_back(
            MakeBox({cx, occluderHalfHeight, cz}, {half * kOccluderShrink, occluderHalfHeight, half * kOccluderShrink}));
    }

    // A point on the block's edge, `inset` metres inside it (negative: out in the street), and
    // whether that edge runs along x.
    Vec3 EdgePoint(float inset, bool& alongX) {
        const float size = p_.blockSize;
        const float u = random_.Range(0.0f, 4.0f * size);
        const int edge = std::min(3, static_cast<int>(u / size));
        const float along = u - static_cast<float>(edge) * size;
        alongX = edge % 2 == 0;
        switch (edge) {
            case 0: return {x0_ + along, 0.0f, z0_ + inset};
            case 1: return {x0_ + size - inset, 0.0f, z0_ + along};
            case 2: return {x0_ + size - along, 0.0f, z0_ + size - inset};
            default: return {x0_ + inset, 0.0f, z0_ + size - along};
        }
    }

    Vec3 AnyPoint() {
        return {x0_ + random_.Range(0.0f, p_.blockSize), 0.0f, z0_ + random_.Range(0.0f, p_.blockSize)};
    }

    // One instance of a randomly chosen model of `list` at ground point `at`.
    void Place(const std::vector<Model>& list, Vec3 at, bool alongX, uint64_t sceneMask, float liftY = 0.0f) {
        const Model& model = list[random_.Below(static_cast<uint32_t>(list.size()))];
        const float scale = random_.Range(0.85f, 1.15f);
        Vec3 extents = Scale(model.extents, scale);
        if (model.alongStreet && !alongX) std::swap(extents.x, extents.z);
        if (!model.alongStreet && random_.Chance(0.5f)) std::swap(extents.x, extents.z);
        Emit(model.kind, model.shared, {at.x, liftY + extents.y, at.z}, extents, sceneMask);
    }

    void Contents(const Block& block, const ContentShares& shares) {
        const int64_t rest = std::max<int64_t>(0, budget_);
        const auto share = [rest](float s) { return static_cast<int64_t>(static_cast<double>(rest) * s); };
        const int64_t trees = share(shares.trees), props = share(shares.props), vehicles = share(shares.vehicles),
                      decals = share(shares.decals), helpers = share(shares.helpers);
        const bool park = block.type == BlockType::Park;
        bool alongX = false;
        for (int64_t k = 0; k < trees; ++k)
            Place(catalogue_.trees, park ? AnyPoint() : EdgePoint(3.0f, alongX), alongX, block.sceneMask);
        for (int64_t k = 0; k < props; ++k) Place(catalogue_.props, EdgePoint(1.5f, alongX), alongX, block.sceneMask);
        for (int64_t k = 0; k < vehicles; ++k)
            Place(catalogue_.vehicles, EdgePoint(-3.0f, alongX), alongX, block.sceneMask);
        for (int64_t k = 0; k < decals; ++k) Place(catalogue_.decals, AnyPoint(), false, block.sceneMask);
        for (int64_t k = 0; k < helpers; ++k) Place(catalogue_.helpers, AnyPoint(), false, block.sceneMask, 0.5f);
        while (budget_ > 0) {
            const bool onSidewalk = random_.Chance(0.5f);
            Place(catalogue_.clutter, onSidewalk ? EdgePoint(random_.Range(-2.0f, 4.0f), alongX) : AnyPoint(), false,
                  block.sceneMask);
        }
    }

    // ---- Keys -------------------------------------------------------------------------------------------

    void AssignKeys() {
        const size_t n = scene_.instances.size();
        const std::vector<int32_t> keys = GappedKeys(n, n + n / 4 + 1, random_);
        const size_t shared = scene_.sharedRenderers.size();
        const std::vector<int32_t> sharedKeys = GappedKeys(shared, 2 * shared, random_);
        for (size_t d = 0; d < shared; ++d) scene_.sharedRenderers[d].key = sharedKeys[d];
        for (size_t i = 0; i < n; ++i) {
            scene_.instances[i].key = keys[i];
            scene_.instances[i].sharedKey = sharedKeys[static_cast<size_t>(scene_.sharedIndices[i])];
            scene_.maxInstanceKey = std::max(scene_.maxInstanceKey, keys[i]);
        }
    }

    const SceneParameters& p_;
    GeneratedScene& scene_;
    Random random_;
    float pitch_;
    Avenue avenue_;
    Catalogue catalogue_;
    std::vector<Block> blocks_;
    int64_t budget_ = 0;
    float x0_ = 0.0f, z0_ = 0.0f;  // the current block's south-west corner
};

void CheckParameters(const SceneParameters& p) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument("scene parameters: " + what); };
    if (p.instanceCount < 0 || p.instanceCount > kMaxGeneratedInstances)
        fail("instanceCount must lie in 0.." + std::to_string(kMaxGeneratedInstances));
    if (p.instancesPerBlock < 1) fail("instancesPerBlock must be at least 1");
    if (!(p.blockSize >= 10.0f && p.blockSize <= 10000.0f)) fail("blockSize must lie in 10..10000 metres");
    if (!(p.streetWidth >= 0.0f && p.streetWidth <= 1000.0f)) fail("streetWidth must lie in 0..1000 metres");
    if (p.occluderCount < 0 || p.occluderCount > 1000) fail("occluderCount must lie in 0..1000");
    for (float share : {p.lodBlockShare, p.parkShare, p.streamedBlockShare})
        if (!(share >= 0.0f && share <= 1.0f)) fail("shares must lie in 0..1");
}

}  // namespace

const char* InstanceKindName(InstanceKind kind) {
    static constexpr const char* kNames[] = {"building", "building part", "block impostor", "tower", "tree",
                                             "prop",     "vehicle",       "clutter",        "decal", "helper"};
    static_assert(std::size(kNames) == static_cast<size_t>(InstanceKind::Count), "one name per kind");
    const size_t index = static_cast<size_t>(kind);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

uint8_t GeneratedScene::FlagsOf(size_t jobIndex) const {
    return sharedRenderers.at(static_cast<size_t>(sharedIndices.at(jobIndex))).flags;
}

GeneratedScene GenerateScene(const SceneParameters& parameters) {
    CheckParameters(parameters);
    GeneratedScene scene;
    scene.parameters = parameters;
    CityBuilder(parameters, scene).Build();
    return scene;
}

Camera CameraOnPath(const GeneratedScene& scene, int frame, int frameCount) {
    const SceneParameters& p = scene.parameters;
    const Avenue avenue = AvenueOf(scene.worldSize, scene.blocksPerSide, PitchOf(p));
    const float t = frameCount > 1 ? static_cast<float>(frame) / static_cast<float>(frameCount - 1) : 0.0f;
    const float yaw = (-kCameraYawSweepDegrees + 2.0f * kCameraYawSweepDegrees * t) * kPi / 180.0f;
    const float pitch = kCameraPitchDegrees * kPi / 180.0f;
    Camera camera;
    camera.position = {avenue.x, kCameraHeight, avenue.zStart + (avenue.zEnd - avenue.zStart) * t};
    camera.forward = {std::sin(yaw) * std::cos(pitch), -std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
    camera.up = {0.0f, 1.0f, 0.0f};
    camera.verticalFovDegrees = 60.0f;
    camera.aspect = 16.0f / 9.0f;
    camera.nearDistance = 0.5f;
    camera.farDistance = std::clamp(0.5f * scene.worldSize, 300.0f, 2500.0f);
    return camera;
}

}  // namespace cullkit_host
