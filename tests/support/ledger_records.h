// What the ownership ledger of an application data directory records, read
// while the application may be writing it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "json/json.h"

namespace ravel::test {

/// The ownership records the ledger of an application data directory holds.
inline std::size_t ledger_record_count(std::filesystem::path const& data_dir) {
    auto const records = data_dir / "process-ownership" / "v1";
    std::error_code ec;
    if (!std::filesystem::exists(records, ec)) return 0;
    std::size_t n = 0;
    for (auto const& e : std::filesystem::directory_iterator(records, ec)) n += e.path().extension() == ".json";
    return n;
}

/// The ownership records themselves. The ledger writes a record to a
/// temporary file and renames it into place, and removes it once settled:
/// only the ".json" files are records, and one removed while this reads is
/// passed over.
inline std::vector<Json> ledger_records(std::filesystem::path const& data_dir) {
    std::vector<Json> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(data_dir / "process-ownership" / "v1", ec)) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        if (auto record = parse_json(text.str())) out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace ravel::test
