// Small values shared by the task-sync tests.
#pragma once

#include <string>

#include "task_sync/codec.h"
#include "task_sync/records.h"

namespace ravel::task_sync::testing {

inline constexpr char kProject[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kSource[] = "22222222-2222-4222-8222-222222222222";
inline constexpr char kTask[] = "33333333-3333-4333-8333-333333333333";
inline constexpr char kDevice[] = "44444444-4444-4444-8444-444444444444";
inline constexpr char kOp[] = "55555555-5555-4555-8555-555555555555";

/// The asset id of 32 bytes all equal to fill.
inline std::string asset_id(std::uint8_t fill) {
    Key32 k{};
    k.fill(fill);
    return encode_base64url(k);
}

inline Key32 filled_key(std::uint8_t fill) {
    Key32 k{};
    k.fill(fill);
    return k;
}

/// A valid task made by one operation: all seventeen fields at version 1.
inline TaskSyncV2StateTask full_task(std::string id = kTask) {
    TaskSyncV2StateTask st;
    st.task.id = std::move(id);
    st.task.generation = 1;
    st.task.title = "Write the docs";
    st.task.status = "todo";
    st.task.position = "a0";
    for (auto f : kVersionedFields) {
        st.task.field_versions[std::string(f)] = 1;
        st.field_writers[std::string(f)] = {kDevice, kOp};
    }
    return st;
}

}  // namespace ravel::task_sync::testing
