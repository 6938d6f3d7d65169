// The inspector page: the view's instances laid out for the page's map (footprint, key, output
// bytes, reason), the explanation texts in gzip blocks the browser unpacks with
// DecompressionStream, and the page's own HTML, CSS and JavaScript, all in one file that opens
// from disk.
#include "inspector_page.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "cullkit_host/runtime.h"
#include "explain.h"
#include "explain_command.h"

extern const unsigned char kInspectorHtml[];
extern const unsigned char kInspectorCss[];
extern const unsigned char kInspectorJs[];

namespace cullkit_inspector {

using cullkit_explain::Explanation;
using cullkit_explain::ExplainRun;
using cullkit_explain::Reason;
using cullkit_host::CaptureFile;
using Json = nlohmann::ordered_json;

namespace {

enum Exit { kBadFile = 3, kUsage = 4 };

// ---- Packing ------------------------------------------------------------------------------------

// gzip of a whole block, as DecompressionStream("gzip") reads it.
std::vector<uint8_t> Gzip(const void* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start the compressor");
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 32);
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("the compressor did not finish a block");
    return out;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += two ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// JSON inside a <script> element: "</" would end the element early.
std::string ScriptSafe(const Json& json) {
    std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += '\\';
    }
    return out;
}

std::string Hex(cullkit_drawing::Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(std::lround(c.r * 255)),
                  static_cast<unsigned>(std::lround(c.g * 255)), static_cast<unsigned>(std::lround(c.b * 255)));
    return text;
}

// ---- The view's instances ------------------------------------------------------------------------

// One capture explained, as the page holds it.
struct Side {
    std::string path;
    const CaptureFile* file = nullptr;
    ExplainRun run;
};

// The map's data, one instance per job index, 24 bytes each, in two parts. The first is what the
// first picture needs: the footprints (west, south, east, north as float32; NaN where the box is
// not finite or missing), then each instance's reason (low 4 bits) with its LOD group level + 1
// (high 4 bits, 0: none). The second: the keys (int32), then the three output bytes at the key
// (255 where an output is shorter). Float32 and int32 columns are stored as byte planes (every
// value's lowest byte, then every second byte, ...): the high bytes of neighbouring footprints and
// keys repeat, and gzip packs the map some 17 % smaller so (less for the page to read before the
// first picture).
struct MapParts {
    std::vector<uint8_t> first, second;
};

template <class T>
void PutPlanes(std::vector<uint8_t>& out, const std::vector<T>& values) {
    static_assert(sizeof(T) == 4);
    const size_t n = values.size(), at = out.size();
    out.resize(at + 4 * n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, &values[i], 4);
        for (size_t b = 0; b < 4; ++b) out[at + b * n + i] = static_cast<uint8_t>(v >> (8 * b));
    }
}

