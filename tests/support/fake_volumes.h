// FakeVolumes: free space and device numbers of a laid-out set of volumes,
// for the disk admission and clean-up tests. A volume is a directory tree;
// its free space is its capacity minus the bytes its tree holds now, so
// removing a checkout frees what it held. Paths outside every volume lie on
// an ample default volume.
#pragma once

#include <filesystem>
#include <limits>
#include <vector>

#include "worktree/disk_headroom.h"
#include "worktree/repository_identity.h"

namespace ravel::test {

class FakeVolumes final : public worktree::VolumeProbe {
public:
    static constexpr std::uint64_t kDefaultDevice = 1;
    static constexpr std::uint64_t kDefaultFree = std::uint64_t{1} << 40;

    /// A volume rooted at root (created when missing) with device number device.
    void add(std::filesystem::path const& root, std::uint64_t device, std::uint64_t capacity) {
        std::filesystem::create_directories(root);
        volumes_.push_back({std::filesystem::canonical(root), device, capacity});
    }
    /// Sets the capacity of the volume with that device number.
    void set_capacity(std::uint64_t device, std::uint64_t capacity) {
        for (auto& v : volumes_)
            if (v.device == device) v.capacity = capacity;
    }

    std::expected<std::uint64_t, int> available_bytes(std::filesystem::path const& existing) const override {
        Volume const* v = find(existing);
        if (!v) return kDefaultFree;
        std::uint64_t used = worktree::directory_size_without_links(v->root).value_or(0);
        return used >= v->capacity ? 0 : v->capacity - used;
    }
    std::expected<std::uint64_t, int> device(std::filesystem::path const& existing) const override {
        Volume const* v = find(existing);
        return v ? v->device : kDefaultDevice;
    }

private:
    struct Volume {
        std::filesystem::path root;
        std::uint64_t device;
        std::uint64_t capacity;
    };
    Volume const* find(std::filesystem::path const& existing) const {
        std::error_code ec;
        auto path = std::filesystem::weakly_canonical(existing, ec);
        if (ec) path = existing;
        Volume const* best = nullptr;
        for (auto const& v : volumes_)
            if (worktree::has_path_prefix(path, v.root) &&
                (!best || std::distance(v.root.begin(), v.root.end()) > std::distance(best->root.begin(), best->root.end())))
                best = &v;
        return best;
    }
    std::vector<Volume> volumes_;
};

}  // namespace ravel::test
