// The report as JSON: a small writer that knows objects, arrays, strings and numbers.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "report.h"

namespace cullkit_demo {

namespace {

class JsonWriter {
public:
    std::string Take() { return out_.str(); }

    void Begin(char bracket) {
        Separate();
        out_ << bracket;
        first_.push_back(true);
    }
    void End(char bracket) {
        first_.pop_back();
        out_ << bracket;
    }
    void Key(const std::string& key) {
        Separate();
        String(key);
        out_ << ':';
        afterKey_ = true;
    }
    void Value(const std::string& text) {
        Separate();
        String(text);
    }
    void Value(const char* text) { Value(std::string(text)); }
    void Value(bool value) {
        Separate();
        out_ << (value ? "true" : "false");
    }
    void Value(int64_t value) {
        Separate();
        out_ << value;
    }
    void Value(int value) { Value(static_cast<int64_t>(value)); }
    void Value(uint32_t value) { Value(static_cast<int64_t>(value)); }
    void Value(size_t value) { Value(static_cast<int64_t>(value)); }
    void Value(double value) {
        Separate();
        if (!std::isfinite(value)) {
            out_ << "null";  // JSON has no infinities
            return;
        }
        char text[40];
        std::snprintf(text, sizeof text, "%.9g", value);
        out_ << text;
    }
    template <class T>
    void Field(const std::string& key, const T& value) {
        Key(key);
        Value(value);
    }
    template <class T>
    void Array(const std::string& key, const std::vector<T>& values) {
        Key(key);
        Begin('[');
        for (const T& v : values) Value(v);
        End(']');
    }

private:
    void Separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) out_ << ',';
            first_.back() = false;
        }
    }
    void String(const std::string& text) {
        out_ << '"';
        for (unsigned char c : text) {
            if (c == '"' || c == '\\') {
                out_ << '\\' << c;
            } else if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out_ << escape;
            } else {
                out_ << c;
            }
        }
        out_ << '"';
    }

    std::ostringstream out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};

void Vector(JsonWriter& json, const std::string& key, cullkit_host::Vec3 v) {
    json.Array(key, std::vector<double>{v.x, v.y, v.z});
}

}  // namespace

std::string ReportJson(const DemoReport& report) {
    JsonWriter json;
    json.Begin('{');
    json.Field("library", report.library);
    json.Key("scene");
    json.Begin('{');
    const SceneInfo& s = report.scene;
    json.Field("seed", s.seed);
    json.Field("instances", s.instances);
    json.Field("blocksPerSide", s.blocksPerSide);
    json.Field("worldSize", static_cast<double>(s.worldSize));
    json.Field("sharedRenderers", s.sharedRenderers);
    json.Field("lodGroups", s.lodGroups);
    json.Field("occluders", s.occluders);
    json.Field("maxInstanceKey", s.maxInstanceKey);
    json.Field("generationSeconds", s.generationSeconds);
    json.End('}');
    json.Field("frameCount", report.frameCount);
    json.Field("workers", report.workers);
    json.Key("frames");
    json.Begin('[');
    for (const FrameReport& frame : report.frames) {
        json.Begin('{');
        json.Field("frame", frame.frame);
        json.Key("camera");
        json.Begin('{');
        Vector(json, "position", frame.camera.position);
        Vector(json, "forward", frame.camera.forward);
        json.Field("headingDegrees", HeadingDegrees(frame.camera));
        json.Field("farDistance", static_cast<double>(frame.camera.farDistance));
        json.End('}');
        json.Key("views");
        json.Begin('[');
        for (const ViewFrame& v : frame.views) {
            const OutputSummary& o = v.outputs;
            json.Begin('{');
            json.Field("name", v.view);
            json.Field("splitLabel", v.splitLabel);
            json.Field("instances", o.instances);
            json.Field("visible", o.visible);
            json.Array("visiblePerSplit", o.visiblePerSplit);
            json.Field("crossFadesActive", o.crossFadesActive);
            json.Field("meshLodFadesRunning", o.meshLodFadesRunning);
            json.Array("meshLodLevels", o.meshLodLevels);
            json.Field("occlusionCalls", v.run.occlusionCalls);
            json.Field("occluded", v.run.occluded);
            json.Field("seconds", v.run.seconds);
            json.Field("nanosecondsPerInstance", v.NanosecondsPerInstance());
            json.Field("instancesPerSecond", v.InstancesPerSecond());
            json.Field("workers", v.run.workers);
            json.Field("workersUsed", v.run.workersUsed);
            json.Field("rangeSize", v.run.rangeSize);
            json.Field("jobOk", v.run.ok);
            json.Key("drawOrder");
            json.Begin('{');
            json.Field("values", v.sort.values);
            json.Field("blocks", v.sort.blocks);
            json.Field("blockWidth", v.sort.blockWidth);
            json.Field("seconds", v.sort.seconds);
            json.Field("matchesStdSort", v.sort.ok);
            if (!v.sort.ok) json.Field("failure", v.sort.failure);
            json.End('}');
            json.End('}');
        }
        json.End(']');
        json.End('}');
    }
    json.End(']');
    json.Key("pictures");
    json.Begin('[');
    for (const PictureFile& picture : report.pictures) {
        json.Begin('{');
        json.Field("path", picture.path);
        json.Field("width", picture.width);
        json.Field("height", picture.height);
        json.End('}');
    }
    json.End(']');
    json.Field("ok", report.ok);
    json.End('}');
    return json.Take() + "\n";
}

}  // namespace cullkit_demo