MapParts MapData(const Side& side, Json& unplaced) {
    const size_t n = side.run.instances.size();
    std::vector<float> boxes(4 * n, NAN);
    std::vector<int32_t> keys(n);
    std::vector<uint8_t> outputs(3 * n), reasons(n);

    const CaptureFile& file = *side.file;
    const cullkit_host::CaptureView* bounds = nullptr;
    for (const cullkit_host::CaptureView& v : file.views)
        if (v.name == "instanceBounds") bounds = &v;
    const uint8_t* boundsBytes = bounds != nullptr && bounds->buffer != cullkit_host::kNoCaptureBuffer
                                     ? file.buffers[bounds->buffer].bytes.data() + bounds->byteOffset
                                     : nullptr;
    for (size_t i = 0; i < n; ++i) {
        const Explanation& e = side.run.instances[i];
        keys[i] = e.key;
        for (int k = 0; k < 3; ++k) outputs[3 * i + k] = e.bytes[k] < 0 ? 255 : static_cast<uint8_t>(e.bytes[k]);
        const int level = e.lodGroup && e.lodOutcome != 0 && e.lodLevel >= 0 ? std::min(e.lodLevel, 14) + 1 : 0;
        reasons[i] = static_cast<uint8_t>(static_cast<int>(e.reason) | level << 4);
        CullkitAABB box;
        const bool have = boundsBytes != nullptr && e.jobIndex >= 0 &&
                          static_cast<uint64_t>(e.jobIndex) < bounds->elementCount;
        if (have) std::memcpy(&box, boundsBytes + sizeof box * static_cast<size_t>(e.jobIndex), sizeof box);
        if (!have || !std::isfinite(box.center[0]) || !std::isfinite(box.center[2]) || !std::isfinite(box.extents[0]) ||
            !std::isfinite(box.extents[2])) {
            unplaced.push_back({{"key", e.key}, {"jobIndex", static_cast<int64_t>(i)}});
            continue;
        }
        // As the --picture map draws it: the box's footprint on the ground, seen from above.
        boxes[4 * i + 0] = box.center[0] - std::fabs(box.extents[0]);
        boxes[4 * i + 1] = box.center[2] - std::fabs(box.extents[2]);
        boxes[4 * i + 2] = box.center[0] + std::fabs(box.extents[0]);
        boxes[4 * i + 3] = box.center[2] + std::fabs(box.extents[2]);
        if (!std::isfinite(boxes[4 * i + 0]) || !std::isfinite(boxes[4 * i + 1]) || !std::isfinite(boxes[4 * i + 2]) ||
            !std::isfinite(boxes[4 * i + 3])) {
            std::fill_n(boxes.begin() + 4 * i, 4, NAN);
            unplaced.push_back({{"key", e.key}, {"jobIndex", static_cast<int64_t>(i)}});
        }
    }
    MapParts out;
    PutPlanes(out.first, boxes);
    out.first.insert(out.first.end(), reasons.begin(), reasons.end());
    PutPlanes(out.second, keys);
    out.second.insert(out.second.end(), outputs.begin(), outputs.end());
    return out;
}

// ---- The view's volume from above ----------------------------------------------------------------

template <class T>
std::vector<T> ViewElements(const CaptureFile& file, const char* name) {
    for (const cullkit_host::CaptureView& v : file.views) {
        if (v.name != name || v.buffer == cullkit_host::kNoCaptureBuffer) continue;
        std::vector<T> out(v.elementCount);
        if (!out.empty()) std::memcpy(out.data(), file.buffers[v.buffer].bytes.data() + v.byteOffset, out.size() * sizeof(T));
        return out;
    }
    return {};
}

struct Plane {
    double n[3];
    double d;  // inside: dot(n, p) + d >= 0
};

// The corners of the region every plane keeps, seen from above: the convex hull of the points
// where three planes meet inside all the others, on the ground (x, z).
std::vector<std::pair<double, double>> FootprintOf(const std::vector<Plane>& planes, double tolerance) {
    std::vector<std::pair<double, double>> points;
    const size_t n = planes.size();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            for (size_t c = b + 1; c < n; ++c) {
                const double* p = planes[a].n;
                const double* q = planes[b].n;
                const double* r = planes[c].n;
                const double qr[3] = {q[1] * r[2] - q[2] * r[1], q[2] * r[0] - q[0] * r[2], q[0] * r[1] - q[1] * r[0]};
                const double rp[3] = {r[1] * p[2] - r[2] * p[1], r[2] * p[0] - r[0] * p[2], r[0] * p[1] - r[1] * p[0]};
                const double pq[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
                const double det = p[0] * qr[0] + p[1] * qr[1] + p[2] * qr[2];
                if (std::fabs(det) < 1e-12) continue;
                double x[3];
                for (int k = 0; k < 3; ++k) x[k] = -(planes[a].d * qr[k] + planes[b].d * rp[k] + planes[c].d * pq[k]) / det;
                bool inside = true;
                for (const Plane& h : planes)
                    if (h.n[0] * x[0] + h.n[1] * x[1] + h.n[2] * x[2] + h.d < -tolerance) inside = false;
                if (inside) points.emplace_back(x[0], x[2]);
            }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return {};
    const auto cross = [](const std::pair<double, double>& o, const std::pair<double, double>& a,
                          const std::pair<double, double>& b) {
        return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
    };
    std::vector<std::pair<double, double>> hull(2 * points.size());
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    for (size_t i = points.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) --k;
        hull[k++] = points[i - 1];
    }
    hull.resize(k - 1);
    return hull;
}

