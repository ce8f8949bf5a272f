// The reference translation unit of scripts/build-cost.sh: it includes the
// JSON, formatting and logging libraries nearly every file of the project uses
// and uses each a little. Its compile time is the unit the build's cost is
// given in, so the figure does not depend on the machine that measures it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

struct Item {
    std::string name;
    int count = 0;
};

std::string describe(std::vector<Item> const& items) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (auto const& item : items) doc.push_back({{"name", item.name}, {"count", item.count}});
    auto parsed = nlohmann::ordered_json::parse(doc.dump());
    std::string out;
    for (auto const& entry : parsed) out += fmt::format("{}={};", entry.at("name").get<std::string>(), entry.at("count").get<int>());
    spdlog::info("described {} items", items.size());
    return out;
}
