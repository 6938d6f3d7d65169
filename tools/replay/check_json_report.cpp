// Reads the JSON report of one cullkit-replay run from standard input and checks it against its
// documented layout: the keys in their order, the status that goes with the exit code, and the
// numbers that follow from others (time per index, difference counts). Exits 0 when it holds.
#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Counts every failed Check. Check never stops the run, so one pass reports every fault in the
// report, and main's exit code and success line depend only on this staying zero.
int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "check_json_report: " << what << "\n";
        ++failures;
    }
}

// ordered_json keeps keys in the order they were parsed, so this returns them in the report's own
// order. That is what lets the layout checks compare one joined string against the documented
// order.
std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Joins with commas and no trailing separator, e.g. {"worker","type","message"} gives
// "worker,type,message" and an empty list gives "".
std::string Joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
}

// Each entry must hold exactly worker, type and message, in that order. The key check comes first
// in the && chain, so the lookups on the const entry only run once those keys are known to exist.
void CheckFailures(const Json& list, const std::string& name) {
    Check(list.is_array(), name + " is not an array");
    for (const Json& f : list)
        Check(Joined(Keys(f)) == "worker,type,message" && f["worker"].is_number_integer() && f["type"].is_string() &&
                  f["message"].is_string(),
              name + " entry " + f.dump());
}

}  // namespace

int main() {
    // The whole input is kept as text so it can be echoed to stderr when it is not JSON.
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Json report;
    try {
        report = Json::parse(text);
    } catch (const Json::exception& e) {
        std::cerr << "check_json_report: not JSON: " << e.what() << "\n" << text;
        return 1;
    }
    // The expected exit code for each status: "ran" and "same" both mean 0, "no-library" means 4.
    const std::map<std::string, int> exitOf = {{"ran", 0},      {"same", 0},     {"different", 1},
                                               {"failed", 2},   {"bad-file", 3}, {"no-library", 4}};
    // A missing "status" reads as "", which is then reported as an unknown status.
    const std::string status = report.value("status", "");
    Check(exitOf.count(status) == 1, "unknown status '" + status + "'");
    // Guarded by the count so that at() cannot throw for an unknown status.
    if (exitOf.count(status)) Check(report["exitCode"] == exitOf.at(status), "exitCode does not go with the status");

    // Taken before any lookups below. report is not const, so report["x"] on a missing key inserts
    // a null member instead of throwing, and that would change the key list.
    const std::string keys = Joined(Keys(report));
    if (status == "bad-file" || status == "no-library") {
        Check(keys == "file,status,error,offset,exitCode" || keys == "file,status,error,exitCode", "keys " + keys);
        Check(report["error"].is_string() && !report["error"].get<std::string>().empty(), "no error text");
        // A bad-file report without "offset" fails here: the lookup yields null, which is not an
        // unsigned number.
        Check(status != "bad-file" || report["offset"].is_number_unsigned(), "a bad file names no offset");
    } else {
        const std::string head = "file,job,export,indexCount,capturedWorkers,library,workers,seconds,bestSeconds,runs,"
                                 "nsPerIndex,failures,compared,";
        // The comparison keys sit between "compared" and "notes" only when "compared" is true.
        const std::string tail = report["compared"] == true
                                     ? "capturedFailures,failuresMatch,differenceCount,differences,notes,status,exitCode"
                                     : "notes,status,exitCode";
        Check(keys == head + tail, "keys " + keys);
        const double best = report["bestSeconds"], seconds = report["seconds"];
        const int64_t indices = report["indexCount"];
        Check(best <= seconds && best >= 0.0, "bestSeconds is not the fastest run");
        // For example, bestSeconds 0.002 over 1000 indices gives 0.002 * 1e9 / 1000 = 2000 ns.
        // With zero indices the expected value is 0.
        const double perIndex = indices > 0 ? best * 1e9 / static_cast<double>(indices) : 0.0;
        // The tolerance is relative to the expected value, so when perIndex is 0 the reported
        // nsPerIndex must be exactly 0.
        Check(std::fabs(report["nsPerIndex"].get<double>() - perIndex) <= 1e-9 * std::fabs(perIndex),
              "nsPerIndex is not bestSeconds per index");
        CheckFailures(report["failures"], "failures");
        // Without a comparison, "failed" is the status exactly when the replay raised at least one
        // exception.
        if (report["compared"] != true)
            Check((status == "failed") == !report["failures"].empty(),
                  "an uncompared run's status does not follow its exceptions");
        if (report["compared"] == true) {
            CheckFailures(report["capturedFailures"], "capturedFailures");
            const Json& differences = report["differences"];
            // The list may hold only the first differences, so the count may exceed the list's
            // length but never fall below it.
            Check(report["differenceCount"].get<uint64_t>() >= differences.size(), "fewer differences than listed");
            // "same" holds exactly when no byte differs and the exceptions match the captured
            // ones.
            Check((status == "same") == (report["differenceCount"] == 0 && report["failuresMatch"] == true),
                  "status 'same' does not follow from the comparison");
            for (const Json& d : differences) {
                Check(Joined(Keys(d)) == "what,index,instanceKey,jobIndex,captured,replayed", "difference " + d.dump());
                // A listed difference whose two byte arrays are equal is itself a fault.
                Check(d["captured"] != d["replayed"], "a difference whose bytes are equal: " + d.dump());
                // An output difference carries three bytes per side, one output record, and names
                // a non-negative instance key.
                if (d["what"] == "outputs")
                    Check(d["captured"].size() == 3 && d["replayed"].size() == 3 && d["instanceKey"] >= 0,
                          "an output difference is not three bytes of one instance: " + d.dump());
            }
        }
    }
    if (failures == 0) std::cout << "the report keeps its layout (status " << status << ")\n";
    return failures == 0 ? 0 : 1;
}