// Each split's volume from above (its planes, cut to a box around the instances) and the shadow
// split spheres' footprints (in world space, through the light frame's rotation).
Json ViewOutlines(const CaptureFile& file) {
    Json out = {{"splits", Json::array()}, {"spheres", Json::array()}};
    if (file.record.size() != sizeof(CullkitInstanceVisibilityJob)) return out;
    CullkitInstanceVisibilityJob job;
    std::memcpy(&job, file.record.data(), sizeof job);

    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const CullkitAABB& box : ViewElements<CullkitAABB>(file, "instanceBounds")) {
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(box.center[k]) || !std::isfinite(box.extents[k])) continue;
            lo[k] = std::min<double>(lo[k], box.center[k] - std::fabs(box.extents[k]));
            hi[k] = std::max<double>(hi[k], box.center[k] + std::fabs(box.extents[k]));
        }
    }
    if (!(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2])) return out;
    const double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1.0});
    std::vector<Plane> box;
    for (int k = 0; k < 3; ++k) {
        Plane low{{0, 0, 0}, -(lo[k] - 0.1 * size)}, high{{0, 0, 0}, hi[k] + 0.1 * size};
        low.n[k] = 1;
        high.n[k] = -1;
        box.push_back(low);
        box.push_back(high);
    }

    const std::vector<CullkitPlanePacket> packets = ViewElements<CullkitPlanePacket>(file, "splitPlanePackets");
    const std::vector<int32_t> counts = ViewElements<int32_t>(file, "splitPacketCounts");
    size_t first = 0;
    for (int32_t count : counts) {
        std::vector<Plane> planes = box;
        for (int32_t p = 0; p < count && first + static_cast<size_t>(p) < packets.size(); ++p) {
            const CullkitPlanePacket& packet = packets[first + static_cast<size_t>(p)];
            for (int k = 0; k < 4; ++k) {
                const Plane plane{{packet.normalX[k], packet.normalY[k], packet.normalZ[k]}, packet.distance[k]};
                if (plane.n[0] == 0 && plane.n[1] == 0 && plane.n[2] == 0) continue;  // padding
                if (!std::isfinite(plane.n[0] + plane.n[1] + plane.n[2] + plane.d)) continue;
                planes.push_back(plane);
            }
        }
        first += static_cast<size_t>(std::max(count, 0));
        Json hull = Json::array();
        for (const auto& [x, z] : FootprintOf(planes, 1e-6 * size)) hull.push_back({x, z});
        out["splits"].push_back(std::move(hull));
    }

    const float* f = job.lightFrame;  // columns c0 = f[0..2], c1 = f[3..5], c2 = f[6..8]: light = M * world
    for (const CullkitSplitSphere& s : ViewElements<CullkitSplitSphere>(file, "splitSpheres")) {
        const double c[3] = {s.center[0], s.center[1], s.center[2]};
        // world = M^T * light for a rotation.
        const double x = f[0] * c[0] + f[1] * c[1] + f[2] * c[2];
        const double z = f[6] * c[0] + f[7] * c[1] + f[8] * c[2];
        if (std::isfinite(x) && std::isfinite(z) && std::isfinite(s.radius)) out["spheres"].push_back({x, z, s.radius});
    }
    return out;
}

Json Failures(const ExplainRun& run) {
    Json out = Json::array();
    for (const auto& f : run.failures) out.push_back({{"type", f.typeName}, {"message", f.message}});
    return out;
}

