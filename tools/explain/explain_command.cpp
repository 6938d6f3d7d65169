// cullkit-replay FILE --explain KEY[,KEY...] | all [--json] [--picture OUT.png]: why each instance
// is drawn or hidden in the captured view, from the traced build of the library, and whether the
// product library writes the same bytes.
#include "explain_command.h"

#include <cstdio>
#include <stdexcept>

#include "cullkit_host/runtime.h"
#include "explain.h"

namespace cullkit_explain {

using Json = nlohmann::ordered_json;

// What the picture keeps per instance beside its explanation: a footprint, its place in the
// drawing order and a share of the LOD groups' table, at most.
constexpr uint64_t kPictureBytesPerInstance = 96;

bool ParseKeys(const std::string& text, std::vector<int32_t>& keys, bool& all, std::string& error) {
    keys.clear();
    all = text == "all";
    if (all) return true;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        size_t used = 0;
        long long value = 0;
        try {
            value = std::stoll(item, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (item.empty() || used != item.size() || value < INT32_MIN || value > INT32_MAX) {
            error = "--explain: '" + item + "' is not an instance key (a whole number) or 'all'";
            return false;
        }
        keys.push_back(static_cast<int32_t>(value));
        at = comma + 1;
    }
    return true;
}

int ExplainExitCode(const ExplainRun& run) {
    if (!run.failures.empty()) return kExplainFailed;
    if (!run.productAgrees) return kExplainProductDiffers;
    return kExplainSame;
}

int RunExplainCommand(const ExplainCommand& command, const cullkit_host::CaptureFile& file,
                      const cullkit_host::Exports& product) {
    const cullkit_host::Exports traced = TracedExports();
    if (auto failure = cullkit_host::InitializeLibrary(traced, &TracedResolver)) {
        std::fprintf(stderr, "cullkit-replay: the traced build did not initialise: %s: %s\n", failure->typeName.c_str(),
                     failure->message.c_str());
        return kExplainUsage;
    }
    ExplainRun run;
    try {
        // A picture keeps a footprint and its drawing order per instance, and its pixels twice
        // (the surface and the encoder's rows).
        const bool picture = !command.picture.empty();
        const uint64_t side = static_cast<uint64_t>(command.pictureSize);
        run = Explain(file, command.keys, traced, &product, command.limits, picture ? kPictureBytesPerInstance : 0,
                      picture ? 2 * 4 * side * side : 0);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "cullkit-replay: --explain: %s\n", e.what());
        return kExplainUsage;
    }
    const int code = ExplainExitCode(run);

    if (!command.picture.empty()) {
        try {
            DrawReasonsPicture(file, run, command.picture, command.pictureSize,
                               command.title.empty() ? command.file : command.title);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "cullkit-replay: --picture: %s\n", e.what());
            return kExplainBadFile;
        }
    }
    if (!command.explain) return code;

    if (command.json) {
        // One object, written as it goes: the instances one at a time, so that no text is held
        // for all of them at once.
        Json out = {{"file", command.file}, {"library", command.library}};
        out["view"] = {{"viewType", run.view.viewType},
                       {"splits", run.view.splitCount},
                       {"splitSpheres", run.view.splitSpheres},
                       {"occlusionTest", run.view.occlusion},
                       {"appendCrossFadeBit", run.view.appendCrossFadeBit},
                       {"appendInstanceBit", run.view.appendInstanceBit},
                       {"meshLodCrossFade", run.view.meshLodCrossFade}};
        Json failures = Json::array();
        for (const auto& f : run.failures) failures.push_back({{"worker", f.worker}, {"type", f.typeName}, {"message", f.message}});
        out["failures"] = std::move(failures);
        out["productAgrees"] = run.productAgrees;
        out["productDifferences"] = run.productDifferences;
        out["productFirstDifference"] = run.productFirstDifference;
        const auto dump = [](const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); };
        std::string head = dump(out);
        head.pop_back();  // the closing brace: the instances follow
        std::fputs(head.c_str(), stdout);
        std::fputs(",\"instances\":[", stdout);
        for (size_t n = 0; n < run.instances.size(); ++n) {
            if (n > 0) std::fputc(',', stdout);
            std::fputs(dump(ExplainJson(run.view, run.instances[n])).c_str(), stdout);
        }
        std::printf("],\"notes\":%s,\"exitCode\":%d}\n", dump(Json(run.notes)).c_str(), code);
        return code;
    }

    std::printf("%s", ExplainRunHead(run).c_str());
    for (const Explanation& e : run.instances) std::printf("%s", ExplainText(run.view, e).c_str());
    std::printf("%s", ExplainRunTail(run, command.library).c_str());
    return code;
}

std::string ExplainRunHead(const ExplainRun& run) {
    std::string out;
    for (const auto& f : run.failures)
        out += "exception  the traced run raised " + f.typeName + ": " + f.message +
               " (instances after it are not explained)\n";
    return out;
}

std::string ExplainRunTail(const ExplainRun& run, const std::string& library) {
    std::string out;
    if (run.productAgrees)
        out += "product    " + library + " writes the same bytes as the traced build on this capture\n";
    else
        out += "product    " + library + " DIFFERS from the traced build in " + std::to_string(run.productDifferences) +
               " bytes (first: " + run.productFirstDifference + "): these explanations are of another library\n";
    for (const std::string& note : run.notes) out += "note       " + note + "\n";
    return out;
}

}  // namespace cullkit_explain