// What the page says about one capture apart from its instances.
Json SideFacts(const Side& side, const std::string& library) {
    const cullkit_explain::ViewFacts& v = side.run.view;
    Json j = {{"file", side.path},
              {"exitCode", cullkit_explain::ExplainExitCode(side.run)},
              {"instanceCount", side.run.instances.size()},
              {"view",
               {{"viewType", v.viewType},
                {"orthographic", v.isOrthographic},
                {"splits", v.splitCount},
                {"splitSpheres", v.splitSpheres},
                {"occlusionTest", v.occlusion},
                {"appendCrossFadeBit", v.appendCrossFadeBit},
                {"appendInstanceBit", v.appendInstanceBit},
                {"meshLodCrossFade", v.meshLodCrossFade},
                {"camera", {v.camera[0], v.camera[1], v.camera[2]}}}},
              {"outlines", ViewOutlines(*side.file)},
              {"failures", Failures(side.run)},
              {"productAgrees", side.run.productAgrees},
              {"productDifferences", side.run.productDifferences},
              {"productFirstDifference", side.run.productFirstDifference},
              {"head", cullkit_explain::ExplainRunHead(side.run)},
              {"tail", cullkit_explain::ExplainRunTail(side.run, library)}};
    return j;
}

// ---- Two captures -------------------------------------------------------------------------------

// What makes two captured views comparable: the same kind of view (a camera against a camera, a
// light's cascades against the same light's).
struct ViewKind {
    bool visibility = false;
    int32_t viewType = 0;
    bool orthographic = false;
    int32_t splits = 0;
    bool spheres = false;

    bool operator==(const ViewKind&) const = default;
    std::string Text() const {
        if (!visibility) return "not a capture of the instance visibility job";
        return std::string(orthographic ? "an orthographic" : "a perspective") + " view of type " +
               std::to_string(viewType) + " with " + std::to_string(splits) + (splits == 1 ? " split" : " splits") +
               (spheres ? " and shadow split spheres" : "");
    }
};

ViewKind KindOf(const CaptureFile& file) {
    ViewKind k;
    k.visibility = file.job == cullkit_host::JobId::InstanceVisibility && file.record.size() == sizeof(CullkitInstanceVisibilityJob);
    if (!k.visibility) return k;
    const cullkit_explain::ViewFacts v = cullkit_explain::FactsOf(file);
    k.viewType = v.viewType;
    k.orthographic = v.isOrthographic;
    k.splits = v.splitCount;
    k.spheres = v.splitSpheres;
    return k;
}

// Keys whose three bytes differ between the captures, and keys only one of them holds (first job
// index of a key, as the explanations take it), each in key order.
void CompareSides(const Side& a, const Side& b, Json& differing, Json& onlyA, Json& onlyB) {
    std::map<int32_t, const Explanation*> inB;
    for (const Explanation& e : b.run.instances) inB.emplace(e.key, &e);
    std::map<int32_t, const Explanation*> inA;
    for (const Explanation& e : a.run.instances) inA.emplace(e.key, &e);
    for (const auto& [key, e] : inA) {
        const auto it = inB.find(key);
        if (it == inB.end()) {
            onlyA.push_back(key);
            continue;
        }
        const Explanation& f = *it->second;
        if (e->bytes[0] != f.bytes[0] || e->bytes[1] != f.bytes[1] || e->bytes[2] != f.bytes[2])
            differing.push_back({key, e->jobIndex, f.jobIndex});
    }
    for (const auto& [key, f] : inB)
        if (inA.find(key) == inA.end()) onlyB.push_back(key);
}

// ---- Writing ------------------------------------------------------------------------------------

class PageWriter {
public:
    explicit PageWriter(const std::string& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    void Put(const std::string& text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }
    void Put(const char* text) { out_.write(text, static_cast<std::streamsize>(std::strlen(text))); }
    void Finish() {
        out_.flush();
        if (!out_) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
        out_.close();
    }

private:
    std::string path_;
    std::ofstream out_;
};

// Packed data goes into elements the browser does not run (no script to parse on load): base64
// text the page reads when it needs it.
void PutData(PageWriter& page, const std::string& id, const std::vector<uint8_t>& packed) {
    page.Put("<script type=\"text/plain\" id=\"" + id + "\">" + Base64(packed) + "</script>\n");
}

// The explanation texts of one capture, in job index order, into gzip blocks of kTextsPerBlock
// texts joined by NUL (elements PREFIX-0, PREFIX-1, ...): each block is made, packed and written
// before the next is made.
void WriteTexts(PageWriter& page, const std::string& prefix, const Side& side) {
    std::string block;
    const size_t n = side.run.instances.size();
    for (size_t i = 0; i < n; ++i) {
        if (i % kTextsPerBlock != 0) block += '\0';
        block += cullkit_explain::ExplainText(side.run.view, side.run.instances[i]);
        if ((i + 1) % kTextsPerBlock == 0 || i + 1 == n) {
            PutData(page, prefix + "-" + std::to_string(i / kTextsPerBlock), Gzip(block.data(), block.size()));
            block.clear();
        }
    }
}



// The template's text from `from` up to the marker (or its end), the marker's place in `at`.
std::string Until(const std::string& text, const std::string& marker, size_t& at) {
    const size_t start = at;
    const size_t found = text.find(marker, at);
    at = found == std::string::npos ? text.size() : found + marker.size();
    return text.substr(start, (found == std::string::npos ? text.size() : found) - start);
}

void WritePage(const InspectorCommand& command, const Side& a, const Side* b) {
    Json meta = {{"title", "cullkit inspector: " + a.path}, {"library", command.library}, {"textsPerBlock", kTextsPerBlock}};
    Json reasons = Json::array();
    for (int r = 0; r < cullkit_explain::kReasonCount; ++r) {
        const Reason reason = static_cast<Reason>(r);
        reasons.push_back({{"name", cullkit_explain::ReasonName(reason)},
                           {"title", cullkit_explain::ReasonTitle(reason)},
                           {"color", Hex(cullkit_explain::ReasonColor(reason))},
                           {"layer", cullkit_explain::ReasonLayer(reason)}});
    }
    meta["reasons"] = std::move(reasons);
    meta["capture"] = SideFacts(a, command.library);
    if (b != nullptr) {
        meta["against"] = SideFacts(*b, command.library);
        Json differing = Json::array(), onlyA = Json::array(), onlyB = Json::array();
        CompareSides(a, *b, differing, onlyA, onlyB);
        meta["differing"] = std::move(differing);
        meta["onlyInCapture"] = std::move(onlyA);
        meta["onlyInAgainst"] = std::move(onlyB);
    }

    const auto text = [](const unsigned char* bytes) { return reinterpret_cast<const char*>(bytes); };
    const std::string html = text(kInspectorHtml);
    PageWriter page(command.out);
    size_t at = 0;
    page.Put(Until(html, "/*@STYLE@*/", at));
    page.Put(text(kInspectorCss));
    page.Put(Until(html, "<!--@DATA@-->", at));
    Json unplacedA = Json::array(), unplacedB = Json::array();
    const MapParts mapA = MapData(a, unplacedA);
    MapParts mapB;
    if (b != nullptr) mapB = MapData(*b, unplacedB);
    PutData(page, "cullkit-map", Gzip(mapA.first.data(), mapA.first.size()));
    meta["capture"]["unplaced"] = std::move(unplacedA);
    if (b != nullptr) meta["against"]["unplaced"] = std::move(unplacedB);
    page.Put("<script type=\"application/json\" id=\"cullkit-meta\">" + ScriptSafe(meta) + "</script>\n");
    // The page draws its first picture while the browser still reads what follows the script: the
    // rest of the map, then the texts.
    page.Put(Until(html, "/*@SCRIPT@*/", at));
    page.Put(text(kInspectorJs));
    page.Put(Until(html, "<!--@REST@-->", at));
    PutData(page, "cullkit-map-rest", Gzip(mapA.second.data(), mapA.second.size()));
    if (b != nullptr) {
        PutData(page, "cullkit-against-map", Gzip(mapB.first.data(), mapB.first.size()));
        PutData(page, "cullkit-against-map-rest", Gzip(mapB.second.data(), mapB.second.size()));
    }
    page.Put(Until(html, "<!--@TEXTS@-->", at));
    WriteTexts(page, "cullkit-texts", a);
    if (b != nullptr) WriteTexts(page, "cullkit-against-texts", *b);
    page.Put(Until(html, "\x01", at));
    page.Finish();
}

// Beside each explained instance's record the page keeps its map row.
constexpr uint64_t kMapRowBytes = 24;

// What explaining every instance of `file` for the page takes (the explanation paths' estimate:
// the traced and the product run, the index, the records with their map rows), with `beside`
// bytes held meanwhile.
cullkit_host::ReplayNeeds PageNeeds(const CaptureFile& file, uint64_t beside) {
    cullkit_host::ReplayOptions options;
    options.workers = 1;
    options.explain = cullkit_host::ExplainDemand{static_cast<uint64_t>(std::max(file.indexCount, 0)),
                                                  cullkit_explain::ExplanationBytesBound(file) + kMapRowBytes, beside};
    return cullkit_host::EstimateReplay(file, options);
}

// The records the first capture's explanation leaves held while the second is explained.
uint64_t RecordsBytes(const CaptureFile& file) {
    return static_cast<uint64_t>(std::max(file.indexCount, 0)) *
           (cullkit_explain::ExplanationBytesBound(file) + kMapRowBytes);
}

}  // namespace

int RunInspectorCommand(const InspectorCommand& command, const CaptureFile& file, const CaptureFile* against,
                        const cullkit_host::Exports& product) {
    if (against != nullptr) {
        const ViewKind kindA = KindOf(file), kindB = KindOf(*against);
        if (!kindA.visibility || !(kindA == kindB)) {
            std::fprintf(stderr,
                         "cullkit-replay: --against: %s is %s, %s is %s: only two captures of the same kind of "
                         "visibility view compare\n",
                         command.file.c_str(), kindA.Text().c_str(), command.against.c_str(), kindB.Text().c_str());
            return kUsage;
        }
    }

    // Each capture is explained by a traced run and a product run over its own rebuilt buffers; the
    // second while the first one's records are held, and its ranges come on top of the first
    // one's. Both are held to the caps before either runs.
    std::pair<const std::string*, cullkit_host::ReplayNeeds> needs[] = {
        {&command.file, PageNeeds(file, 0)},
        {&command.against, against != nullptr ? PageNeeds(*against, RecordsBytes(file)) : cullkit_host::ReplayNeeds{}}};
    if (against != nullptr) {
        needs[1].second.ranges += needs[0].second.ranges;
        needs[1].second.rangesText += ", after the first capture's " + std::to_string(needs[0].second.ranges);
    }
    for (const auto& [path, need] : needs) {
        try {
            cullkit_host::CheckReplayLimits(need, command.limits);
        } catch (const cullkit_host::CaptureLimitError& e) {
            std::fprintf(stderr, "cullkit-replay: %s: refused for the page: %s; raise the cap with %s\n", path->c_str(),
                         e.detail().c_str(),
                         e.limit() == cullkit_host::CaptureLimitError::Limit::Memory ? "--max-memory MIB" : "--max-ranges N");
            return kBadFile;
        }
    }

    const cullkit_host::Exports traced = cullkit_explain::TracedExports();
    if (auto failure = cullkit_host::InitializeLibrary(traced, &cullkit_explain::TracedResolver)) {
        std::fprintf(stderr, "cullkit-replay: the traced build did not initialise: %s: %s\n", failure->typeName.c_str(),
                     failure->message.c_str());
        return kUsage;
    }
    // Each explanation checks its own estimate again, with what the page keeps beside it.
    Side a;
    a.path = command.file;
    a.file = &file;
    a.run = cullkit_explain::Explain(file, {}, traced, &product, command.limits, kMapRowBytes);
    Side b;
    if (against != nullptr) {
        b.path = command.against;
        b.file = against;
        b.run = cullkit_explain::Explain(*against, {}, traced, &product, command.limits, kMapRowBytes, RecordsBytes(file));
    }
    try {
        WritePage(command, a, against != nullptr ? &b : nullptr);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "cullkit-replay: --html: %s\n", e.what());
        return kBadFile;
    }
    int code = cullkit_explain::ExplainExitCode(a.run);
    if (against != nullptr) code = std::max(code, cullkit_explain::ExplainExitCode(b.run));
    return code;
}

}  // namespace cullkit_inspector
